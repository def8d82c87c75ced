/*
 * Compares stored PINs with what the host sends and does the card's RSA work through OpenSSL's EVP
 * interface. PIN values are compared in stripped form, so padded and bare input meet in one
 * representation. Keys pass between the functions as EVP_PKEY handles, and failures come back as
 * an empty result or a null Key, so callers must check before use.
 */
#include "cardemu/credentials.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace cardemu {

// The stored value must already be stripped, since only the candidate is stripped here. An unset
// PIN matches nothing, not even empty input, and the size check keeps the constant-time compare
// within both buffers. The try counter is left to the caller.
bool Pin::matches(const Bytes &candidate) const
{
    Bytes c = stripPadding(candidate);
    return isSet() && c.size() == value.size() && CRYPTO_memcmp(c.data(), value.data(), c.size()) == 0;
}

Bytes stripPadding(Bytes pin)
{
    while (!pin.empty() && pin.back() == 0x00)
        pin.pop_back();
    return pin;
}

std::optional<Bytes> newPinAfter(const Pin &old, const Bytes &data)
{
    if (!old.isSet())
        return std::nullopt;
    // The padded layout is tried first. With stored 1234, a 20-byte input of 1234 padded to 16
    // plus 5678 splits at 16; a bare 12345678 is too short for that and splits at 4.
    for (std::size_t split : {maxPinLength, old.value.size()}) {
        if (data.size() <= split)
            continue;
        Bytes head(data.begin(), data.begin() + static_cast<long>(split));
        if (old.matches(head))
            return stripPadding(Bytes(data.begin() + static_cast<long>(split), data.end()));
    }
    return std::nullopt;
}

// The key size is read as a variadic argument, so it must be passed as exactly size_t.
Key generateRsa2048()
{
    // OpenSSL's default DRBG, seeded from the OS: every key differs.
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

Bytes publicKeyTemplate(const EVP_PKEY *key)
{
    BIGNUM *n = nullptr;
    Bytes modulus(256);
    // Left-pads the modulus to 256 bytes; a larger key fails here and gives an empty result.
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) || BN_bn2binpad(n, modulus.data(), 256) != 256) {
        BN_free(n);
        return {};
    }
    BN_free(n);
    Bytes inner{0x81, 0x82, 0x01, 0x00};
    inner.insert(inner.end(), modulus.begin(), modulus.end());
    inner.insert(inner.end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    // The inner part is 4 + 256 + 5 = 265 bytes, so the length bytes are 01 09.
    Bytes out{0x7F, 0x49, 0x82, static_cast<std::uint8_t>(inner.size() >> 8), static_cast<std::uint8_t>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

namespace {
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
} // namespace

std::optional<Bytes> signPkcs1(EVP_PKEY *key, const Bytes &input)
{
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t len = 0;
    // No digest is set, so the input is padded as it stands. The call with a null output only asks
    // for the buffer size.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0
        || EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) <= 0)
        return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, input.data(), input.size()) <= 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Bytes> decryptPkcs1(EVP_PKEY *key, const Bytes &cryptogram)
{
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0
        || EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cryptogram.data(), cryptogram.size()) <= 0)
        return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cryptogram.data(), cryptogram.size()) <= 0)
        return std::nullopt;
    // The first length was an upper bound; the second call sets the real plaintext length.
    out.resize(len);
    return out;
}

Bytes keyToDer(const EVP_PKEY *key)
{
    unsigned char *buf = nullptr;
    int len = i2d_PrivateKey(key, &buf);
    if (len <= 0)
        return {};
    Bytes out(buf, buf + len);
    // i2d_PrivateKey allocated this buffer, and it holds the private key, so it is wiped before
    // being freed.
    OPENSSL_clear_free(buf, static_cast<size_t>(len));
    return out;
}

Key keyFromDer(const Bytes &der)
{
    const unsigned char *p = der.data();
    return Key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

} // namespace cardemu

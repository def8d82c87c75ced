#include "issuer.h"

#include "platform/certificate/opensslptr.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

using X509Ptr = platform::OpenSslPtr<X509, X509_free>;
using ReqPtr = platform::OpenSslPtr<X509_REQ, X509_REQ_free>;
using BioPtr = platform::OpenSslPtr<BIO, BIO_free_all>;
using BnPtr = platform::OpenSslPtr<BIGNUM, BN_free>;
using ExtPtr = platform::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;

std::string sslError(const char* what)
{
    char buffer[256] = "";
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    ERR_clear_error();
    return std::string(what) + ": " + buffer;
}

std::string oneLine(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

bool copyExtension(X509* to, const X509* from, int nid)
{
    const int index = X509_get_ext_by_NID(from, nid, -1);
    if (index < 0)
        return true;
    return X509_add_ext(to, X509_get_ext(from, index), -1) == 1;
}

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value)
{
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

} // namespace

bool Issuer::load(const std::string& certFile, const std::string& keyFile, std::string& error)
{
    BioPtr certBio(BIO_new_file(certFile.c_str(), "r"));
    cert_.reset(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert_) {
        error = sslError(("cannot read issuer certificate " + certFile).c_str());
        return false;
    }
    BioPtr keyBio(BIO_new_file(keyFile.c_str(), "r"));
    key_.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key_) {
        error = sslError(("cannot read issuer key " + keyFile).c_str());
        return false;
    }
    if (X509_check_private_key(cert_.get(), key_.get()) != 1) {
        error = "issuer key does not belong to the issuer certificate";
        return false;
    }
    return true;
}

Issuer::Result Issuer::renew(const Bytes& requestDer, const Bytes& oldDer) const
{
    Result result;
    const unsigned char* p = requestDer.data();
    ReqPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(requestDer.size())));
    if (!request || p != requestDer.data() + requestDer.size()) {
        result.status = -3;
        result.error = "the request is not a PKCS#10 request";
        return result;
    }
    result.subject = oneLine(X509_REQ_get_subject_name(request.get()));
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
    if (!requestKey || X509_REQ_verify(request.get(), requestKey) != 1) {
        ERR_clear_error();
        result.status = -3;
        result.error = "the request's signature does not verify";
        return result;
    }
    p = oldDer.data();
    X509Ptr old(d2i_X509(nullptr, &p, static_cast<long>(oldDer.size())));
    if (!old) {
        result.status = -5;
        result.error = "no certificate to renew came with the request";
        return result;
    }
    if (EVP_PKEY_eq(X509_get0_pubkey(old.get()), requestKey) != 1) {
        result.status = -3;
        result.error = "the request's key is not the key of the certificate to renew";
        return result;
    }

    X509Ptr cert(X509_new());
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
        result.status = -3;
        result.error = sslError("RAND_bytes");
        return result;
    }
    serialBytes[0] &= 0x7f;
    serialBytes[0] |= 0x40;   // positive, and always 16 bytes long
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));

    std::time_t now = std::time(nullptr);
    std::tm until {};
    gmtime_r(&now, &until);
    until.tm_year += 2;
    const std::time_t end = timegm(&until);

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert_.get(), cert.get(), nullptr, nullptr, 0);
    const bool ok = X509_set_version(cert.get(), X509_VERSION_3)
        && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))
        && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()))
        && X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request.get()))
        && X509_set_pubkey(cert.get(), requestKey)
        && ASN1_TIME_set(X509_getm_notBefore(cert.get()), now)
        && ASN1_TIME_set(X509_getm_notAfter(cert.get()), end)
        && copyExtension(cert.get(), old.get(), NID_key_usage)
        && copyExtension(cert.get(), old.get(), NID_subject_alt_name)
        && addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")
        && addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")
        && X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0;
    if (!ok) {
        result.status = -3;
        result.error = sslError("issuing failed");
        return result;
    }
    const int length = i2d_X509(cert.get(), nullptr);
    result.certificate.resize(static_cast<size_t>(length));
    unsigned char* out = result.certificate.data();
    i2d_X509(cert.get(), &out);
    return result;
}

std::string base64Lines(const Bytes& data)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += 57) {
        const size_t n = std::min<size_t>(57, data.size() - at);
        unsigned char line[80];
        const int written = EVP_EncodeBlock(line, data.data() + at, static_cast<int>(n));
        out.append(reinterpret_cast<char*>(line), static_cast<size_t>(written));
        out += '\n';
    }
    return out;
}

bool base64Read(const std::string& text, Bytes& out)
{
    std::string compact;
    for (unsigned char c : text)
        if (!std::isspace(c))
            compact += static_cast<char>(c);
    out.clear();
    if (compact.empty())
        return true;
    if (compact.size() % 4 != 0)
        return false;
    out.resize(compact.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                  static_cast<int>(compact.size()));
    if (n < 0)
        return false;
    size_t padding = 0;
    for (size_t i = compact.size(); i > 0 && compact[i - 1] == '='; --i)
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return true;
}

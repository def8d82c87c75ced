#pragma once
// PINs and on-card RSA keys. Private keys leave this model only into the state file.
#include "cardemu/bytes.h"

#include <map>
#include <memory>
#include <optional>

#include <openssl/evp.h>

namespace cardemu {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::uint8_t pinRef = 1, pukRef = 2;
constexpr int maxTries = 3;     // as the profile's PIN and PUK say
constexpr std::size_t maxPinLength = 16; // OpenSC pads PINs to this with 00
constexpr std::uint8_t maxKeyRef = 15;

struct Pin {
    Bytes value; // without padding; empty while not yet set
    int tries = maxTries;
    bool isSet() const { return !value.empty(); }
    bool blocked() const { return isSet() && tries <= 0; }
    bool matches(const Bytes &candidate) const;
};

// OpenSC pads PINs with 00 bytes up to 16 when the profile asks for it, and sends them bare
// when it sets them; the card compares them without the padding.
Bytes stripPadding(Bytes pin);

// Splits "old PIN || new PIN" (CHANGE REFERENCE DATA, RESET RETRY COUNTER) where the old one
// may be padded to 16 bytes or bare; nothing when the old one is not the stored one.
std::optional<Bytes> newPinAfter(const Pin &old, const Bytes &data);

Key generateRsa2048();
// 7F49 { 81 modulus, 82 exponent }, as the driver parses the GENERATE answer.
Bytes publicKeyTemplate(const EVP_PKEY *key);
// PKCS#1 v1.5 type 1 padding and the private key operation over what the host sent
// (a DigestInfo or raw data: the driver hashes on the host).
std::optional<Bytes> signPkcs1(EVP_PKEY *key, const Bytes &input);
std::optional<Bytes> decryptPkcs1(EVP_PKEY *key, const Bytes &cryptogram);

Bytes keyToDer(const EVP_PKEY *key);
Key keyFromDer(const Bytes &der);

} // namespace cardemu

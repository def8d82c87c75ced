#pragma once

#include "platform/certificate/certificate.h"

#include <cstdint>
#include <ctime>
#include <string>

// Name-string types and flags of CCertificate::nameString.
inline constexpr unsigned CERT_NAME_EMAIL_TYPE = 1;
inline constexpr unsigned CERT_NAME_ATTR_TYPE = 3;
inline constexpr unsigned CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr unsigned CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr unsigned CERT_NAME_ISSUER_FLAG = 0x1;

// Bits of the first key-usage byte.
inline constexpr unsigned char CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
inline constexpr unsigned char CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
inline constexpr unsigned char CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
inline constexpr unsigned char CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
inline constexpr unsigned char CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
inline constexpr unsigned char CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
inline constexpr unsigned char CERT_CRL_SIGN_KEY_USAGE = 0x02;
inline constexpr unsigned char CERT_ENCIPHER_ONLY_KEY_USAGE = 0x01;

// Named access to the parts of one certificate context.
class CCertificate {
public:
    // Decodes one DER certificate; on failure holds no context and keeps the error code.
    CCertificate(const unsigned char* encoded, std::size_t length);
    // Wraps a context the caller already has.
    explicit CCertificate(platform::CertContextPtr context);

    std::uint32_t lastError() const { return lastError_; }
    // True when the wrapper decoded the context itself rather than being handed one.
    bool owned() const { return owned_; }
    const platform::CertContextPtr& context() const { return context_; }

    // Null when there is no context. The blobs live as long as the context.
    const platform::Bytes* issuer() const;
    const platform::Bytes* serialNumber() const; // least significant byte first
    const platform::Bytes* subject() const;
    const platform::Bytes* subjectPublicKeyInfo() const;
    // End of validity, UTC seconds since the epoch; 0 without a context.
    std::time_t notAfter() const;

    // Lower-case hex, most significant byte first.
    std::string serialNumberHex() const;
    // The name text for a CERT_NAME_* type, CERT_NAME_ISSUER_FLAG and, for
    // CERT_NAME_ATTR_TYPE, the attribute's OID; empty when there is no such name.
    std::string nameString(unsigned type, unsigned flags = 0, const char* typePara = nullptr) const;

private:
    std::uint32_t lastError_ = 0;
    platform::CertContextPtr context_;
    bool owned_ = false;
};

// True when the certificate has a key-usage extension whose first byte shares a bit with `mask`.
bool hasCertificateKeyUsage(const platform::CertContextPtr& context, unsigned char mask);

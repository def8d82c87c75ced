#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using Bytes = std::vector<unsigned char>;

// Error codes of createCertificateContext, with the values the ASN.1 decoder of the
// certificate store reports for the same faults.
inline constexpr int certErrorEndOfData = int(0x80093102u); // empty or truncated input
inline constexpr int certErrorCorrupt = int(0x80093103u);   // malformed, or bytes after the certificate
inline constexpr int certErrorBadTag = int(0x8009310bu);    // does not start as a certificate

// Stands for a certificate context: an immutable certificate made from its DER bytes,
// keeping those bytes exactly and offering the certificate-information view.
class CertificateContext {
public:
    ~CertificateContext();
    CertificateContext(const CertificateContext&) = delete;
    CertificateContext& operator=(const CertificateContext&) = delete;

    // The certificate exactly as encoded.
    const Bytes& encoded() const;

    // Name blobs and the subject-public-key-info blob, byte for byte as encoded.
    const Bytes& subjectBlob() const;
    const Bytes& issuerBlob() const;
    const Bytes& publicKeyInfoBlob() const;
    // Serial number least significant byte first, without tag and length.
    const Bytes& serialNumber() const;
    // The serial number as its DER INTEGER, byte for byte as encoded: what PKCS#11 keeps as
    // a certificate object's CKA_SERIAL_NUMBER.
    const Bytes& serialNumberDer() const;
    // Start and end of validity (UTC, seconds since the epoch).
    std::time_t notBefore() const;
    std::time_t notAfter() const;

    // First key-usage byte; `present` tells whether the extension exists.
    unsigned char keyUsageByte(bool* present = nullptr) const;
    // Whether it is a CA's certificate: its basic constraints say CA, or its key usage lets it
    // sign certificates.
    bool isCa() const;
    // Whether its subject (or with `issuer` its issuer) is the same name as `other`'s: the same
    // attributes in the same order, their texts equal once case, spacing and string type are
    // folded (X.509 name matching, X509_NAME_cmp); a name re-encoded by a CA stays the same.
    bool sameName(const CertificateContext& other, bool issuer = false) const;

    // Name-string lookups: attribute by OID text (e.g. "2.5.4.42") of the subject, or of the
    // issuer when `issuer` is set; e-mail (alternative name first, then the subject's
    // e-mail attribute); simple display name. An absent value gives the empty string.
    std::string attributeString(const char* oid, bool issuer = false) const;
    std::string emailString(bool issuer = false) const;
    std::string simpleDisplayName(bool issuer = false) const;
    // The whole subject (or issuer) name as one UTF-8 line, most specific part first.
    std::string distinguishedName(bool issuer = false) const;

    struct Impl;

private:
    explicit CertificateContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend std::shared_ptr<const CertificateContext> createCertificateContext(const unsigned char*, std::size_t, int*);
};

using CertContextPtr = std::shared_ptr<const CertificateContext>;

// Makes a context from one DER certificate. The input must be exactly one certificate:
// trailing bytes are refused. On failure returns null and sets `lastError` (when given) to
// one of the certError codes; on success sets it to 0. Never throws.
CertContextPtr createCertificateContext(const unsigned char* data, std::size_t length, int* lastError = nullptr);

} // namespace platform

/*
 * Wraps one platform certificate context, either decoded here from DER or handed in by the caller,
 * and answers questions about it. The accessors check for a missing context first and then give
 * null, zero or an empty text, so a failed decode can be queried without harm. The blob accessors
 * return pointers into the context rather than copies.
 */
#include "certificates/certificate.h"

#include "diag/trace.h"

#include <cstdio>

CCertificate::CCertificate(const unsigned char* encoded, std::size_t length) : owned_(true)
{
    int error = 0;
    context_ = platform::createCertificateContext(encoded, length, &error);
    // The decoder's error code is kept only when there is no context; success always reads as 0.
    lastError_ = context_ ? 0 : std::uint32_t(error);
}

// A null context is accepted too: lastError() stays 0 then, so only context() shows that nothing
// is held.
CCertificate::CCertificate(platform::CertContextPtr context) : context_(std::move(context)) {}

const platform::Bytes* CCertificate::issuer() const
{
    return context_ ? &context_->issuerBlob() : nullptr;
}

const platform::Bytes* CCertificate::serialNumber() const
{
    return context_ ? &context_->serialNumber() : nullptr;
}

const platform::Bytes* CCertificate::subject() const
{
    return context_ ? &context_->subjectBlob() : nullptr;
}

const platform::Bytes* CCertificate::subjectPublicKeyInfo() const
{
    return context_ ? &context_->publicKeyInfoBlob() : nullptr;
}

std::time_t CCertificate::notAfter() const
{
    return context_ ? context_->notAfter() : 0;
}

std::string CCertificate::serialNumberHex() const
{
    std::string text;
    if (!context_)
        return text;
    const platform::Bytes& serial = context_->serialNumber();
    // The serial is stored least significant byte first, so it is walked backwards: the bytes 02
    // 01 give "0102". Leading zeros are kept.
    for (auto byte = serial.rbegin(); byte != serial.rend(); ++byte) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", *byte);
        text += digits;
    }
    return text;
}

std::string CCertificate::nameString(unsigned type, unsigned flags, const char* typePara) const
{
    if (!context_)
        return {};
    const bool issuerSide = flags & CERT_NAME_ISSUER_FLAG;
    switch (type) {
    case CERT_NAME_EMAIL_TYPE:
        return context_->emailString(issuerSide);
    case CERT_NAME_ATTR_TYPE:
        return context_->attributeString(typePara, issuerSide);
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: // no friendly-name property here
        return context_->simpleDisplayName(issuerSide);
    default:
        return {};
    }
}

bool hasCertificateKeyUsage(const platform::CertContextPtr& context, unsigned char mask)
{
    traceLog("Starting function hasCertificateKeyUsage");
    bool result = false;
    if (context) {
        bool present = false;
        const unsigned char usage = context->keyUsageByte(&present);
        // One shared bit is enough: usage 0x40 matches mask 0xc0. Without the extension the result
        // is false, whatever the mask.
        result = present && (usage & mask) != 0;
    }
    traceLog("Ending hasCertificateKeyUsage function by retVal %d", result ? 1 : 0);
    return result;
}

// Certificate parsing behind the certificate context, and every named access the program makes
// on a certificate that parsed (the card's certificates and the CA's answer come from outside).
#include "certificates/certificate.h"
#include "platform/certificate/certificate.h"

#include <cstdint>
#include <cstdlib>

// Aborts when a result breaks a rule checked here; most accessor results are dropped, as those
// calls need only get through without crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Starts non-zero, so a successful parse that forgets to set the error to 0 is caught below.
    int lastError = 1;
    const platform::CertContextPtr context = platform::createCertificateContext(data, size, &lastError);
    if (!context) {
        // Rejecting the input is normal, but only with one of these three errors.
        if (lastError != platform::certErrorEndOfData && lastError != platform::certErrorCorrupt
            && lastError != platform::certErrorBadTag)
            std::abort();
        return 0;
    }
    // The context must hold exactly the input, so accepting a certificate while dropping bytes
    // after it would abort here.
    if (lastError != 0 || context->encoded() != platform::Bytes(data, data + size))
        std::abort();

    context->subjectBlob();
    context->issuerBlob();
    context->publicKeyInfoBlob();
    context->serialNumber();
    context->notBefore();
    context->notAfter();
    bool present = false;
    context->keyUsageByte(&present);
    for (const bool issuer : {false, true}) {
        context->emailString(issuer);
        context->simpleDisplayName(issuer);
        context->distinguishedName(issuer);
    }

    const CCertificate certificate(context);
    certificate.serialNumberHex();
    for (const unsigned flags : {0u, CERT_NAME_ISSUER_FLAG}) {
        // "bogus" is no dotted object identifier, and 99 below is passed without a named constant,
        // so nameString also meets arguments outside the usual ones.
        for (const char* oid : {"2.5.4.42", "2.5.4.4", "2.5.4.10", "2.5.4.3", "1.2.840.113549.1.9.1", "bogus"})
            certificate.nameString(CERT_NAME_ATTR_TYPE, flags, oid);
        for (const unsigned type : {CERT_NAME_EMAIL_TYPE, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 99u})
            certificate.nameString(type, flags);
    }
    hasCertificateKeyUsage(context, CERT_DIGITAL_SIGNATURE_KEY_USAGE);
    hasCertificateKeyUsage(context, CERT_NON_REPUDIATION_KEY_USAGE);

    // The wrapper's own decoding of the same bytes agrees.
    const CCertificate decoded(data, size);
    // Both objects come from the same bytes, one through the ready context and one by decoding
    // again, so their serial numbers must match.
    if (!decoded.context() || decoded.serialNumberHex() != certificate.serialNumberHex())
        std::abort();
    return 0;
}

/*
 * Turns the base64 text of a renewal answer into certificate contexts, keeps them on disk and
 * writes them to the card. A renewal passes its certificates from decodeRenewedCertificates to
 * saveRenewedCertificates and writeRenewedCertificates, in that order, so that a failed card write
 * does not lose them. writeSavedCertificates starts instead from certificates that are already on
 * disk. Both writers use the same helper for the card and afterwards hand what they wrote to
 * recordWrittenCertificates.
 */
#include "app/certificateinstall.h"

#include "app/base64.h"
#include "app/expiryrecord.h"
#include "app/renewalanswer.h"
#include "diag/trace.h"
#include "smartcard/pkcs11token.h"

namespace {

using platform::Bytes;
using platform::CertContextPtr;

// A decoding that meets a character outside the alphabet gives no bytes.
Bytes decode(const std::string& text)
{
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough: 8 characters give at most 6 bytes. The surplus is cut off below.
    Bytes bytes(text.size());
    std::size_t written = 0;
    // Result 2 drops the bytes decoded before the bad character; with another result the count in
    // `written` stands.
    if (base64Decode(text.data(), text.size(), bytes.data(), bytes.size(), &written) == 2)
        written = 0;
    bytes.resize(written);
    return bytes;
}

// A context for `der`, or null with `lastError` set.
CertContextPtr parse(const Bytes& der, int& lastError)
{
    return platform::createCertificateContext(der.data(), der.size(), &lastError);
}

void write(CPkcs11Token& token, const platform::CertificateContext& certificate, int kind)
{
    // Subject, issuer and serial number go in as size, then pointer, but the encoded certificate
    // as pointer, then size. Keep that order when editing the call.
    token.writeCertificate(1, certificate.subjectBlob().size(), certificate.subjectBlob().data(),
                           certificate.issuerBlob().size(), certificate.issuerBlob().data(),
                           certificate.serialNumber().size(), certificate.serialNumber().data(),
                           certificate.encoded().data(), certificate.encoded().size(), kind);
}

} // namespace

RenewedCertificates decodeRenewedCertificates(const RenewalAnswer& answer)
{
    traceLog("Decoding digital signature certificate from base64...");
    const Bytes signature = decode(answer.dsig);
    Bytes nonRepudiation;
    if (!answer.nrep.empty()) {
        traceLog("Decoding non repudiation certificate from base64...");
        nonRepudiation = decode(answer.nrep);
    }

    // Both certificates are parsed before either is judged, so a good one is at hand for saving
    // when the other fails. Each has its own error variable, so the fatal report shows the code of
    // the one that failed.
    RenewedCertificates certificates;
    int signatureError = 0, nonRepudiationError = 0;
    traceLog("Parsing digital signature certificate with CertCreateCertificateContext...");
    certificates.signature = parse(signature, signatureError);
    // A "nrep" that was sent but decodes to nothing is not a certificate either.
    if (!answer.nrep.empty()) {
        if (certificates.signature)
            traceLog("Parsing non repudiation certificate with CertCreateCertificateContext...");
        certificates.nonRepudiation = parse(nonRepudiation, nonRepudiationError);
    }
    if (certificates.signature && (answer.nrep.empty() || certificates.nonRepudiation))
        return certificates;

    // The one the CA did issue is kept before the program ends, so that it is not lost.
    saveRenewedCertificates(certificates);
    // When both fail, the signature certificate's error is the one reported. Getting past this
    // check means that the signature certificate is good and the other one is not.
    fatalCheck(certificates.signature != nullptr, "CertCreateCertificateContext(): %d", signatureError);
    fatalCheck(false, "CertCreateCertificateContext(): %d", nonRepudiationError);
    return certificates;
}

std::string saveRenewedCertificates(const RenewedCertificates& certificates)
{
    std::vector<std::string> saved;
    bool complete = true;
    // The kind travels with its certificate, since it decides how the certificate is saved. An
    // unset certificate is skipped and does not count as a failure.
    for (const auto& [certificate, kind] : {std::pair{certificates.signature, SavedKind::DigitalSignature},
                                            std::pair{certificates.nonRepudiation, SavedKind::NonRepudiation}}) {
        if (!certificate)
            continue;
        std::string error;
        const std::string path = saveRenewedCertificate(certificate, kind, error);
        // An empty path means that this save failed. The loop goes on, so the other certificate
        // still gets its chance.
        if (path.empty()) {
            complete = false;
            traceLog("Renewed certificate could not be saved: %s", error.c_str());
        } else {
            traceLog("Renewed certificate saved to %s", path.c_str());
            saved.push_back(path);
        }
    }
    // With nothing on disk there is no folder to point to, so the fatal report gets no note.
    if (saved.empty())
        return {};
    const std::string directory = savedCertificatesDirectory();
    std::string note = "Nove digitalne potvrde koje je izdao ovjeritelj sačuvane su u folderu\n" + directory
        + "\nPri sljedećem pokretanju program će ponuditi da ih upiše na karticu.";
    if (!complete)
        note += "\nJednu od njih nije bilo moguće sačuvati; pogledajte dnevnik rada (log/trace.log).";
    setFatalReportNote(note);
    return directory;
}

void writeRenewedCertificates(CPkcs11Token& token, const RenewedCertificates& certificates)
{
    traceLog("Writing digital signature certificate to smart card...");
    // The signature certificate must be set here, whereas the non-repudiation one may be null, as
    // after an answer without "nrep".
    write(token, *certificates.signature, CPkcs11Token::DigitalSignature);
    if (certificates.nonRepudiation) {
        traceLog("Writing non repudiation certificate to smart card...");
        write(token, *certificates.nonRepudiation, CPkcs11Token::NonRepudiation);
    }
    // The expiry reminder follows the card from now on, not from its next start.
    recordWrittenCertificates({certificates.signature, certificates.nonRepudiation});
}

CertContextPtr writeSavedCertificates(CPkcs11Token& token, const std::vector<SavedCertificate>& saved)
{
    CertContextPtr shown;
    for (const SavedCertificate& item : saved) {
        const bool signature = item.kind == SavedKind::DigitalSignature;
        traceLog(signature ? "Writing saved digital signature certificate %s to smart card..."
                           : "Writing saved non repudiation certificate %s to smart card...",
                 item.path.c_str());
        write(token, *item.certificate, signature ? CPkcs11Token::DigitalSignature : CPkcs11Token::NonRepudiation);
        // A signature certificate replaces whatever was chosen before; another kind is taken only
        // while nothing is chosen. Saved as non-repudiation A, signature B, signature C, the
        // choice goes A, B, C. An empty list gives null.
        if (signature || !shown)
            shown = item.certificate;
    }
    std::vector<CertContextPtr> written;
    for (const SavedCertificate& item : saved)
        written.push_back(item.certificate);
    // Recorded in one call once the loop is through, so the record is made from the whole set and
    // not from the last certificate alone.
    recordWrittenCertificates(written);
    return shown;
}

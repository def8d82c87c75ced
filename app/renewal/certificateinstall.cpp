#include "app/renewal/certificateinstall.h"

#include "app/renewal/base64.h"
#include "app/expiry/expiryrecord.h"
#include "app/renewal/renewalanswer.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "diag/trace.h"

namespace {

using platform::Bytes;
using platform::CertContextPtr;

// A decoding that meets a character outside the alphabet gives no bytes.
Bytes decode(const std::string& text)
{
    Bytes bytes(text.size());
    std::size_t written = 0;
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

const char* kindName(int kind)
{
    return kind == CPkcs11Token::DigitalSignature ? "digital signature" : "non repudiation";
}

// One certificate for the card and the card certificate whose key it must lie beside.
struct PlannedWrite {
    CertContextPtr certificate;
    int kind;
    const TokenCertificate* beside; // null: its key is on no token of the card
    std::string announcement;       // the trace line before the write
};

CardWrites write(CPkcs11Token& token, const std::vector<PlannedWrite>& plan)
{
    CardWrites result;
    for (const PlannedWrite& item : plan) {
        const platform::CertificateContext& certificate = *item.certificate;
        if (!item.beside || item.beside->certificate->publicKeyInfoBlob() != certificate.publicKeyInfoBlob()) {
            traceLog("New %s certificate %s not written: its public key is not the key of a certificate on the card",
                     kindName(item.kind), CCertificate(item.certificate).serialNumberHex().c_str());
            result.refused.emplace_back(item.certificate, item.kind);
            continue;
        }
        traceLog("%s", item.announcement.c_str());
        token.writeCertificate(item.beside->slot, item.beside->keyId, certificate.subjectBlob().size(),
                               certificate.subjectBlob().data(), certificate.issuerBlob().size(),
                               certificate.issuerBlob().data(), certificate.serialNumber().size(),
                               certificate.serialNumber().data(), certificate.encoded().data(),
                               certificate.encoded().size(), item.kind);
        result.written.push_back({item.certificate, item.beside->slot, item.beside->keyId});
        if (item.kind == CPkcs11Token::DigitalSignature || !result.shown)
            result.shown = item.certificate;
    }
    // The expiry reminder follows the card from now on, not from its next start.
    std::vector<CertContextPtr> written;
    for (const TokenCertificate& entry : result.written)
        written.push_back(entry.certificate);
    if (!written.empty())
        recordWrittenCertificates(written);
    return result;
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
    fatalCheck(certificates.signature != nullptr, "CertCreateCertificateContext(): %d", signatureError);
    fatalCheck(false, "CertCreateCertificateContext(): %d", nonRepudiationError);
    return certificates;
}

std::string saveRenewedCertificates(const RenewedCertificates& certificates)
{
    std::vector<std::string> saved;
    bool complete = true;
    for (const auto& [certificate, kind] : {std::pair{certificates.signature, SavedKind::DigitalSignature},
                                            std::pair{certificates.nonRepudiation, SavedKind::NonRepudiation}}) {
        if (!certificate)
            continue;
        std::string error;
        const std::string path = saveRenewedCertificate(certificate, kind, error);
        if (path.empty()) {
            complete = false;
            traceLog("Renewed certificate could not be saved: %s", error.c_str());
        } else {
            traceLog("Renewed certificate saved to %s", path.c_str());
            saved.push_back(path);
        }
    }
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

CardWrites writeRenewedCertificates(CPkcs11Token& token, const RenewedCertificates& certificates,
                                    const TokenCertificate* renewsSignature,
                                    const TokenCertificate* renewsNonRepudiation)
{
    std::vector<PlannedWrite> plan;
    if (certificates.signature)
        plan.push_back({certificates.signature, CPkcs11Token::DigitalSignature, renewsSignature,
                        "Writing digital signature certificate to smart card..."});
    if (certificates.nonRepudiation)
        plan.push_back({certificates.nonRepudiation, CPkcs11Token::NonRepudiation, renewsNonRepudiation,
                        "Writing non repudiation certificate to smart card..."});
    return write(token, plan);
}

CardWrites writeSavedCertificates(CPkcs11Token& token, const std::vector<SavedCertificate>& saved,
                                  const std::vector<TokenCertificate>& onCard)
{
    std::vector<PlannedWrite> plan;
    for (const SavedCertificate& item : saved) {
        const bool signature = item.kind == SavedKind::DigitalSignature;
        const TokenCertificate* beside = nullptr;
        for (const TokenCertificate& entry : onCard)
            if (entry.certificate->publicKeyInfoBlob() == item.certificate->publicKeyInfoBlob()) {
                beside = &entry;
                break;
            }
        plan.push_back({item.certificate, signature ? CPkcs11Token::DigitalSignature : CPkcs11Token::NonRepudiation,
                        beside,
                        std::string("Writing saved ") + (signature ? "digital signature" : "non repudiation")
                            + " certificate " + item.path + " to smart card..."});
    }
    return write(token, plan);
}

std::string listedCertificateLine(const CertContextPtr& certificate, int kind)
{
    const CCertificate view(certificate);
    return std::string(kind == CPkcs11Token::DigitalSignature ? "\n• digitalni potpis" : "\n• neporecivost")
        + ", serijski br. " + view.serialNumberHex() + ", važi do " + formatValidity(view.notAfter());
}

std::string refusedCertificatesText(const std::vector<std::pair<CertContextPtr, int>>& refused,
                                    const std::string& folder)
{
    std::string list;
    for (const auto& [certificate, kind] : refused)
        list += listedCertificateLine(certificate, kind);
    const bool one = refused.size() == 1;
    // Where it is kept only when it was kept: a failed save must not be told as one.
    const std::string kept = !folder.empty()
        ? std::string(one ? "Sačuvana je" : "Sačuvane su") + " na ovom računaru, u folderu\n" + folder
        : std::string(one ? "Nije je bilo moguće sačuvati na ovom računaru; ovjeritelj je ima u svojoj evidenciji."
                          : "Nije ih bilo moguće sačuvati na ovom računaru; ovjeritelj ih ima u svojoj evidenciji.");
    return std::string(one ? "Nova digitalna potvrda nije upisana na pametnu karticu jer ne pripada"
                           : "Nove digitalne potvrde nisu upisane na pametnu karticu jer ne pripadaju")
        + " nijednom ključu na njoj:" + list + "\n\n" + kept
        + "\n\nObratite se podršci ovjeritelja i pošaljite ovu poruku i dnevnik rada (log/trace.log).";
}

// The renewal run ("&Obnovi") and the offer of saved certificates at start.
#include "app/renewal/renewal.h"

#include "app/renewal/base64.h"
#include "app/renewal/carddata.h"
#include "app/renewal/certificateinstall.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewalanswer.h"
#include "app/recovery/renewallock.h"
#include "app/renewal/renewalui.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/serviceexchange.h"
#include "certificates/certificate.h"
#include "diag/trace.h"
#include "platform/dialogs/waitcursor.h"
#include "platform/signing/signing.h"
#include "res/strings.h"
#include "service/connectiontest.h"
#include "smartcard/middleware.h"
#include "ui/connectiontexts.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

using namespace platform;

namespace {

// The signing providers tried in order; only the first is asked for its default container.
const struct {
    const char* name;
    bool namedContainer;
} kProviders[] = {
    {"Personal CSP", false},
    {"SmartTrust Cryptographic Service Provider", true},
    {"iD2 Cryptographic Service Provider", true},
};

// What differs between the two requests.
struct RequestKind {
    std::uint32_t keySpec;
    const char* start;
    const char* lengthQuery;
    const char* lengthLine;
    const char* signing;
    const char* done;
    const char* textLine;
};

const RequestKind kSignatureRequest{
    AT_KEYEXCHANGE,
    "pcDScert not NULL",
    "Retrieving digital signature certificate request length with CryptSignAndEncodeCertificate...",
    "Digital signature certificate request length: %d",
    "Encoding and signing digital signature certificate request with CryptSignAndEncodeCertificate...",
    "Digital signature certificate request encoded",
    "Digital signature certificate request: %s",
};

const RequestKind kNonRepudiationRequest{
    AT_SIGNATURE,
    "pcNRcert not NULL",
    "Retrieving non repudiation certificate request length with CryptSignAndEncodeCertificate...",
    "Non repudiation certificate request length: %d",
    "Encoding and signing non repudiation certificate request with CryptSignAndEncodeCertificate...",
    "Non repudiation certificate request encoded",
    "Non repudiation certificate request: %s",
};

// Releases the provider when the run ends.
class ProviderHandle {
public:
    ProviderHandle() = default;
    ~ProviderHandle()
    {
        if (handle_)
            CryptReleaseContext(handle_, 0);
    }
    ProviderHandle(const ProviderHandle&) = delete;
    ProviderHandle& operator=(const ProviderHandle&) = delete;
    HCRYPTPROV* out() { return &handle_; }
    HCRYPTPROV get() const { return handle_; }

private:
    HCRYPTPROV handle_ = 0;
};

enum class RequestOutcome { Made, Cancelled };

// One PKCS#10 request for the certificate's name and key, signed by the provider.
RequestOutcome makeRequest(HCRYPTPROV provider, const CertContextPtr& context, const RequestKind& kind,
                           bool& made, std::vector<unsigned char>& der, std::string& text)
{
    traceLog("%s", kind.start);
    made = true;

    const CCertificate certificate(context);
    CertRequestInfo info;
    info.version = 1;
    info.subject = *certificate.subject();
    info.subjectPublicKeyInfo = *certificate.subjectPublicKeyInfo();
    const CryptAlgorithmIdentifier algorithm{szOID_RSA_SHA1RSA, {}};
    const std::uint32_t encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

    traceLog("%s", kind.lengthQuery);
    std::uint32_t length = 0;
    const bool measured = CryptSignAndEncodeCertificate(provider, kind.keySpec, encoding, X509_CERT_REQUEST_TO_BE_SIGNED,
                                                        &info, &algorithm, nullptr, nullptr, &length);
    fatalCheck(measured, "CryptSignAndEncodeCertificate(): %d", static_cast<int>(GetLastError()));
    traceLog(kind.lengthLine, static_cast<int>(length));

    der.assign(length, 0);
    traceLog("%s", kind.signing);
    const bool encoded = CryptSignAndEncodeCertificate(provider, kind.keySpec, encoding, X509_CERT_REQUEST_TO_BE_SIGNED,
                                                       &info, &algorithm, nullptr, der.data(), &length);
    const std::uint32_t error = GetLastError();
    if (!encoded && error == ERROR_CANCELLED) {
        traceLog("Operation cancelled by user");
        return RequestOutcome::Cancelled;
    }
    fatalCheck(encoded, "CryptSignAndEncodeCertificate(): %d", static_cast<int>(error));
    der.resize(length);
    traceLog("%s", kind.done);

    std::string base64(2 * der.size() + 1, '\0');
    std::size_t written = 0;
    base64Encode(der.data(), der.size(), base64.data(), 2 * der.size(), &written);
    base64.resize(written);
    traceLog(kind.textLine, base64.c_str());
    text = std::move(base64);
    return RequestOutcome::Made;
}

// The edit of the server error dialog breaks lines only at CR LF.
std::string withCrLf(std::string text)
{
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
        text.replace(at, 1, "\r\n");
    return text;
}

// Whether the service answers over the connection the call will make, tried before anything is
// signed; when it does not, the holder is told what failed and what to do.
bool serviceReachable(RenewalUi& ui, const CConfiguration& settings)
{
    traceLog("Checking the connection to %s before signing", serviceAddress(settings).c_str());
    const ConnectionTestResult result = testServiceConnection(settings, [&ui](const std::function<void()>& test) {
        ui.showStep(kStepCheckingConnection);
        ui.runInBackground(test);
    });
    traceLog("Connection check: %s. %s", connectionStageName(result.stage), result.detail.c_str());
    if (result.stage == ConnectionStage::Connected)
        return true;
    ui.showMessage(serviceUnreachableText(result), loadString(1), true);
    return false;
}

// The server error dialog's detail of a failed call: how far it got, then the runtime's account.
std::string failedCallDetail(const ExchangeOutcome& exchange)
{
    const std::string reached = failedCallText(exchange.reached);
    return withCrLf(reached.empty() ? exchange.fault : reached + "\n\n" + exchange.fault);
}

// Writes what a run brought onto the card as the new certificate, restarts the card software
// and shows the renewal-finished dialog: the end of a renewal and of a saved-certificate offer.
RenewalEnd completeRun(RenewalUi& ui, CardData& card, const CardWrites& writes, const std::string& savedIn)
{
    card.certificates.insert(card.certificates.end(), writes.written.begin(), writes.written.end());
    if (!writes.refused.empty())
        ui.showMessage(refusedCertificatesText(writes.refused, savedIn), loadString(1), true);
    if (!writes.shown)
        return RenewalEnd::failed(1); // nothing the CA sent belongs on this card
    ui.showNewCertificate(writes.shown);

    ui.showStep(kStepRestartingCardSoftware);
    ui.runInBackground([] { restartPersonal(); });
    ui.endProgress();
    ui.showRenewalEnd();
    return {RenewalEnd::Renewed};
}

} // namespace

RenewalEnd runRenewal(RenewalUi& ui, CPkcs11Token& token, CardData& card, const std::string& email)
{
    traceLog("Let's do some renewal business...");
    if (!ui.confirmRenewal()) {
        traceLog("Operation cancelled by user");
        return {RenewalEnd::Cancelled};
    }
    // Held until the run ends, also when it ends the program.
    const RenewalLock renewalLock(card.certificates.empty() ? nullptr : card.certificates.front().certificate);
    if (!renewalLock.acquired()) {
        traceLog("Renewal refused: another renewal of this card is running (%s)", renewalLock.path().c_str());
        ui.showMessage(renewalRunningElsewhereText(), loadString(24), true);
        return {RenewalEnd::Refused};
    }

    RenewalRequests run;
    run.settings = std::make_unique<CConfiguration>(kSettingsKeyPath);
    const WaitCursor waitCursor;

    fatalCheck(card.slotDescriptions.size() > 1, "Internal inconsistency. Reader count: %d",
               static_cast<int>(card.slotDescriptions.size()));
    fatalCheck(card.certificates.size() > 1, "Internal inconsistency. Certificate count: %d",
               static_cast<int>(card.certificates.size()));

    const std::string& container = card.slotDescriptions[1];
    traceLog("Opening key container %s...", container.c_str());
    ProviderHandle provider;
    const char* loaded = nullptr;
    for (const auto& candidate : kProviders) {
        traceLog("Loading provider %s...", candidate.name);
        if (CryptAcquireContextA(provider.out(), candidate.namedContainer ? container.c_str() : nullptr,
                                 candidate.name, PROV_RSA_FULL, 0)) {
            loaded = candidate.name;
            break;
        }
        traceLog("Provider not loaded");
    }
    fatalCheck(loaded != nullptr, "Cryptographic service provider could not be loaded");
    traceLog("Loaded provider %s", loaded);

    // Only the newest certificate of each key is renewed; older ones stay on the card as they are.
    const std::vector<bool> current = currentCertificateFlags(card.certificates);
    const int count = static_cast<int>(card.certificates.size());
    for (int i = 0; i < count; ++i) {
        if (!current[std::size_t(i)])
            continue;
        traceLog("Checking cert nr. %d", i);
        if (hasCertificateKeyUsage(card.certificates[i].certificate, CERT_DIGITAL_SIGNATURE_KEY_USAGE)) {
            traceLog("Cert at slot nr. %d is digital signature", card.certificates[i].slot);
            run.signaturePosition = i;
            break;
        }
    }
    if (run.signaturePosition < 0)
        traceLog("pcDScert is NULL!! Something will probably go wrong");

    // No PIN for a request that could not be sent.
    if (!serviceReachable(ui, *run.settings))
        return {RenewalEnd::Unreachable};
    ui.showStep(kStepSigning);

    if (run.signaturePosition >= 0) {
        try {
            if (makeRequest(provider.get(), card.certificates[run.signaturePosition].certificate, kSignatureRequest,
                            run.signatureRequestMade, run.signatureRequestDer, run.signatureRequestText)
                == RequestOutcome::Cancelled) {
                ui.endProgress();
                return {RenewalEnd::Cancelled};
            }
        } catch (const std::exception&) {
            run.signatureRequestMade = false;
        }
    }

    // Only the first current certificate with the bit counts; it must not be the signature
    // certificate and must lie on the card read at start-up.
    for (int i = 0; i < count; ++i) {
        try {
            if (!current[std::size_t(i)]
                || !hasCertificateKeyUsage(card.certificates[i].certificate, CERT_NON_REPUDIATION_KEY_USAGE))
                continue;
            const std::int64_t cardId = token.getCardID(card.certificates[i].slot);
            if (i != run.signaturePosition && cardId == card.startupCardId) {
                traceLog("Cert at slot nr. %d is non repudiation", card.certificates[i].slot);
                run.nonRepudiationPosition = i;
            }
            break;
        } catch (const std::exception&) {
            continue;
        }
    }

    if (run.nonRepudiationPosition >= 0) {
        try {
            if (makeRequest(provider.get(), card.certificates[run.nonRepudiationPosition].certificate,
                            kNonRepudiationRequest,
                            run.nonRepudiationRequestMade, run.nonRepudiationRequestDer,
                            run.nonRepudiationRequestText)
                == RequestOutcome::Cancelled) {
                ui.endProgress();
                return {RenewalEnd::Cancelled};
            }
        } catch (const std::exception&) {
            run.nonRepudiationRequestMade = false;
        }
    }

    const ExchangeOutcome exchange = exchangeRenewal(*run.settings, run, card, email, ui);
    if (exchange.failed) {
        ui.showServerError(failedCallDetail(exchange));
        return RenewalEnd::failed(1);
    }

    const RenewalAnswer answer = readRenewalAnswer(exchange.properties);
    if (answer.status != 0) {
        clearRenewalCallStarted(card.certificates.front().certificate); // the CA refused: nothing was issued
        traceLog("Certificate renewal status: %d (%s)", answer.status, answer.message.c_str());
        if (answer.status == -3 || answer.status == -5) {
            ui.showMessage(loadString(answer.status == -3 ? 27 : 26), loadString(1), true);
        } else {
            char code[32];
            std::snprintf(code, sizeof code, "%d", answer.status);
            ui.showServerError(std::string("Error code: ") + code + "\r\nDetails:\r\n" + answer.message);
        }
        return RenewalEnd::failed(1);
    }

    const RenewedCertificates renewed = decodeRenewedCertificates(answer);
    // Each new certificate goes beside the key of the certificate it renews.
    const std::optional<TokenCertificate> renewsSignature =
        run.signatureRequestMade ? std::optional(card.certificates[std::size_t(run.signaturePosition)]) : std::nullopt;
    const std::optional<TokenCertificate> renewsNonRepudiation =
        run.nonRepudiationRequestMade ? std::optional(card.certificates[std::size_t(run.nonRepudiationPosition)])
                                      : std::nullopt;
    run = RenewalRequests();
    ui.showStep(kStepWritingCard);
    const std::string savedIn = saveRenewedCertificates(renewed);
    clearRenewalCallStarted(card.certificates.front().certificate);
    const CardWrites writes = writeRenewedCertificates(token, renewed, renewsSignature ? &*renewsSignature : nullptr,
                                                       renewsNonRepudiation ? &*renewsNonRepudiation : nullptr);
    setFatalReportNote({});
    return completeRun(ui, card, writes, savedIn);
}

RenewalEnd offerSavedCertificates(RenewalUi& ui, CPkcs11Token& token, CardData& card)
{
    if (card.certificates.empty())
        return {RenewalEnd::Cancelled};
    const platform::CertContextPtr cardKey = card.certificates.front().certificate;
    const std::vector<SavedCertificate> missing = savedCertificatesMissingFrom(certificateContexts(card.certificates));
    if (missing.empty() && !renewalCallStartedAt(cardKey))
        return {RenewalEnd::Cancelled};
    // A renewal of this card running elsewhere may be writing these very certificates.
    const RenewalLock renewalLock(cardKey);
    if (!renewalLock.acquired()) {
        traceLog("Saved certificates not offered: another renewal of this card is running");
        return {RenewalEnd::Refused};
    }
    if (const std::optional<std::string> notice = takeInterruptedRenewalNotice(cardKey, !missing.empty()))
        ui.showMessage(*notice, loadString(24), true);
    if (missing.empty())
        return {RenewalEnd::Cancelled};

    traceLog("Saved certificates missing from the card: %d", static_cast<int>(missing.size()));
    std::string list;
    for (const SavedCertificate& saved : missing) {
        traceLog("Saved certificate %s is not on the card", saved.path.c_str());
        list += listedCertificateLine(saved.certificate, saved.kind == SavedKind::DigitalSignature
                                                             ? CPkcs11Token::DigitalSignature
                                                             : CPkcs11Token::NonRepudiation);
    }
    const std::string question =
        "Na kartici nedostaju nove digitalne potvrde koje je ovjeritelj izdao pri ranijoj obnovi. "
        "Sačuvane su na ovom računaru, u folderu " + savedCertificatesDirectory() + ":\n" + list
        + "\n\nŽelite li ih sada upisati na karticu? Pritisnite „U redu“ za upis ili „Odustani“ da "
          "ih ostavite za kasnije.";
    if (!ui.ask(question, loadString(24))) {
        traceLog("Writing saved certificates declined by user");
        return {RenewalEnd::Cancelled};
    }

    const platform::WaitCursor waitCursor;
    ui.showStep(kStepWritingCard);
    const CardWrites writes = writeSavedCertificates(token, missing, card.certificates);
    return completeRun(ui, card, writes, savedCertificatesDirectory());
}

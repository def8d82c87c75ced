// The renewal run ("&Obnovi") and the offer of saved certificates at start.
#include "app/renewal/renewal.h"

#include "app/renewal/base64.h"
#include "app/renewal/cardtexts.h"
#include "app/renewal/carddata.h"
#include "app/renewal/certificateinstall.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewalanswer.h"
#include "app/recovery/renewallock.h"
#include "app/renewal/renewalui.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/serviceexchange.h"
#include "certificates/certificate.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "platform/dialogs/waitcursor.h"
#include "platform/signing/signing.h"
#include "res/strings.h"
#include "service/connectiontest.h"
#include "smartcard/middleware.h"
#include "ui/connectiontexts.h"

#include <algorithm>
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

enum class RequestOutcome { Made, Cancelled, CardRemoved, PinLocked, KeyMissing };

// A signing that failed for a reason the holder can act on; any other failure is unexpected.
std::optional<RequestOutcome> holderOutcome(std::uint32_t error)
{
    switch (error) {
    case ERROR_CANCELLED:
        traceLog("Operation cancelled by user");
        return RequestOutcome::Cancelled;
    case SCARD_W_REMOVED_CARD:
        traceLog("The card is not in the reader");
        return RequestOutcome::CardRemoved;
    case SCARD_W_CHV_BLOCKED:
        traceLog("The card's PIN is locked");
        return RequestOutcome::PinLocked;
    case NTE_NO_KEY:
        // The key's card may be out of its reader while the other is in.
        return RequestOutcome::KeyMissing;
    default:
        return std::nullopt;
    }
}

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
    if (!measured)
        if (const std::optional<RequestOutcome> outcome = holderOutcome(GetLastError()))
            return *outcome;
    fatalCheck(measured, "CryptSignAndEncodeCertificate(): %d", static_cast<int>(GetLastError()));
    traceLog(kind.lengthLine, static_cast<int>(length));

    der.assign(length, 0);
    traceLog("%s", kind.signing);
    const bool encoded = CryptSignAndEncodeCertificate(provider, kind.keySpec, encoding, X509_CERT_REQUEST_TO_BE_SIGNED,
                                                       &info, &algorithm, nullptr, der.data(), &length);
    const std::uint32_t error = GetLastError();
    if (!encoded)
        if (const std::optional<RequestOutcome> outcome = holderOutcome(error))
            return *outcome;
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
    traceLog("Checking the connection to %s before signing", shownAddress(serviceAddress(settings)).c_str());
    // No request: the service is to see only the renewal's one call.
    const ConnectionTestResult result = testServiceConnection(
        settings,
        [&ui](const std::function<void()>& test) {
            ui.showStep(kStepCheckingConnection);
            ui.runInBackground(test);
        },
        nullptr, ConnectionCheck::Handshake);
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

// A run whose certificates did not all go onto the card: a holder who gave up at a PIN goes
// on with the program (the rest is offered at the next start); a card that refused ends it.
RenewalEnd unwrittenEnd(const CardWrites& writes)
{
    const bool cardFailed = std::any_of(writes.unwritten.begin(), writes.unwritten.end(), [](const auto& item) {
        return item.why == UnwrittenCertificate::CardFailed;
    });
    return cardFailed ? RenewalEnd::failed(1) : RenewalEnd{RenewalEnd::Cancelled};
}

// What a run brought onto the card: the new certificate shown, the card software restarted
// and the renewal-finished dialog when all went on it; otherwise the holder is told what is on
// the card and where the rest is kept. The end of a renewal and of a saved-certificate offer.
// `refused` are those that did not answer the run's requests.
RenewalEnd completeRun(RenewalUi& ui, CardData& card, const CardWrites& writes,
                       std::vector<RefusedCertificate> refused = {}, const KeptAnswer* kept = nullptr)
{
    card.certificates.insert(card.certificates.end(), writes.written.begin(), writes.written.end());
    refused.insert(refused.end(), writes.refused.begin(), writes.refused.end());
    // Half a renewal is told as such: what went on the card first, then what did not and why.
    if (!refused.empty())
        ui.showMessage(writes.written.empty() ? refusedCertificatesText(refused)
                                              : partlyWrittenText(writes.written) + refusedCertificatesText(refused),
                       loadString(1), true);
    if (writes.shown)
        ui.showNewCertificate(writes.shown);
    if (!writes.unwritten.empty()) {
        ui.endProgress();
        // The holder's only copy of what is neither on the card nor saved for good.
        ui.showMessage(unwrittenCertificatesText(writes), loadString(1), true,
                       kept ? unkeptCertificatesText(*kept) : std::string());
        if (writes.cardGone())
            return {RenewalEnd::CardRemoved};
    }
    if (!writes.shown)
        return writes.unwritten.empty() ? RenewalEnd::failed(1) // nothing the CA sent belongs on this card
                                         : unwrittenEnd(writes);

    ui.showStep(kStepRestartingCardSoftware);
    ui.runInBackground([] { restartPersonal(); });
    ui.endProgress();
    if (!writes.unwritten.empty())
        return unwrittenEnd(writes);
    if (!refused.empty())
        return RenewalEnd::failed(1); // not all went well: no renewal-finished dialog
    ui.showRenewalEnd();
    return {RenewalEnd::Renewed};
}

// The card is not in the reader: the holder is told that nothing was sent.
RenewalEnd cardRemovedBeforeSending(RenewalUi& ui)
{
    ui.endProgress();
    ui.showMessage(cardRemovedBeforeSendingText(), loadString(24), true);
    return {RenewalEnd::CardRemoved};
}

// How a signing that did not make its request ends the run.
RenewalEnd requestEnd(RenewalUi& ui, RequestOutcome outcome, CPkcs11Token& token, const TokenCertificate& renewed)
{
    switch (outcome) {
    case RequestOutcome::CardRemoved:
        return cardRemovedBeforeSending(ui);
    case RequestOutcome::KeyMissing: {
        // Gone with its card, or never there: only the first is the holder's to mend.
        const CardResult<std::vector<TokenCertificate>> now = token.getCertificates();
        const bool present = now.ok() && std::any_of(now.value.begin(), now.value.end(), [&](const TokenCertificate& c) {
            return c.certificate->encoded() == renewed.certificate->encoded();
        });
        if (!present)
            return cardRemovedBeforeSending(ui);
        fatalError("CryptSignAndEncodeCertificate(): %d", static_cast<int>(NTE_NO_KEY));
    }
    case RequestOutcome::PinLocked:
        ui.endProgress();
        return {RenewalEnd::PinLocked};
    default:
        ui.endProgress();
        return {RenewalEnd::Cancelled};
    }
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

    // A card with both keys on one token has one slot.
    fatalCheck(!card.slotDescriptions.empty(), "Internal inconsistency. Reader count: %d",
               static_cast<int>(card.slotDescriptions.size()));
    fatalCheck(card.certificates.size() > 1, "Internal inconsistency. Certificate count: %d",
               static_cast<int>(card.certificates.size()));

    const std::string& container = card.slotDescriptions[std::min<std::size_t>(1, card.slotDescriptions.size() - 1)];
    traceLog("Opening key container %s...", container.c_str());
    ProviderHandle provider;
    const char* loaded = nullptr;
    bool noCard = false;
    for (const auto& candidate : kProviders) {
        traceLog("Loading provider %s...", candidate.name);
        if (CryptAcquireContextA(provider.out(), candidate.namedContainer ? container.c_str() : nullptr,
                                 candidate.name, PROV_RSA_FULL, 0)) {
            loaded = candidate.name;
            break;
        }
        // A registered provider that finds no card in the reader.
        noCard = noCard || GetLastError() == NTE_BAD_KEYSET || GetLastError() == SCARD_W_REMOVED_CARD;
        traceLog("Provider not loaded");
    }
    if (!loaded && noCard)
        return cardRemovedBeforeSending(ui);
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
            if (const RequestOutcome outcome =
                    makeRequest(provider.get(), card.certificates[run.signaturePosition].certificate, kSignatureRequest,
                                run.signatureRequestMade, run.signatureRequestDer, run.signatureRequestText);
                outcome != RequestOutcome::Made)
                return requestEnd(ui, outcome, token, card.certificates[std::size_t(run.signaturePosition)]);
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
            const CardResult<std::int64_t> cardId = token.getCardID(card.certificates[i].slot);
            if (cardId.status.cardGone())
                return cardRemovedBeforeSending(ui);
            if (!cardId.ok())
                reportPkcs11Error(cardId.status);
            if (i != run.signaturePosition && cardId.value == card.startupCardId) {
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
            if (const RequestOutcome outcome =
                    makeRequest(provider.get(), card.certificates[run.nonRepudiationPosition].certificate,
                                kNonRepudiationRequest, run.nonRepudiationRequestMade, run.nonRepudiationRequestDer,
                                run.nonRepudiationRequestText);
                outcome != RequestOutcome::Made)
                return requestEnd(ui, outcome, token, card.certificates[std::size_t(run.nonRepudiationPosition)]);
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
    const bool statusZero = answer.status == 0;
    if (!statusZero)
        traceLog("Certificate renewal status: %d (%s)", answer.status, answer.message.c_str());

    // Each new certificate goes beside the key of the certificate it renews.
    const std::optional<TokenCertificate> renewsSignature =
        run.signatureRequestMade ? std::optional(card.certificates[std::size_t(run.signaturePosition)]) : std::nullopt;
    const std::optional<TokenCertificate> renewsNonRepudiation =
        run.nonRepudiationRequestMade ? std::optional(card.certificates[std::size_t(run.nonRepudiationPosition)])
                                      : std::nullopt;
    const platform::CertContextPtr cardKey = card.certificates.front().certificate;

    // Whatever the status, what the answer carries is kept before anything else happens.
    const AnswerCertificates read = readAnswerCertificates(answer, statusZero);
    if (statusZero)
        ui.showStep(kStepWritingCard);
    const KeptAnswer kept = keepAnswer(read, exchange.properties, renewsSignature ? &*renewsSignature : nullptr,
                                       renewsNonRepudiation ? &*renewsNonRepudiation : nullptr);
    // The mark stays, saying what was lost, until all that came is kept.
    if (kept.allKept()) {
        clearRenewalCallStarted(cardKey);
    } else {
        if (!kept.unsaved.empty())
            noteRenewalAnswerLoss(cardKey, AnswerLoss::Unsaved);
        if (kept.unreadable)
            noteRenewalAnswerLoss(cardKey, AnswerLoss::Unreadable, kept.answerKeptAt);
    }

    if (!statusZero) {
        setFatalReportNote({});
        setFatalReportDetails({});
        if (!kept.refused.empty())
            ui.showMessage(refusedCertificatesText(kept.refused), loadString(1), true);
        if (answer.status == -3 || answer.status == -5) {
            ui.showMessage(loadString(answer.status == -3 ? 27 : 26), loadString(1), true);
        } else {
            char code[32];
            std::snprintf(code, sizeof code, "%d", answer.status);
            std::string detail = std::string("Error code: ") + code + "\r\nDetails:\r\n" + answer.message;
            // The holder's only copy of certificates that could not be saved.
            if (const std::string unkept = unkeptCertificatesText(kept); !unkept.empty())
                detail += "\r\n\r\n" + withCrLf(unkept);
            ui.showServerError(detail);
        }
        return RenewalEnd::failed(1);
    }

    fatalCheck(read.signature.certificate != nullptr, "CertCreateCertificateContext(): %d", read.signature.lastError);
    if (read.nonRepudiation.carried)
        fatalCheck(read.nonRepudiation.certificate != nullptr, "CertCreateCertificateContext(): %d",
                   read.nonRepudiation.lastError);
    run = RenewalRequests();
    const CardWrites writes = writeRenewedCertificates(token, kept.fitting, renewsSignature ? &*renewsSignature : nullptr,
                                                       renewsNonRepudiation ? &*renewsNonRepudiation : nullptr);
    // What could not be saved is on the card now.
    if (!kept.allKept() && writes.refused.empty() && writes.unwritten.empty())
        clearRenewalCallStarted(cardKey);
    setFatalReportNote({});
    setFatalReportDetails({});
    return completeRun(ui, card, writes, kept.refused, &kept);
}

std::string savedCertificatesQuestion(const std::string& folder, const std::string& list)
{
    return "Na kartici nedostaju nove digitalne potvrde koje je ovjeritelj izdao pri ranijoj obnovi. "
           "Sačuvane su na ovom računaru, u folderu " + folder + ":\n" + list
        + "\n\nŽelite li ih sada upisati na karticu? Pritisnite „U redu“ za upis ili „Odustani“ da "
          "ih ostavite za kasnije.";
}

RenewalEnd offerSavedCertificates(RenewalUi& ui, CPkcs11Token& token, CardData& card)
{
    if (card.certificates.empty())
        return {RenewalEnd::Cancelled};
    const platform::CertContextPtr cardKey = card.certificates.front().certificate;
    // A first look without the lock: the card only gains certificates, so nothing missing
    // from what start-up read is missing now.
    if (savedCertificatesMissingFrom(certificateContexts(card.certificates)).empty() && !renewalCallStartedAt(cardKey))
        return {RenewalEnd::Cancelled};
    // A renewal of this card running elsewhere may be writing these very certificates.
    const RenewalLock renewalLock(cardKey);
    if (!renewalLock.acquired()) {
        traceLog("Saved certificates not offered: another renewal of this card is running");
        return {RenewalEnd::Refused};
    }
    if (const std::optional<std::string> notice = takeInterruptedRenewalNotice(cardKey))
        ui.showMessage(*notice, loadString(24), true);

    // Under the lock, from the card as it is now: a renewal that ended since start-up may have
    // written what was saved.
    const CardResult<std::vector<TokenCertificate>> read = token.getCertificates();
    if (read.status.cardGone()) {
        ui.showMessage(cardRemovedBeforeOfferText(), loadString(24), true);
        return {RenewalEnd::CardRemoved};
    }
    if (!read.ok())
        reportPkcs11Error(read.status);
    const std::vector<TokenCertificate>& found = read.value;
    for (const TokenCertificate& entry : found)
        if (std::none_of(card.certificates.begin(), card.certificates.end(), [&](const TokenCertificate& known) {
                return known.certificate->encoded() == entry.certificate->encoded();
            }))
            card.certificates.push_back(entry);
    // Current certificates first: a saved one goes beside the newest of its key.
    std::vector<TokenCertificate> onCard;
    const std::vector<bool> current = currentCertificateFlags(found);
    for (const bool pass : {true, false})
        for (std::size_t i = 0; i < found.size(); ++i)
            if (current[i] == pass)
                onCard.push_back(found[i]);
    const std::vector<SavedCertificate> missing =
        writableSavedCertificates(savedCertificatesMissingFrom(certificateContexts(onCard)), onCard);
    if (missing.empty())
        return {RenewalEnd::Cancelled};

    traceLog("Saved certificates missing from the card: %d", static_cast<int>(missing.size()));
    std::string list;
    std::vector<std::string> folders;
    for (const SavedCertificate& saved : missing) {
        traceLog("Saved certificate %s is not on the card", saved.path.c_str());
        list += listedCertificateLine(saved.certificate, saved.kind == SavedKind::DigitalSignature
                                                             ? CPkcs11Token::DigitalSignature
                                                             : CPkcs11Token::NonRepudiation);
        const std::string folder = folderOf(saved.path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    std::string where;
    for (const std::string& folder : folders)
        where += (where.empty() ? "" : " i ") + folder;
    if (!ui.ask(savedCertificatesQuestion(where, list), loadString(24))) {
        traceLog("Writing saved certificates declined by user");
        return {RenewalEnd::Cancelled};
    }

    const platform::WaitCursor waitCursor;
    ui.showStep(kStepWritingCard);
    const CardWrites writes = writeSavedCertificates(token, missing, onCard);
    return completeRun(ui, card, writes);
}

// The renewal run ("&Obnovi") and the offer of saved certificates at start.
#include "app/renewal/renewal.h"
#include "app/fatal.h"

#include "app/renewal/base64.h"
#include "app/renewal/renewaltexts.h"
#include "app/renewal/carddata.h"
#include "app/renewal/certificateinstall.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewalanswer.h"
#include "app/recovery/recoverytexts.h"
#include "app/recovery/renewallock.h"
#include "app/renewal/renewalui.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/serviceexchange.h"
#include "certificates/certificate.h"
#include "config/configuration.h"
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

enum class RequestOutcome { Made, Cancelled, CardRemoved, PinLocked, KeyMissing, Unexpected };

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

// One PKCS#10 request for the certificate's name and key, signed by the provider; `text` is its
// DER in base64. Unexpected with `failure` set when the provider fails otherwise than the
// holder can mend.
RequestOutcome makeRequest(HCRYPTPROV provider, const CertContextPtr& context, const RequestKind& kind,
                           std::string& text, UserReport& failure)
{
    traceLog("%s", kind.start);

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
    if (!measured) {
        const std::uint32_t error = GetLastError();
        if (const std::optional<RequestOutcome> outcome = holderOutcome(error))
            return *outcome;
        failure = unexpectedError("CryptSignAndEncodeCertificate(): %d", static_cast<int>(error));
        return RequestOutcome::Unexpected;
    }
    traceLog(kind.lengthLine, static_cast<int>(length));

    std::vector<unsigned char> der(length, 0);
    traceLog("%s", kind.signing);
    const bool encoded = CryptSignAndEncodeCertificate(provider, kind.keySpec, encoding, X509_CERT_REQUEST_TO_BE_SIGNED,
                                                       &info, &algorithm, nullptr, der.data(), &length);
    const std::uint32_t error = GetLastError();
    if (!encoded) {
        if (const std::optional<RequestOutcome> outcome = holderOutcome(error))
            return *outcome;
        failure = unexpectedError("CryptSignAndEncodeCertificate(): %d", static_cast<int>(error));
        return RequestOutcome::Unexpected;
    }
    der.resize(length);
    traceLog("%s", kind.done);

    text = base64Text(der.data(), der.size());
    traceLog(kind.textLine, text.c_str());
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
    ui.showMessage(serviceUnreachableText(result), loadString(StringId::Error), true);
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

// The card's list as the card is now: a certificate a replacement took off gives its place to
// the one written beside its key (so the holder's stays first), the others written come after.
void addWrittenCertificates(CardData& card, const CardWrites& writes)
{
    std::vector<bool> placed(writes.written.size(), false);
    std::vector<TokenCertificate> now;
    for (const TokenCertificate& entry : card.certificates) {
        const bool takenOff = std::any_of(writes.takenOff.begin(), writes.takenOff.end(),
                                          [&entry](const platform::CertContextPtr& old) {
                                              return old->encoded() == entry.certificate->encoded();
                                          });
        if (!takenOff) {
            now.push_back(entry);
            continue;
        }
        for (std::size_t i = 0; i < writes.written.size(); ++i)
            if (!placed[i] && writes.written[i].slot == entry.slot
                && writes.written[i].keyId.bytes == entry.keyId.bytes) {
                now.push_back(writes.written[i]);
                placed[i] = true;
                break;
            }
    }
    for (std::size_t i = 0; i < writes.written.size(); ++i)
        if (!placed[i])
            now.push_back(writes.written[i]);
    card.certificates = std::move(now);
}

// What a run brought onto the card: the new certificate shown, the card software restarted
// and the renewal-finished dialog when all went on it; otherwise the holder is told what is on
// the card and where the rest is kept. The end of a renewal and of a saved-certificate offer.
// `refused` are those that did not answer the run's requests.
RenewalEnd completeRun(RenewalUi& ui, CardData& card, const CardWrites& writes,
                       std::vector<RefusedCertificate> refused = {}, const KeptAnswer* kept = nullptr)
{
    addWrittenCertificates(card, writes);
    refused.insert(refused.end(), writes.refused.begin(), writes.refused.end());
    // Half a renewal is told as such: what went on the card first, then what did not and why.
    if (!refused.empty())
        ui.showMessage(writes.written.empty() ? refusedCertificatesText(refused)
                                              : partlyWrittenText(writes.written) + refusedCertificatesText(refused),
                       loadString(StringId::Error), true);
    if (writes.shown)
        ui.showNewCertificate(writes.shown);
    if (!writes.unwritten.empty()) {
        ui.endProgress();
        // The holder's only copy of what is neither on the card nor saved for good.
        ui.showMessage(unwrittenCertificatesText(writes), loadString(StringId::Error), true,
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

// An error the program does not expect: the run ends, and the program with it once the holder
// has seen the report.
RenewalEnd fatalEnd(RenewalUi& ui, UserReport report)
{
    ui.endProgress();
    return RenewalEnd::fatal(std::move(report));
}

// The card is not in the reader: the holder is told that nothing was sent.
RenewalEnd cardRemovedBeforeSending(RenewalUi& ui)
{
    ui.endProgress();
    ui.showMessage(cardRemovedBeforeSendingText(), loadString(StringId::Notice), true);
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
        return fatalEnd(ui, unexpectedError("CryptSignAndEncodeCertificate(): %d", static_cast<int>(NTE_NO_KEY)));
    }
    case RequestOutcome::PinLocked:
        ui.endProgress();
        return {RenewalEnd::PinLocked};
    default:
        ui.endProgress();
        return {RenewalEnd::Cancelled};
    }
}

// The card as start-up read it holds what a run needs; anything else is the program's fault.
std::optional<RenewalEnd> checkCardData(RenewalUi& ui, const CardData& card)
{
    // A card with both keys on one token has one slot.
    if (card.slotDescriptions.empty())
        return fatalEnd(ui, unexpectedError("Internal inconsistency. Reader count: %d",
                                            static_cast<int>(card.slotDescriptions.size())));
    if (card.certificates.size() <= 1)
        return fatalEnd(ui, unexpectedError("Internal inconsistency. Certificate count: %d",
                                            static_cast<int>(card.certificates.size())));
    return std::nullopt;
}

// The first signing provider that opens the card's key container; the end of the run when
// none does.
std::optional<RenewalEnd> openProvider(RenewalUi& ui, const CardData& card, ProviderHandle& provider)
{
    const std::string& container = card.slotDescriptions[std::min<std::size_t>(1, card.slotDescriptions.size() - 1)];
    traceLog("Opening key container %s...", container.c_str());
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
    if (!loaded)
        return fatalEnd(ui, unexpectedError("Cryptographic service provider could not be loaded"));
    traceLog("Loaded provider %s", loaded);
    return std::nullopt;
}

// The digital-signature certificate a run renews: the first current one with the bit. Only
// the newest certificate of each key is renewed; older ones stay on the card as they are.
std::optional<RenewalItem> chooseSignature(const CardData& card)
{
    const std::vector<bool> current = currentCertificateFlags(card.certificates);
    for (std::size_t i = 0; i < card.certificates.size(); ++i) {
        if (!current[i])
            continue;
        traceLog("Checking cert nr. %d", static_cast<int>(i));
        if (hasCertificateKeyUsage(card.certificates[i].certificate, CERT_DIGITAL_SIGNATURE_KEY_USAGE)) {
            traceLog("Cert at slot nr. %d is digital signature", card.certificates[i].slot);
            return RenewalItem{card.certificates[i], {}};
        }
    }
    traceLog("pcDScert is NULL!! Something will probably go wrong");
    return std::nullopt;
}

// The non-repudiation certificate a run renews: only the first current one with the bit
// counts; it must not be the signature certificate and must lie on the card read at start-up.
std::optional<RenewalEnd> chooseNonRepudiation(RenewalUi& ui, CPkcs11Token& token, const CardData& card,
                                               RenewalChoice& choice)
{
    const std::vector<bool> current = currentCertificateFlags(card.certificates);
    for (std::size_t i = 0; i < card.certificates.size(); ++i) {
        const TokenCertificate& candidate = card.certificates[i];
        if (!current[i] || !hasCertificateKeyUsage(candidate.certificate, CERT_NON_REPUDIATION_KEY_USAGE))
            continue;
        const CardResult<std::int64_t> cardId = token.getCardID(candidate.slot);
        if (cardId.status.cardGone())
            return cardRemovedBeforeSending(ui);
        if (!cardId.ok())
            return fatalEnd(ui, unexpectedError("%s", cardId.status.text().c_str()));
        const bool isSignature = choice.signature && choice.signature->renewed.certificate == candidate.certificate;
        if (!isSignature && cardId.value == card.startupCardId) {
            traceLog("Cert at slot nr. %d is non repudiation", candidate.slot);
            choice.nonRepudiation = RenewalItem{candidate, {}};
        }
        break;
    }
    return std::nullopt;
}

// The card signs the item's request; the end of the run when it does not.
std::optional<RenewalEnd> signRequest(RenewalUi& ui, HCRYPTPROV provider, CPkcs11Token& token, RenewalItem& item,
                                      const RequestKind& kind)
{
    UserReport failure;
    const RequestOutcome outcome = makeRequest(provider, item.renewed.certificate, kind, item.requestText, failure);
    if (outcome == RequestOutcome::Made)
        return std::nullopt;
    if (outcome == RequestOutcome::Unexpected)
        return fatalEnd(ui, std::move(failure));
    return requestEnd(ui, outcome, token, item.renewed);
}

// The two requests, signature first: the non-repudiation certificate is chosen once the card
// has signed the first, so that a card pulled meanwhile is told as such.
std::optional<RenewalEnd> signRequests(RenewalUi& ui, HCRYPTPROV provider, CPkcs11Token& token, const CardData& card,
                                       RenewalChoice& choice)
{
    if (choice.signature)
        if (const std::optional<RenewalEnd> end = signRequest(ui, provider, token, *choice.signature, kSignatureRequest))
            return end;
    if (const std::optional<RenewalEnd> end = chooseNonRepudiation(ui, token, card, choice))
        return end;
    if (choice.nonRepudiation)
        return signRequest(ui, provider, token, *choice.nonRepudiation, kNonRepudiationRequest);
    return std::nullopt;
}

// A service that answered with a status other than 0: the holder is told what it said, and of
// what came with it that did not fit.
RenewalEnd answerRefused(RenewalUi& ui, const RenewalAnswer& answer, const KeptAnswer& kept)
{
    if (!kept.refused.empty())
        ui.showMessage(refusedCertificatesText(kept.refused), loadString(StringId::Error), true);
    if (answer.status == -3 || answer.status == -5) {
        ui.showMessage(loadString(answer.status == -3 ? StringId::RequestRefused : StringId::OrderNotFound),
                       loadString(StringId::Error), true);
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

// The answer: what it carries is kept before anything else happens, whatever its status; the
// mark of a started call stays, saying what was lost, until all that came is kept. Then the
// new certificates go onto the card beside the keys of those they renew.
RenewalEnd installAnswer(RenewalUi& ui, CPkcs11Token& token, CardData& card, const RenewalChoice& choice,
                         const PropertyValues& properties)
{
    const RenewalAnswer answer = readRenewalAnswer(properties);
    const bool statusZero = answer.status == 0;
    if (!statusZero)
        traceLog("Certificate renewal status: %d (%s)", answer.status, answer.message.c_str());
    const TokenCertificate* renewsSignature = choice.signature ? &choice.signature->renewed : nullptr;
    const TokenCertificate* renewsNonRepudiation = choice.nonRepudiation ? &choice.nonRepudiation->renewed : nullptr;
    const platform::CertContextPtr cardKey = card.certificates.front().certificate;

    const AnswerCertificates read = readAnswerCertificates(answer, statusZero);
    if (statusZero)
        ui.showStep(kStepWritingCard);
    const KeptAnswer kept = keepAnswer(read, properties, renewsSignature, renewsNonRepudiation);
    if (kept.allKept()) {
        clearRenewalCallStarted(cardKey);
    } else {
        if (!kept.unsaved.empty())
            noteRenewalAnswerLoss(cardKey, AnswerLoss::Unsaved);
        if (kept.unreadable)
            noteRenewalAnswerLoss(cardKey, AnswerLoss::Unreadable, kept.answerKeptAt);
    }
    if (!statusZero)
        return answerRefused(ui, answer, kept);

    // Should the run end from here on, the report tells where the new certificates are.
    const FatalReportNote fatalNote(fatalReportNote(kept), fatalReportDetails(kept));
    if (!read.signature.certificate)
        return fatalEnd(ui, unexpectedError("CertCreateCertificateContext(): %d", read.signature.lastError));
    if (read.nonRepudiation.carried && !read.nonRepudiation.certificate)
        return fatalEnd(ui, unexpectedError("CertCreateCertificateContext(): %d", read.nonRepudiation.lastError));
    const CardWrites writes = writeRenewedCertificates(token, kept.fitting, renewsSignature, renewsNonRepudiation);
    // What could not be saved is on the card now.
    if (!kept.allKept() && writes.refused.empty() && writes.unwritten.empty())
        clearRenewalCallStarted(cardKey);
    return completeRun(ui, card, writes, kept.refused, &kept);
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
        ui.showMessage(renewalRunningElsewhereText(), loadString(StringId::Notice), true);
        return {RenewalEnd::Refused};
    }
    const CConfiguration settings(kSettingsKeyPath);
    const WaitCursor waitCursor;
    if (const std::optional<RenewalEnd> end = checkCardData(ui, card))
        return *end;

    ProviderHandle provider;
    if (const std::optional<RenewalEnd> end = openProvider(ui, card, provider))
        return *end;
    RenewalChoice choice;
    choice.signature = chooseSignature(card);
    // No PIN for a request that could not be sent.
    if (!serviceReachable(ui, settings))
        return {RenewalEnd::Unreachable};
    ui.showStep(kStepSigning);
    if (const std::optional<RenewalEnd> end = signRequests(ui, provider.get(), token, card, choice))
        return *end;

    const ExchangeOutcome exchange = exchangeRenewal(settings, choice, card.certificates.front().certificate, email, ui);
    if (exchange.failed) {
        ui.showServerError(failedCallDetail(exchange));
        return RenewalEnd::failed(1);
    }
    return installAnswer(ui, token, card, choice, exchange.properties);
}

namespace {

// Certificates on the card that start-up did not read join the card's list.
void addNewCertificates(CardData& card, const std::vector<TokenCertificate>& found)
{
    for (const TokenCertificate& entry : found)
        if (std::none_of(card.certificates.begin(), card.certificates.end(), [&](const TokenCertificate& known) {
                return known.certificate->encoded() == entry.certificate->encoded();
            }))
            card.certificates.push_back(entry);
}

// The question for the saved certificates `missing` from the card, each traced.
std::string savedCertificatesOffer(const std::vector<SavedCertificate>& missing)
{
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
    return savedCertificatesQuestion(savedFoldersText(folders), list);
}

} // namespace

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
        ui.showMessage(*notice, loadString(StringId::Notice), true);

    // Under the lock, from the card as it is now: a renewal that ended since start-up may have
    // written what was saved.
    const CardResult<std::vector<TokenCertificate>> read = token.getCertificates();
    if (read.status.cardGone()) {
        ui.showMessage(cardRemovedBeforeOfferText(), loadString(StringId::Notice), true);
        return {RenewalEnd::CardRemoved};
    }
    if (!read.ok())
        return fatalEnd(ui, unexpectedError("%s", read.status.text().c_str()));
    addNewCertificates(card, read.value);
    // A saved certificate goes beside the newest of its key.
    const std::vector<TokenCertificate> onCard = currentFirst(read.value);
    const std::vector<SavedCertificate> missing = writableSavedCertificates(onCard);
    if (missing.empty())
        return {RenewalEnd::Cancelled};
    if (!ui.ask(savedCertificatesOffer(missing), loadString(StringId::Notice))) {
        traceLog("Writing saved certificates declined by user");
        return {RenewalEnd::Cancelled};
    }

    const platform::WaitCursor waitCursor;
    ui.showStep(kStepWritingCard);
    const CardWrites writes = writeSavedCertificates(token, missing, onCard);
    return completeRun(ui, card, writes);
}

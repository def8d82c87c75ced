/*
 * Takes the certificates of a renewal answer from base64 text to the card, and writes saved
 * certificates there later. readAnswerCertificates decodes and parses, keepAnswer checks and
 * stores the results on disk, and writeRenewedCertificates then puts the fitting ones on the card;
 * keeping comes before writing because a replacement on the card demands a saved copy. Saved
 * certificates enter through writableSavedCertificates and writeSavedCertificates. Both write
 * paths build a plan of PlannedWrite entries for the same internal write function, which repeats
 * the slotMismatch check, logs in, writes, and falls back to replaceOnCard when the card refuses.
 */
#include "app/renewal/certificateinstall.h"

#include "app/fatal.h"
#include "app/renewal/base64.h"
#include "app/renewal/carddata.h"
#include "app/expiry/expiryrecord.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "platform/pkcs11/errorname.h"

#include <QDateTime>

#include <algorithm>
#include <ctime>
#include <optional>

namespace {

using platform::Bytes;
using platform::CertContextPtr;

// A decoding that meets a character outside the alphabet gives no bytes.
Bytes decode(const std::string& text, const char* what)
{
    // Four base64 characters give at most three bytes, so a buffer as long as the text cannot run
    // out; the surplus is cut off below.
    Bytes bytes(text.size());
    std::size_t written = 0;
    if (base64Decode(text.data(), text.size(), bytes.data(), bytes.size(), &written) == 2) {
        traceLog("The %s certificate text is not base64", what);
        written = 0;
    }
    bytes.resize(written);
    return bytes;
}

// A context for `der`, or null with `lastError` set.
CertContextPtr parse(const Bytes& der, int& lastError)
{
    return platform::createCertificateContext(der.data(), der.size(), &lastError);
}

// Any value other than DigitalSignature counts as non repudiation, here and in the conversions
// below.
const char* kindName(int kind)
{
    return kind == CPkcs11Token::DigitalSignature ? "digital signature" : "non repudiation";
}

SavedKind savedKind(int kind)
{
    return kind == CPkcs11Token::DigitalSignature ? SavedKind::DigitalSignature : SavedKind::NonRepudiation;
}

int cardKind(SavedKind kind)
{
    return kind == SavedKind::DigitalSignature ? CPkcs11Token::DigitalSignature : CPkcs11Token::NonRepudiation;
}

std::string serialOf(const CertContextPtr& certificate)
{
    return CCertificate(certificate).serialNumberHex();
}

// The card certificate that carries the key of `certificate`: the first of `onCard`.
const TokenCertificate* carrierOfKey(const CertContextPtr& certificate, const std::vector<TokenCertificate>& onCard)
{
    // The result points into `onCard`, so that vector must stay unchanged while the pointer is in
    // use. When several certificates share the key, the list order decides, which is why current
    // ones should come first.
    for (const TokenCertificate& entry : onCard)
        if (entry.certificate->publicKeyInfoBlob() == certificate->publicKeyInfoBlob())
            return &entry;
    return nullptr;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. Apostrophes
// stay as they are, which suits element text and attribute values in double quotes, the two places
// answerText uses it for.
std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The answer's properties as the service sent them, for support.
std::string answerText(const PropertyValues& properties)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- Answer of the CA to a renewal, received "
        + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()
        + " and kept by Kestrova: a certificate in it could not be read -->\n<renewCertificateResponse>\n";
    for (const auto& [name, value] : properties)
        text += "  <property name=\"" + xmlEscaped(name) + "\">" + xmlEscaped(value) + "</property>\n";
    return text + "</renewCertificateResponse>\n";
}


std::string pemList(const std::vector<CertContextPtr>& certificates)
{
    std::string text;
    for (const CertContextPtr& certificate : certificates)
        text += certificatePem(certificate);
    return text;
}

// One certificate for the card and the card certificate whose key it must lie beside.
struct PlannedWrite {
    CertContextPtr certificate;
    int kind;
    // Borrowed from the caller's card list or renewal arguments, which must outlive the plan.
    const TokenCertificate* beside; // null: no request of its kind, or its key is on no token of the card
    std::string announcement;       // the trace line before the write
    // Besides being reported, this path decides whether replaceOnCard may take an old certificate
    // off the card.
    std::string keptAt = {};        // the file it is saved in
};

platform::PinKey pinKeyOf(int kind)
{
    return kind == CPkcs11Token::DigitalSignature ? platform::PinKey::DigitalSignature
                                                  : platform::PinKey::NonRepudiation;
}

// Slot and key ID come from the old card certificate, everything else from the new one; that ties
// the new certificate to the existing key. `item.beside` must not be null, which write ensures
// through slotMismatch.
CardStatus writeBeside(CPkcs11Token& token, const PlannedWrite& item)
{
    const platform::CertificateContext& certificate = *item.certificate;
    return token.writeCertificate(item.beside->slot, item.beside->keyId, certificate.subjectBlob().size(),
                                  certificate.subjectBlob().data(), certificate.issuerBlob().size(),
                                  certificate.issuerBlob().data(), certificate.serialNumberDer().size(),
                                  certificate.serialNumberDer().data(), certificate.encoded().data(),
                                  certificate.encoded().size(), item.kind);
}

// The card refused the new certificate beside the old one: cards that keep one certificate per
// key do. The old one is kept on disk, taken off, the new one created, or the old put back.
// Returns the unwritten entry, or nothing when the new certificate is on the card.
std::optional<UnwrittenCertificate> replaceOnCard(CPkcs11Token& token, const PlannedWrite& item, CardStatus refusal,
                                                  std::vector<CertContextPtr>& takenOff)
{
    UnwrittenCertificate unwritten;
    unwritten.certificate = item.certificate;
    unwritten.kind = item.kind;
    unwritten.savedAt = item.keptAt;
    // The first refusal stands as the reason unless a later step below has a more telling one.
    unwritten.status = refusal;
    const int slot = item.beside->slot;
    traceLog("The card refused a second certificate beside key ID %s; the old one is replaced",
             bytesToHex(item.beside->keyId.bytes.data(), unsigned(item.beside->keyId.bytes.size())).c_str());
    // Taking the old certificate off is a risk, so it needs a copy of the new one in the data
    // folder. One saved in another folder, or nowhere, ends here with the card unchanged.
    if (item.keptAt.empty() || folderOf(item.keptAt) != savedCertificatesDirectory()) {
        traceLog("Not replaced: the new certificate is not saved in the data folder");
        return unwritten;
    }
    const CardResult<std::vector<CertificateObject>> olds = token.certificatesWithId(slot, item.beside->keyId);
    if (!olds.ok() || olds.value.empty()) {
        // A failed lookup overrides the refusal as the status; a lookup that finds nothing leaves
        // the refusal in place.
        if (!olds.ok())
            unwritten.status = olds.status;
        unwritten.why = olds.status.cardGone() ? UnwrittenCertificate::CardGone : UnwrittenCertificate::CardFailed;
        traceLog("Not replaced: %s", olds.ok() ? "no certificate lies beside the key" : olds.status.text().c_str());
        return unwritten;
    }
    std::vector<std::string> keptAt;
    std::vector<CertContextPtr> oldCertificates;
    // Every old certificate is kept on disk before the first one is destroyed. If the second of
    // two cannot be read or kept, the function returns with both still on the card.
    for (const CertificateObject& old : olds.value) {
        const CertContextPtr oldCertificate = platform::createCertificateContext(old.value.data(), old.value.size());
        std::string error;
        const std::string path =
            oldCertificate ? keepReplacedCertificate(oldCertificate, savedKind(item.kind), error) : std::string();
        if (path.empty()) {
            traceLog("Not replaced: the certificate on the card could not be kept (%s)",
                     oldCertificate ? error.c_str() : "it is not a certificate");
            return unwritten;
        }
        traceLog("Certificate on the card kept at %s", path.c_str());
        keptAt.push_back(path);
        oldCertificates.push_back(oldCertificate);
    }
    // Just the first path is reported, though several certificates may have been kept; `olds` is
    // not empty here, so there is a first one.
    unwritten.oldKeptAt = keptAt.front();

    // Records what really left the card, so that after a failure exactly those are put back. If
    // the second of three cannot be destroyed, the list holds position 0 alone and the third is
    // not touched.
    std::vector<std::size_t> destroyed; // positions in olds
    CardStatus status;
    for (std::size_t i = 0; i < olds.value.size(); ++i) {
        traceLog("Taking the old certificate off the card...");
        if (status = token.destroyCertificate(slot, olds.value[i]); !status.ok())
            break;
        destroyed.push_back(i);
    }
    // Holds only when every old certificate was destroyed, since the loop stops at the first
    // failure.
    if (status.ok()) {
        traceLog("Writing the new certificate in its place...");
        if (status = writeBeside(token, item); status.ok()) {
            traceLog("Certificate replaced on the card");
            // `takenOff` is filled just where a certificate is really gone: all of them here after
            // success, or below those that could not be put back.
            takenOff.insert(takenOff.end(), oldCertificates.begin(), oldCertificates.end());
            return std::nullopt;
        }
    }
    traceLog("Replacing failed: %s", status.text().c_str());
    // A card that keeps its old certificate refused the new one for its own reason.
    if (!destroyed.empty() || status.cardGone())
        unwritten.status = status;
    unwritten.why = status.cardGone() ? UnwrittenCertificate::CardGone : UnwrittenCertificate::CardFailed;
    for (const std::size_t i : destroyed) {
        // Restores from the object read before the removal. One failure does not end the loop, so
        // the remaining certificates still get their chance.
        if (const CardStatus back = token.restoreCertificate(slot, olds.value[i]); !back.ok()) {
            traceLog("The old certificate could not be put back: %s", back.text().c_str());
            unwritten.oldOffCard = true;
            takenOff.push_back(oldCertificates[i]);
        } else {
            traceLog("The old certificate is back on the card");
        }
    }
    return unwritten;
}

// Works through the plan in order and sorts each entry into `refused`, `unwritten` or `written`.
// An ordinary card failure affects its own entry alone, while a card that is gone, or a PIN that
// was cancelled or is locked, stops further card access.
CardWrites write(CPkcs11Token& token, const std::vector<PlannedWrite>& plan)
{
    CardWrites result;
    std::optional<UnwrittenCertificate::Why> stopped;
    for (const PlannedWrite& item : plan) {
        // Checked again right before the write, as the validity dates are compared with the
        // present time. The check also turns away a null `beside`, so the code below may
        // dereference it. It comes before the test of `stopped`, so unfit certificates are listed
        // as refused even after a stop.
        if (const std::string mismatch = slotMismatch(item.certificate, item.kind, item.beside); !mismatch.empty()) {
            traceLog("New %s certificate %s not written: %s", kindName(item.kind), serialOf(item.certificate).c_str(),
                     mismatch.c_str());
            result.refused.push_back({item.certificate, item.kind, mismatch, item.keptAt});
            continue;
        }
        UnwrittenCertificate unwritten;
        unwritten.certificate = item.certificate;
        unwritten.kind = item.kind;
        unwritten.savedAt = item.keptAt;
        if (stopped) {
            // A lost card is passed on as CardGone to the rest; after a cancelled or locked PIN
            // the rest is NotAttempted. With a cancelled PIN on the first of three fitting
            // entries, the results are PinCancelled, NotAttempted, NotAttempted.
            unwritten.why = *stopped == UnwrittenCertificate::CardGone ? UnwrittenCertificate::CardGone
                                                                        : UnwrittenCertificate::NotAttempted;
            result.unwritten.push_back(unwritten);
            continue;
        }
        // A different issuer is traced and does not prevent the write.
        if (!item.certificate->sameName(*item.beside->certificate, true))
            traceLog("New %s certificate %s is issued by \"%s\", the certificate it renews by \"%s\"",
                     kindName(item.kind), serialOf(item.certificate).c_str(),
                     item.certificate->distinguishedName(true).c_str(),
                     item.beside->certificate->distinguishedName(true).c_str());
        traceLog("%s", item.announcement.c_str());
        const platform::LoginResult login = token.logInForWriting(item.beside->slot, pinKeyOf(item.kind));
        std::optional<UnwrittenCertificate> failed;
        if (!login.ok()) {
            unwritten.status = {login.rv, "logInForWriting: C_Login error"};
            // Cancelling and locking are told by the kind of the login result, a lost card by its
            // return value. What remains is CardFailed, which lets the next entry try its own
            // login.
            unwritten.why = login.kind == platform::LoginResult::Cancelled ? UnwrittenCertificate::PinCancelled
                            : login.kind == platform::LoginResult::Locked  ? UnwrittenCertificate::PinLocked
                            : isCardGoneResult(login.rv)                   ? UnwrittenCertificate::CardGone
                                                                           : UnwrittenCertificate::CardFailed;
            traceLog("Not logged in for writing (%s)", pkcs11ErrorName(login.rv));
            failed = unwritten;
        } else if (CardStatus status = writeBeside(token, item); !status.ok()) {
            // With the card gone there is nothing to replace, so replaceOnCard is tried just for
            // other refusals.
            if (status.cardGone()) {
                unwritten.status = status;
                unwritten.why = UnwrittenCertificate::CardGone;
                failed = unwritten;
            } else {
                // Empty when the replacement worked; the entry then goes on to `written` like a
                // direct write.
                failed = replaceOnCard(token, item, status, result.takenOff);
            }
        }
        if (failed) {
            // Set at most once, because later entries no longer reach a card operation after it.
            if (failed->why != UnwrittenCertificate::CardFailed)
                stopped = failed->why;
            result.unwritten.push_back(*failed);
            continue;
        }
        result.written.push_back({item.certificate, item.beside->slot, item.beside->keyId});
        // A digital signature certificate takes the place of whatever was there, a non repudiation
        // one just fills an empty place. Writing non repudiation, then digital signature, then non
        // repudiation leaves the second one shown.
        if (item.kind == CPkcs11Token::DigitalSignature || !result.shown)
            result.shown = item.certificate;
    }
    // Reached after failures and stops too, since no path in the loop returns early.
    token.endWriteLogins();
    // The expiry reminder follows the card from now on, not from its next start.
    std::vector<CertContextPtr> written;
    for (const TokenCertificate& entry : result.written)
        written.push_back(entry.certificate);
    if (!written.empty())
        recordWrittenCertificates(written);
    return result;
}

} // namespace

bool CardWrites::cardGone() const
{
    // One entry is enough: the write that lost the card is itself recorded as CardGone, and so are
    // the fitting entries after it.
    return std::any_of(unwritten.begin(), unwritten.end(),
                       [](const UnwrittenCertificate& item) { return item.why == UnwrittenCertificate::CardGone; });
}

bool AnswerCertificates::unreadable() const
{
    // A text that was not sent is not unreadable. An empty "dsig" with status zero therefore has
    // no certificate and an error code, yet gives false here.
    return (signature.carried && !signature.certificate) || (nonRepudiation.carried && !nonRepudiation.certificate);
}

AnswerCertificates readAnswerCertificates(const RenewalAnswer& answer, bool statusZero)
{
    AnswerCertificates read;
    read.signature.carried = !answer.dsig.empty();
    read.nonRepudiation.carried = !answer.nrep.empty();
    // An answer with another status and no certificate texts is left undecoded, with both parts at
    // their defaults.
    if (!statusZero && !read.signature.carried && !read.nonRepudiation.carried)
        return read;

    Bytes signature, nonRepudiation;
    // Status zero sends even an empty "dsig" through decoding and parsing, so that `lastError`
    // tells why there is no certificate.
    if (statusZero || read.signature.carried) {
        traceLog("Decoding digital signature certificate from base64...");
        signature = decode(answer.dsig, "digital signature");
    }
    if (read.nonRepudiation.carried) {
        traceLog("Decoding non repudiation certificate from base64...");
        nonRepudiation = decode(answer.nrep, "non repudiation");
    }
    if (statusZero || read.signature.carried) {
        traceLog("Parsing digital signature certificate with CertCreateCertificateContext...");
        read.signature.certificate = parse(signature, read.signature.lastError);
    }
    // A "nrep" that was sent but decodes to nothing is not a certificate either.
    if (read.nonRepudiation.carried) {
        // This condition governs the trace line alone; the parse below runs for every "nrep" that
        // was sent.
        if (read.signature.certificate || !statusZero)
            traceLog("Parsing non repudiation certificate with CertCreateCertificateContext...");
        read.nonRepudiation.certificate = parse(nonRepudiation, read.nonRepudiation.lastError);
    }
    return read;
}

// Returns the first reason that applies, so the order of the checks decides what is reported. The
// null test must stay first, as everything after it reads `renewed`.
std::string slotMismatch(const CertContextPtr& certificate, int kind, const TokenCertificate* renewed)
{
    if (!renewed)
        return std::string("no ") + kindName(kind) + " request was made";
    const platform::CertificateContext& old = *renewed->certificate;
    if (certificate->publicKeyInfoBlob() != old.publicKeyInfoBlob())
        return "its public key is not the key of the request it answers";
    if (!certificate->sameName(old))
        return "its subject \"" + certificate->distinguishedName() + "\" is not the subject \""
            + old.distinguishedName() + "\" of the certificate it renews";
    const std::time_t now = std::time(nullptr);
    // The allowance is 300 seconds and covers the start alone. A certificate starting 300 seconds
    // from now passes, one starting at 301 is refused; the end gets no allowance, though a
    // certificate ending in this very second still passes.
    if (certificate->notBefore() > now + kClockSkew)
        return "it is not valid before " + isoUtc(certificate->notBefore());
    if (certificate->notAfter() < now)
        return "it expired at " + isoUtc(certificate->notAfter());
    if (certificate->isCa())
        return "it is a CA certificate";
    const bool signature = kind == CPkcs11Token::DigitalSignature;
    const unsigned char own = signature ? CERT_DIGITAL_SIGNATURE_KEY_USAGE : CERT_NON_REPUDIATION_KEY_USAGE;
    const unsigned char other = signature ? CERT_NON_REPUDIATION_KEY_USAGE : CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    if (!hasCertificateKeyUsage(certificate, own))
        return std::string("it lacks the ") + kindName(kind) + " key usage of its slot";
    // A bit of the other slot would have it taken for that slot's certificate.
    const int otherKind = signature ? CPkcs11Token::NonRepudiation : CPkcs11Token::DigitalSignature;
    // The other slot's bit is tolerated when the renewed certificate has it already. For the
    // digital signature slot, a new certificate with both bits is refused beside an old one with
    // just its own bit, and accepted beside an old one with both.
    if ((certificate->keyUsageByte() & other) && !(old.keyUsageByte() & other))
        return std::string("it has the ") + kindName(otherKind) + " key usage of the other slot";
    return {};
}

KeptAnswer keepAnswer(const AnswerCertificates& read, const PropertyValues& properties,
                      const TokenCertificate* renewsSignature, const TokenCertificate* renewsNonRepudiation)
{
    KeptAnswer kept;
    // One row per certificate kind. `fitting` and `savedAt` are references into `kept`, so
    // assigning to them in the loop fills the result directly.
    const struct {
        const AnswerCertificate& read;
        int kind;
        const TokenCertificate* renews;
        CertContextPtr& fitting;
        std::string& savedAt;
    } items[] = {
        {read.signature, CPkcs11Token::DigitalSignature, renewsSignature, kept.fitting.signature,
         kept.fitting.signatureSavedAt},
        {read.nonRepudiation, CPkcs11Token::NonRepudiation, renewsNonRepudiation, kept.fitting.nonRepudiation,
         kept.fitting.nonRepudiationSavedAt},
    };
    const std::string dataFolder = savedCertificatesDirectory();
    for (const auto& item : items) {
        const CertContextPtr& certificate = item.read.certificate;
        // Null covers both a text that was not sent and one that could not be read; the second
        // case is dealt with after the loop.
        if (!certificate)
            continue;
        std::string error;
        if (const std::string mismatch = slotMismatch(certificate, item.kind, item.renews); !mismatch.empty()) {
            traceLog("New %s certificate %s refused: %s", kindName(item.kind), serialOf(certificate).c_str(),
                     mismatch.c_str());
            const std::string path = keepRefusedCertificate(certificate, savedKind(item.kind), mismatch, error);
            // When no file could be made, the PEM text in the trace is what remains; the entry is
            // still listed as refused, with an empty path.
            if (path.empty())
                traceLog("Refused certificate could not be kept: %s; its PEM text:\n%s", error.c_str(),
                         certificatePem(certificate).c_str());
            else
                traceLog("Refused certificate kept at %s", path.c_str());
            kept.refused.push_back({certificate, item.kind, mismatch, path});
            continue;
        }
        // Set before saving, so a certificate that cannot be saved may still be written to the
        // card. Its empty path then rules out replacing an old certificate there.
        item.fitting = certificate;
        const std::string path = saveRenewedCertificate(certificate, savedKind(item.kind), error);
        item.savedAt = path;
        if (path.empty()) {
            traceLog("Renewed certificate could not be saved: %s", error.c_str());
            kept.unsaved.push_back(certificate);
        } else {
            traceLog("Renewed certificate saved to %s", path.c_str());
            // Keeps the folder of the first certificate saved, even if the second lands in a
            // different one.
            if (kept.savedIn.empty())
                kept.savedIn = folderOf(path);
        }
        // Wider than `unsaved`: a certificate saved outside the data folder is in `notForGood` but
        // not in `unsaved`, and one saved nowhere is in both.
        if (path.empty() || folderOf(path) != dataFolder) {
            kept.notForGood.push_back(certificate);
            traceLog("Renewed %s certificate %s is not saved for good; its PEM text:\n%s", kindName(item.kind),
                     serialOf(certificate).c_str(), certificatePem(certificate).c_str());
        }
    }

    // The whole answer is kept once, even when both texts are unreadable. KeptAnswer::allKept
    // stays false in this case, also when the answer's file was written.
    if (read.unreadable()) {
        kept.unreadable = true;
        std::string error;
        kept.answerKeptAt = keepAnswerText(answerText(properties), error);
        if (kept.answerKeptAt.empty())
            traceLog("Renewal answer with a certificate that could not be read not kept: %s", error.c_str());
        else
            traceLog("Renewal answer with a certificate that could not be read kept at %s", kept.answerKeptAt.c_str());
    }

    return kept;
}

std::string fatalReportDetails(const KeptAnswer& kept)
{
    // Empty when every fitting certificate was saved in the data folder.
    return pemList(kept.notForGood);
}

CardWrites writeRenewedCertificates(CPkcs11Token& token, const RenewedCertificates& certificates,
                                    const TokenCertificate* renewsSignature,
                                    const TokenCertificate* renewsNonRepudiation)
{
    // The digital signature certificate goes first, so a cancelled PIN there leaves the non
    // repudiation one unattempted. A null certificate gets no entry, whereas a null `renews`
    // pointer does and ends up as refused.
    std::vector<PlannedWrite> plan;
    if (certificates.signature)
        plan.push_back({certificates.signature, CPkcs11Token::DigitalSignature, renewsSignature,
                        "Writing digital signature certificate to smart card...", certificates.signatureSavedAt});
    if (certificates.nonRepudiation)
        plan.push_back({certificates.nonRepudiation, CPkcs11Token::NonRepudiation, renewsNonRepudiation,
                        "Writing non repudiation certificate to smart card...", certificates.nonRepudiationSavedAt});
    return write(token, plan);
}

std::vector<SavedCertificate> writableSavedCertificates(const std::vector<TokenCertificate>& onCard)
{
    std::vector<SavedCertificate> writable;
    for (const SavedCertificate& item : savedCertificatesMissingFrom(certificateContexts(onCard))) {
        const int kind = cardKind(item.kind);
        // A saved certificate whose key is not on the card gets a null carrier, which slotMismatch
        // answers with a reason, so it is skipped like any other unfit one.
        if (const std::string mismatch = slotMismatch(item.certificate, kind, carrierOfKey(item.certificate, onCard));
            !mismatch.empty()) {
            traceLog("Saved %s certificate %s not offered: %s", kindName(kind), item.path.c_str(), mismatch.c_str());
            continue;
        }
        writable.push_back(item);
    }
    return writable;
}

CardWrites writeSavedCertificates(CPkcs11Token& token, const std::vector<SavedCertificate>& saved,
                                  const std::vector<TokenCertificate>& onCard)
{
    std::vector<PlannedWrite> plan;
    for (const SavedCertificate& item : saved) {
        const bool signature = item.kind == SavedKind::DigitalSignature;
        // The entries point into `onCard`, which has to stay unchanged until write returns. The
        // saved file's path serves as `keptAt`, so a replacement is possible just for files lying
        // directly in the data folder.
        plan.push_back({item.certificate, cardKind(item.kind), carrierOfKey(item.certificate, onCard),
                        std::string("Writing saved ") + (signature ? "digital signature" : "non repudiation")
                            + " certificate " + item.path + " to smart card...",
                        item.path});
    }
    return write(token, plan);
}


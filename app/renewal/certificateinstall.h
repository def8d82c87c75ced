#pragma once

#include "app/recovery/savedcertificates.h"
#include "app/renewal/renewalanswer.h"
#include "platform/certificate/certificate.h"
#include "smartcard/pkcs11token.h"

#include <ctime>
#include <string>
#include <vector>

// The certificates of an answer that may go onto the card.
struct RenewedCertificates {
    platform::CertContextPtr signature;      // null: none that answers the signature request
    platform::CertContextPtr nonRepudiation; // null: none that answers the non-repudiation request
    // The files they are saved in; empty: saved nowhere.
    std::string signatureSavedAt, nonRepudiationSavedAt;
};

// One certificate text of an answer ("dsig" or "nrep") as read.
struct AnswerCertificate {
    bool carried = false;                 // the answer held a text for it
    platform::CertContextPtr certificate; // null: the text is not exactly one certificate
    int lastError = 0;                    // why not, as the parse reports it
};

struct AnswerCertificates {
    AnswerCertificate signature, nonRepudiation;
    // The answer held a text that is not a certificate.
    bool unreadable() const;
};

// Decodes and parses "dsig" and, when it is not empty, "nrep". With `statusZero` "dsig" is
// read also when empty, as the installation that follows expects. Never ends the program.
AnswerCertificates readAnswerCertificates(const RenewalAnswer& answer, bool statusZero);

// Why `certificate` may not lie in the slot of `kind` (CPkcs11Token::DigitalSignature or
// NonRepudiation) beside `renewed`, the card certificate whose key the request it answers
// carried (null: no request of its kind was made); empty when it may. It must carry that key
// and that certificate's subject (the same name, see CertificateContext::sameName), be valid
// now (its start may be up to kClockSkew ahead of this computer's clock), not be a CA's, and
// have the key usage of its slot and not the other slot's, unless `renewed` has that too (the
// slots are told apart by these bits). Its issuer may differ. The one check before a
// certificate is saved for the card, offered for it and written there.
std::string slotMismatch(const platform::CertContextPtr& certificate, int kind, const TokenCertificate* renewed);

// How far a CA's clock may run ahead of this computer's: a certificate issued a moment ago may
// start that much later than now.
inline constexpr std::time_t kClockSkew = 5 * 60;

// A certificate that may not go onto the card.
struct RefusedCertificate {
    platform::CertContextPtr certificate;
    int kind = CPkcs11Token::DigitalSignature;
    std::string reason; // for the trace
    std::string keptAt; // the file it is kept in for support; empty: nowhere
};

// What became of what an answer carried.
struct KeptAnswer {
    RenewedCertificates fitting;             // those that answer the run's requests
    std::vector<RefusedCertificate> refused; // those that do not: kept apart, never offered
    std::string savedIn;                     // the folder the fitting ones were saved in; empty: none
    std::vector<platform::CertContextPtr> unsaved;    // fitting, and saved nowhere
    std::vector<platform::CertContextPtr> notForGood; // fitting, and not in the data directory
    bool unreadable = false;                 // a text that is not a certificate came
    std::string answerKeptAt;                // where the answer is kept for support; empty: nowhere
    // Everything the answer carried is kept somewhere.
    bool allKept() const { return unsaved.empty() && !unreadable; }
};

// Keeps what an answer carried before anything goes onto the card, whatever its status:
// certificates that answer the requests (`renewsSignature`, `renewsNonRepudiation`: the card
// certificates they renew, null for none) are saved, others are kept apart, and an answer
// with a text that is not a certificate is kept whole (`properties`). A certificate that is
// not kept for good goes into the trace as PEM. Has the fatal report say where all is and
// carry, in its details, what is kept nowhere for good.
KeptAnswer keepAnswer(const AnswerCertificates& read, const PropertyValues& properties,
                      const TokenCertificate* renewsSignature, const TokenCertificate* renewsNonRepudiation);

// What the fatal report carries in its details should the run end before the kept answer's
// certificates are on the card: the text of those kept nowhere for good, for copying (the note
// saying where all is: fatalReportNote, renewaltexts.h).
std::string fatalReportDetails(const KeptAnswer& kept);

// A certificate that may go onto the card and did not, and what the card holds instead.
struct UnwrittenCertificate {
    platform::CertContextPtr certificate;
    int kind = CPkcs11Token::DigitalSignature;
    std::string savedAt;    // the file the new certificate is kept in; empty: none
    CardStatus status;      // what the card said; ok when the holder gave up at the PIN
    enum Why { CardFailed, CardGone, PinCancelled, PinLocked, NotAttempted };
    Why why = CardFailed;
    // The certificate it renews was taken off the card to make room and could not be put back:
    // the key has no certificate on the card now. Kept in `oldKeptAt`.
    bool oldOffCard = false;
    std::string oldKeptAt;
};

// What a series of card writes did.
struct CardWrites {
    std::vector<TokenCertificate> written;   // as they now lie on the card
    std::vector<RefusedCertificate> refused; // failed the check before their write
    std::vector<UnwrittenCertificate> unwritten; // may go onto the card, and did not
    // Older certificates a replacement took off the card (kept in the replaced folder).
    std::vector<platform::CertContextPtr> takenOff;
    // The card went away before all was written.
    bool cardGone() const;
    // The one to show as the new certificate: the last digital-signature certificate written,
    // or without one the first written; null when nothing was written.
    platform::CertContextPtr shown;
};

// Writes each new certificate beside the key of the card certificate it renews (null: none),
// on that certificate's token and with its CKA_ID, when `slotMismatch` lets it. Each write
// first logs in where the token asks for it and is not logged in yet (CPkcs11Token::
// logInForWriting). A card that refuses a second certificate under a key's ID gets its old
// one replaced: kept in the replaced folder first, taken off, the new one created; should
// that fail, the old one is put back. Nothing is replaced unless the new certificate is saved
// in the data folder. Once the card went away, or the holder gave up at a PIN, the rest is
// not tried.
CardWrites writeRenewedCertificates(CPkcs11Token& token, const RenewedCertificates& certificates,
                                    const TokenCertificate* renewsSignature,
                                    const TokenCertificate* renewsNonRepudiation);

// The saved certificates missing from `onCard` (savedCertificatesMissingFrom) that may be
// written beside one of its certificates: each beside the first of them that carries its key
// (current ones come first) and passes `slotMismatch` there. Those that may not are traced.
// What the start offers, the diagnosis lists and "&Arhiva" shows as saved.
std::vector<SavedCertificate> writableSavedCertificates(const std::vector<TokenCertificate>& onCard);

// Writes saved certificates the same way, each beside the card certificate that carries its
// public key (the first of `onCard` that does).
CardWrites writeSavedCertificates(CPkcs11Token& token, const std::vector<SavedCertificate>& saved,
                                  const std::vector<TokenCertificate>& onCard);

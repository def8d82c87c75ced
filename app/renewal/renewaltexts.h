#pragma once

#include "app/renewal/certificateinstall.h"

#include <string>

// What the holder is told of a renewal: its steps, and what the card did not do that a renewal
// or an offer asked of it.

// The steps of a renewal as the progress window names them.
inline constexpr const char* kStepCheckingConnection = "Provjera veze sa serverom za obnovu...";
inline constexpr const char* kStepSigning = "Potpisivanje zahtjeva na kartici...";
inline constexpr const char* kStepContactingCa = "Slanje zahtjeva ovjeritelju i čekanje odgovora...";
inline constexpr const char* kStepWritingCard = "Upisivanje novih potvrda na karticu...";
inline constexpr const char* kStepRestartingCardSoftware = "Ponovno pokretanje programa za karticu...";

// The card is not in the reader (or was taken out while the requests were signed): nothing
// was signed for good or sent, and the program waits for the card.
std::string cardRemovedBeforeSendingText();

// The card was taken out before the saved certificates could be offered for it.
std::string cardRemovedBeforeOfferText();

// The opening of the message of a renewal of which only `written` went onto the card.
std::string partlyWrittenText(const std::vector<TokenCertificate>& written);

// The certificates of `writes` that did not go onto the card: what is on the card now, why
// (card taken out, the card refused, PIN not given) and where each is kept.
std::string unwrittenCertificatesText(const CardWrites& writes);

// What the fatal report tells of the kept answer should the run end before its certificates are
// on the card: where they are (the note below the report's text).
std::string fatalReportNote(const KeptAnswer& kept);

// For the holder: the PEM text of the certificates `kept` could not save for good, after a
// line saying what it is; empty when there are none.
std::string unkeptCertificatesText(const KeptAnswer& kept);

// What the holder is told of new certificates that were not written because they do not
// answer the renewal's requests, and where they are kept.
std::string refusedCertificatesText(const std::vector<RefusedCertificate>& refused);

// One line of a list of certificates shown to the holder: its kind, serial number and end of
// validity.
std::string listedCertificateLine(const platform::CertContextPtr& certificate, int kind);

// The question offerSavedCertificates asks (through RenewalUi::ask): the certificates of `list`
// (one line each) are saved in `folder` and missing from the card.
std::string savedCertificatesQuestion(const std::string& folder, const std::string& list);

// The folders the saved certificates are in, as savedCertificatesQuestion names them.
std::string savedFoldersText(const std::vector<std::string>& folders);

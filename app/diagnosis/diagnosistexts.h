/*
 * Holds the fixed Bosnian wording of the diagnosis report as constants and declares the lookup
 * from a connection stage to its name. Some strings are printf formats, whose conversions must
 * match the arguments in number, type and order. The rest are plain pieces: titles and verdicts to
 * fill the %s places, and labels whose own spaces and punctuation join them to the value beside
 * them, so trimming one would run words together.
 */
#pragma once

#include "service/connectiontest.h"

// The report of `kestrova --diagnose` as support and the holder read it: the frame, each
// check's title, its lines' labels and its verdicts.


// A check that failed: its number, title, code and why.
inline constexpr const char* kFailedLineFormat = "%d. %s: GREŠKA %d: %s\n";

// A check that could not be made: its number, title and why.
inline constexpr const char* kSkippedLineFormat = "%d. %s: NIJE PROVJERENO: %s\n";
// Ends in a space because the warning's text follows on the same line; unlike the two formats
// above it carries neither number nor line feed.
inline constexpr const char* kWarningLabel = "Upozorenje: ";

// The report's first line, with the time it was made.
inline constexpr const char* kReportHeadingFormat = "Kestrova: izvještaj za podršku (%s)\n";

// The report's last line.
inline constexpr const char* kAllGoodEnd = "\nUkupno: OK\n";
// Takes one int. The leading line feed leaves a blank line before the total, since the failed and
// skipped lines already end with one; with code 4 the report closes with "Ukupno: GREŠKA 4".
inline constexpr const char* kFailedEndFormat = "\nUkupno: GREŠKA %d\n";

// Section titles.
inline constexpr const char* kVersionTitle = "Verzija programa";
// Titles fill the %s after the check's number, so they carry no number, colon or line feed: number
// 2, this title, code 5 and kNoModule give "2. PKCS#11 modul: GREŠKA 5: nema PKCS#11 modula".
inline constexpr const char* kModuleTitle = "PKCS#11 modul";
inline constexpr const char* kCardTitle = "Čitači i kartice";
inline constexpr const char* kCertificatesTitle = "Digitalne potvrde imaoca";
inline constexpr const char* kSettingsTitle = "Postavke";
inline constexpr const char* kCredentialsTitle = "Podaci za vezu sa servisom";
inline constexpr const char* kConnectionTitle = "Veza sa servisom";
inline constexpr const char* kProviderTitle = "Potpisivanje zahtjeva";
inline constexpr const char* kInterruptedTitle = "Prekinuta obnova";

// The module.
inline constexpr const char* kNoModuleTried = "Nijedan modul nije pokušan.";
inline constexpr const char* kModuleTriedLabel = "Pokušan: ";
inline constexpr const char* kModuleLoadedLabel = "Učitan: ";
// Lower case and without a full stop, as a reason that continues a line after a colon;
// kNoModuleTried, with its capital and full stop, reads as a sentence of its own.
inline constexpr const char* kNoModuleLoaded = "nijedan PKCS#11 modul nije učitan";
inline constexpr const char* kNoModule = "nema PKCS#11 modula";

// The card.
inline constexpr const char* kCardUnreadable = "kartica se ne može pročitati";
inline constexpr const char* kSlotCountLabel = "Slotova s karticom: ";
inline constexpr const char* kSlotLabel = "Slot ";
// Begins with a comma because it continues the line that kSlotLabel opens, after the slot's
// number, as in "Slot 0, zastavice ".
inline constexpr const char* kFlagsLabel = ", zastavice ";
// Two leading spaces indent the card under its slot; the serial number and model labels below
// begin with a comma to continue the same line.
inline constexpr const char* kTokenLabel = "  Kartica: ";
inline constexpr const char* kTokenSerialLabel = ", serijski br. ";
inline constexpr const char* kTokenModelLabel = ", model ";

// Followed by the slot and one of the three below.
inline constexpr const char* kPinOfSlot = "PIN kartice u slotu ";
inline constexpr const char* kPinFinalTry = " ima još samo jedan pokušaj: pogrešan PIN ga blokira";
inline constexpr const char* kPinFewTries = " ima još malo pokušaja";
inline constexpr const char* kPinLocked = " je blokiran";
inline constexpr const char* kNoCardInReader = "nijedan čitač nema karticu";
inline constexpr const char* kNoTokenInitialized = "nijedna kartica nije inicijalizirana";

// The holder's certificates.
inline constexpr const char* kCardNotRead = "kartica nije pročitana";
inline constexpr const char* kNoCertificates = "na kartici nema digitalnih potvrda";
inline constexpr const char* kHolderCertificateLabel = "Potvrda imaoca";
inline constexpr const char* kCertificateLabel = "Potvrda";
inline constexpr const char* kOlderCertificateLabel = "Starija potvrda";
inline constexpr const char* kCertificateSlotLabel = " (slot ";
inline constexpr const char* kIssuerLabel = "  Izdavatelj: ";
inline constexpr const char* kSerialNumberLabel = "  Serijski broj: ";
inline constexpr const char* kKeyUsageLabel = "  Namjena ključa: ";
inline constexpr const char* kValidityLabel = "  Validnost do: ";
inline constexpr const char* kSavedNotOnCardLabel = "Sačuvana, nije na kartici: ";
inline constexpr const char* kNoSignatureCertificate = "na kartici nema potvrde za digitalni potpis";
inline constexpr const char* kNoNonRepudiationCertificate = "na kartici nema potvrde za neporecivost";
inline constexpr const char* kHolderCertificateEnded = "potvrda imaoca je istekla i ne može se obnoviti";
inline constexpr const char* kSavedNotOnCard =
    "na računaru su sačuvane nove digitalne potvrde koje nisu upisane na karticu";

// The settings: where a setting comes from.
inline constexpr const char* kSourceUser = "korisnik";
inline constexpr const char* kSourceMachine = "računar";
inline constexpr const char* kSourceDefault = "zadano";
inline constexpr const char* kSecretStored = "pohranjena (spremište lozinki)";
inline constexpr const char* kSecretNotStored = "nije pohranjena (spremište lozinki)";
inline constexpr const char* kSecretStoreUnavailable = "nepoznato: spremište lozinki nije dostupno";
// This text and the next end inside a parenthesis: the status and the closing ")" must follow.
inline constexpr const char* kHiveInvalid = "datoteka postavki nije ispravnog oblika (status ";
inline constexpr const char* kHiveUnreadable = "datoteka postavki se ne može pročitati (status ";
inline constexpr const char* kHiveLabel = "Postavke (";
// Lower case where kHiveLabel has a capital, to continue a sentence. kHiveNotRead supplies the
// closing parenthesis, so the two go around a name between them.
inline constexpr const char* kHiveOf = "postavke (";
inline constexpr const char* kHiveNotRead = ") se ne mogu pročitati";
// Leaves a parenthesis open for one of the kSource words above; the closing one has to be added
// after it, as in " (izvor: zadano)".
inline constexpr const char* kSourceLabel = " (izvor: ";
inline constexpr const char* kAlsoInSettingsFile = ", i u datoteci postavki";

// The service.
inline constexpr const char* kCredentialsUnusable = "podaci za zaštićenu vezu sa servisom se ne mogu koristiti";
inline constexpr const char* kAddressLabel = "Adresa: ";
inline constexpr const char* kStageLabel = "Faza: ";
inline constexpr const char* kDetailLabel = "Detalj: ";
inline constexpr const char* kMessageLabel = "Poruka: ";
inline constexpr const char* kServiceUnreachable = "servis nije dostupan";

// The signing provider.
inline constexpr const char* kProviderLabel = "Davalac potpisa: ";
inline constexpr const char* kProviderErrorLabel = "Greška: ";
inline constexpr const char* kProviderNotRegistered = "davalac potpisa nije registrovan na računaru";
inline constexpr const char* kProviderBadlyRegistered = "davalac potpisa nije ispravno registrovan na računaru";
inline constexpr const char* kProviderNotOpened = "davalac potpisa se ne može otvoriti";

// An interrupted renewal.
inline constexpr const char* kCardCertificatesNotRead = "potvrde na kartici nisu pročitane";
inline constexpr const char* kRequestSentLabel = "Zahtjev za obnovu poslan: ";
inline constexpr const char* kRenewalInterrupted =
    "obnova je prekinuta nakon slanja zahtjeva; ovjeritelj je možda već izdao nove potvrde";

// The stage's name for the report (the trace keeps connectionStageName's English one).
const char* stageText(ConnectionStage stage);

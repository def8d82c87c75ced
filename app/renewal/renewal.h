#pragma once

#include "diag/report.h"
#include "smartcard/pkcs11token.h"

#include <optional>
#include <string>

class CPkcs11Token;
class RenewalUi;
struct CardData;

// One certificate a run renews, as the card holds it, and once the card has signed it the
// request that renews it (base64 of its DER).
struct RenewalItem {
    TokenCertificate renewed;
    std::string requestText;
};

// What a run renews: at most one certificate of each kind.
struct RenewalChoice {
    std::optional<RenewalItem> signature;
    std::optional<RenewalItem> nonRepudiation;
};

// How a run ended. A failed run ends the program with its exit code once the holder has seen
// why; the caller ends it.
struct RenewalEnd {
    // Unreachable: the service did not answer the check made before anything was signed.
    // CardRemoved: the card went away; the holder was told what is kept, and the program waits
    // for the card again. PinLocked: a PIN is locked; the holder was told, nothing was sent.
    // Fatal: an error the program does not expect; the caller shows `report` and ends the
    // program with its code.
    enum Kind { Cancelled, Refused, Unreachable, Renewed, Failed, CardRemoved, PinLocked, Fatal };
    Kind kind = Cancelled;
    int exitCode = 0;
    UserReport report = {};
    static RenewalEnd failed(int code) { return {Failed, code}; }
    static RenewalEnd fatal(UserReport report) { return {Fatal, report.exitCode, std::move(report)}; }
};

// The renewal from the holder's confirmation to the renewal-finished dialog: a check that the
// service answers, before any PIN is asked; the two requests signed on the card, one call
// to the service, the new certificates saved and written beside
// their keys, the card software restarted. Asks and tells the holder through `ui`; a failure
// the program does not expect ends the run as Fatal, with the unexpected-error report.
RenewalEnd runRenewal(RenewalUi& ui, CPkcs11Token& token, CardData& card, const std::string& email);

// At start: tells the holder of a renewal broken off after its call began, and offers to write
// saved certificates that belong to the card but are not on it; written the same way.
RenewalEnd offerSavedCertificates(RenewalUi& ui, CPkcs11Token& token, CardData& card);

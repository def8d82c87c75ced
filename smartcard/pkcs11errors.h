#pragma once

#include "platform/pkcs11/errorname.h"

#include <p11-kit/pkcs11.h>

#include <string>

// What a card operation ended with: CKR_OK, or the result of the call that failed and the
// operation's context text ("getCertificates: C_FindObjects error"). The token layer returns
// it; the caller decides what the holder is told.
struct CardStatus {
    CK_RV rv = CKR_OK;
    std::string context;

    bool ok() const { return rv == CKR_OK; }
    // The card or its reader went away under the call (isCardGoneResult).
    bool cardGone() const { return isCardGoneResult(rv); }
    // "<context>: 0x%04x (%d)": the code in hexadecimal and as a signed 32-bit number.
    std::string text() const;
};

// A value read from the card, or why it could not be.
template <class T>
struct CardResult {
    T value{};
    CardStatus status;
    bool ok() const { return status.ok(); }
};

// A failed call's status; the code's CKR_ name goes to the trace.
CardStatus cardError(CK_RV code, const char* context);


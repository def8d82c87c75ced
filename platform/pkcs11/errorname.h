#pragma once

#include <p11-kit/pkcs11.h>

// The CKR_ name of a PKCS#11 result, or null for a code the standard does not name.
const char* pkcs11ErrorName(CK_RV code);

// Whether a result says the card (or its reader) went away under the call: a card pulled,
// or a session opened before it was pulled and put back. Such a call may work once the card
// is back and a new session is opened.
bool isCardGoneResult(CK_RV code);

#pragma once

#include "platform/signing/pinprompt.h"

#include <p11-kit/pkcs11.h>

namespace platform {

// How a login with the holder's PIN ended.
struct LoginResult {
    enum Kind {
        LoggedIn,        // this call logged in: the caller logs out when done
        AlreadyLoggedIn, // the token was logged in before (another session of the process)
        Cancelled,       // the holder gave up, in the PIN prompt or on the reader's keypad
        Locked,          // the PIN is locked; the holder was told
        Failed,          // the card said something else: `rv`
    };
    Kind kind = Failed;
    CK_RV rv = CKR_OK;
    bool ok() const { return kind == LoggedIn || kind == AlreadyLoggedIn; }
};

// Logs `user` in on `session` of `slot` through `api`: CKU_USER once per token, or
// CKU_CONTEXT_SPECIFIC for a key that asks for its PIN before each signature (always asked).
// The PIN comes from pinPrompt() as `request` describes it (label, tries left and limits are
// filled in from the token), asked again while it is wrong. The token's PIN flags are read
// again after every failed try: some modules set them only once a login failed, and answer a
// locked PIN with CKR_PIN_INCORRECT.
LoginResult logInWithPin(CK_FUNCTION_LIST_PTR api, CK_SLOT_ID slot, CK_SESSION_HANDLE session, PinRequest request,
                         CK_USER_TYPE user = CKU_USER);

} // namespace platform

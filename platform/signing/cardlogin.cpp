/*
 * Runs the PIN dialogue for one PKCS#11 session. Each round of the loop reads the token's flags,
 * fills the request from them, asks pinPrompt() and hands the answer to C_Login. A refused PIN
 * starts the next round; other answers end the call with a LoginResult. Reading the token afresh
 * each time keeps the tries shown in step with the last refusal.
 */
#include "platform/signing/cardlogin.h"

#include "diag/trace.h"
#include "platform/pkcs11/errorname.h"

#include <string>

namespace platform {

namespace {

std::string tokenLabel(const CK_TOKEN_INFO& info)
{
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // PKCS#11 pads the label with blanks and ends it with no zero byte, hence the fixed length. A
    // label of blanks alone becomes empty, as npos + 1 wraps to 0.
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

std::size_t pinLimit(CK_ULONG value)
{
    return value == CK_UNAVAILABLE_INFORMATION || value == CK_EFFECTIVELY_INFINITE ? 0 : static_cast<std::size_t>(value);
}

bool loggedInState(CK_STATE state)
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

} // namespace

LoginResult logInWithPin(CK_FUNCTION_LIST_PTR api, CK_SLOT_ID slot, CK_SESSION_HANDLE session, PinRequest request,
                         CK_USER_TYPE user)
{
    // A login for a single signature skips this check: its session is normally in a user state
    // already, which would end the call without asking.
    if (user == CKU_USER) {
        CK_SESSION_INFO sessionInfo{};
        if (const CK_RV rv = api->C_GetSessionInfo(session, &sessionInfo); rv != CKR_OK)
            return {LoginResult::Failed, rv};
        if (loggedInState(sessionInfo.state))
            return {LoginResult::AlreadyLoggedIn, CKR_OK};
    }

    for (bool retry = false;; retry = true) {
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = api->C_GetTokenInfo(slot, &info); rv != CKR_OK)
            return {LoginResult::Failed, rv};
        request.tokenLabel = tokenLabel(info);
        request.tries = (info.flags & CKF_USER_PIN_FINAL_TRY) ? PinTries::FinalTry
                        : (info.flags & CKF_USER_PIN_COUNT_LOW) ? PinTries::CountLow
                                                                : PinTries::Normal;
        request.retry = retry;
        request.protectedPath = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        request.minLength = pinLimit(info.ulMinPinLen);
        request.maxLength = pinLimit(info.ulMaxPinLen);
        if (info.flags & CKF_USER_PIN_LOCKED) {
            traceLog("The token's user PIN is locked");
            pinPrompt().showLocked(request);
            return {LoginResult::Locked, CKR_PIN_LOCKED};
        }

        CK_RV rv;
        {
            // The block ends the PIN buffer's life right after the login, before a message or a
            // new prompt.
            SecretBuffer pin;
            if (!pinPrompt().askPin(request, pin))
                return {LoginResult::Cancelled, CKR_OK};
            // With a protected path the PIN is typed on the reader, so C_Login gets none; askPin
            // still runs first and can cancel.
            rv = request.protectedPath
                     ? api->C_Login(session, user, nullptr, 0)
                     : api->C_Login(session, user, const_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                    static_cast<CK_ULONG>(pin.size()));
        }
        switch (rv) {
        case CKR_OK:
            return {LoginResult::LoggedIn, CKR_OK};
        case CKR_USER_ALREADY_LOGGED_IN:
            return {LoginResult::AlreadyLoggedIn, CKR_OK};
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LEN_RANGE:
            traceLog("The PIN was not accepted (%s)", pkcs11ErrorName(rv));
            // Continues the for loop, which sets retry for the next prompt.
            continue;
        case CKR_PIN_LOCKED:
            traceLog("The token's user PIN is locked");
            // The warning read before this try no longer applies to a locked PIN.
            request.tries = PinTries::Normal;
            pinPrompt().showLocked(request);
            return {LoginResult::Locked, rv};
        case CKR_FUNCTION_CANCELED:
            return {LoginResult::Cancelled, rv}; // cancelled on the reader's keypad
        default:
            return {LoginResult::Failed, rv};
        }
    }
}

} // namespace platform

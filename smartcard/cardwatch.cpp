/*
 * Finds out whether the tokens in the readers changed, by one of two ways chosen as it runs. A
 * check first polls the library for a slot event; at intervals, or when polling is of no use, it
 * restarts the library and compares the token list with the last one kept. The caller is expected
 * to call check() again after interval() milliseconds, which grows once events are given up.
 */
#include "smartcard/cardwatch.h"

#include "diag/trace.h"

// The list taken here is the baseline, so a card already present at the start does not count as a
// change.
CardWatch::CardWatch(CPkcs11Token& token) : token_(token), tokens_(token.presentTokens())
{
}

bool CardWatch::check()
{
    // Polling needs an initialised library, so after a failed restart the check goes straight to
    // the next attempt.
    if (slotEvents_ && started_) {
        const CK_RV rv = token_.pollSlotEvent();
        // An event counts as a change whatever it was, a removal included; the token list is not
        // compared.
        if (rv == CKR_OK) {
            traceLog("The PKCS#11 library reports a slot event");
            return true;
        }
        if (rv == CKR_NO_EVENT) {
            // With 1000 and 200 milliseconds the quotient is 5: four checks without an event
            // return here and the fifth goes on to the restart, which makes one restart a second.
            if (++checks_ % (kRestartInterval / kEventInterval) != 0)
                return false;
        } else {
            // Any other answer ends the polling for the life of this object, and the same check
            // carries on with a restart.
            slotEvents_ = false;
            traceLog("The PKCS#11 library reports no slot events (0x%04lx); checking for a card every second", rv);
        }
    }
    // A failed start is tried again at the next check, not taken as the end.
    if (const CK_RV rv = token_.restartLibrary(); rv != CKR_OK) {
        // The flag still holds the state before this attempt, so a run of failures is logged once,
        // at its first.
        if (started_)
            traceLog("The PKCS#11 library did not start again (0x%04lx); trying again", rv);
        started_ = false;
        return false;
    }
    if (!started_)
        traceLog("The PKCS#11 library started again");
    started_ = true;
    return tokensChanged();
}

bool CardWatch::tokensChanged()
{
    std::vector<std::string> now = token_.presentTokens();
    // The comparison includes the order, so the same tokens listed in another order count as a
    // change too.
    if (now == tokens_)
        return false;
    // The new list becomes the baseline, so this comparison reports one change once.
    tokens_ = std::move(now);
    return true;
}

#include "smartcard/cardwatch.h"

#include "diag/trace.h"

CardWatch::CardWatch(CPkcs11Token& token) : token_(token), tokens_(token.presentTokens())
{
}

bool CardWatch::check()
{
    if (slotEvents_) {
        const CK_RV rv = token_.pollSlotEvent();
        if (rv == CKR_OK) {
            traceLog("The PKCS#11 library reports a slot event");
            return true;
        }
        if (rv == CKR_NO_EVENT) {
            if (++checks_ % (kRestartInterval / kEventInterval) != 0)
                return false;
        } else {
            slotEvents_ = false;
            traceLog("The PKCS#11 library reports no slot events (0x%04lx); checking for a card every second", rv);
        }
    }
    token_.restartLibrary();
    return tokensChanged();
}

bool CardWatch::tokensChanged()
{
    std::vector<std::string> now = token_.presentTokens();
    if (now == tokens_)
        return false;
    tokens_ = std::move(now);
    return true;
}

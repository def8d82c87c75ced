#pragma once

#include "smartcard/pkcs11token.h"

#include <string>
#include <vector>

// Watches the readers for a card put in after start-up, through an initialised library. A
// check never blocks. A module that reports slot events is asked with CKF_DONT_BLOCK. Many
// modules only know the tokens present at C_Initialize, and some of them (SoftHSM2) answer
// CKR_NO_EVENT all the same: once a second the library is finalised and initialised again and
// the initialised tokens are compared with those seen before.
class CardWatch {
public:
    // Slot events are asked this often; the library is initialised again once a second.
    static constexpr int kEventInterval = 200;
    static constexpr int kRestartInterval = 1000;

    // Starts from the tokens `token` sees now.
    explicit CardWatch(CPkcs11Token& token);

    // Milliseconds until the next check.
    int interval() const { return slotEvents_ ? kEventInterval : kRestartInterval; }

    // Checks once; true when the tokens in the readers changed, so that the card is worth
    // reading again.
    bool check();

private:
    bool tokensChanged();

    CPkcs11Token& token_;
    bool slotEvents_ = true;
    bool started_ = true; // the library is initialised: the last restart worked
    int checks_ = 0;
    std::vector<std::string> tokens_;
};

#pragma once

#include "smartcard/pkcs11token.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Watches the readers for a card put in after start-up, through an initialised library. A
// check never blocks.
//
// Where the module reports slot events (OpenSC), a thread of the watch waits in a blocking
// C_WaitForSlotEvent and a check only reads what it saw. The library is initialised without
// locking, so the thread and the caller take turns with it and never call it at once:
//  - from the watch's start the library is the thread's;
//  - when the thread sees a token come, it ends and the check that finds it ended returns
//    true: the library is the caller's, which reads the card, until its next check;
//  - that next check (the card held no certificate) starts a new thread;
//  - the watch's end wakes a thread blocked in the module with C_Finalize, the one call that
//    may come while it waits: the library is then finalised. Without locking, a module
//    finalised while its wait still looks at the readers frees what that wait uses (OpenSC
//    does): the thread first takes what changed without blocking, and the wake waits until
//    the blocking call has had time to settle into its wait.
// Modules that report no slot events (SoftHSM2 answers the blocking call with
// CKR_FUNCTION_NOT_SUPPORTED) mostly know only the tokens present at C_Initialize: for them
// each check, once a second, finalises and initialises the library again and compares the
// tokens with those seen before.
class CardWatch {
public:
    // Milliseconds between checks: reading what the thread saw, or starting the library again.
    static constexpr int kEventInterval = 200;
    static constexpr int kRestartInterval = 1000;

    // Starts from the tokens `token` sees now; from here on the library is the watch's but
    // while a check that returned true is followed by no other.
    explicit CardWatch(CPkcs11Token& token);
    // Ends the thread, waking it with C_Finalize when it waits in the module.
    ~CardWatch();
    CardWatch(const CardWatch&) = delete;
    CardWatch& operator=(const CardWatch&) = delete;

    // Milliseconds until the next check.
    int interval() const { return slotEvents_ ? kEventInterval : kRestartInterval; }

    // Checks once; true when a token came into the readers that was not in them before, so
    // that the card is worth reading again. The library is then the caller's until it checks
    // again. A token taken out is noted, but not worth a reading.
    bool check();

private:
    enum class Watcher { Off, Waiting, Saw, NoEvents };

    void startWatcher();
    void watch();
    void endWatcher(Watcher state, CK_RV rv = CKR_OK);
    bool restartAndCompare();
    bool takeTokens(std::vector<std::string> now);

    CPkcs11Token& token_;
    bool slotEvents_ = true;
    bool started_ = true; // the library is initialised: the last restart worked
    // The tokens last seen; the thread's while it runs, the caller's otherwise.
    std::vector<std::string> tokens_;

    std::thread thread_;

    std::mutex lock_; // guards the five below
    std::condition_variable left_; // the thread left a blocking wait
    Watcher watcher_ = Watcher::Off;
    bool inWait_ = false; // the thread is in, or about to enter, a blocking wait
    std::chrono::steady_clock::time_point waitSince_;
    bool stop_ = false;
    CK_RV noEvents_ = CKR_OK; // the answer that showed no slot events
};

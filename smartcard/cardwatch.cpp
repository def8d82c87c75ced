#include "smartcard/cardwatch.h"

#include "diag/trace.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <system_error>

namespace {

// An answer sooner than this did not wait for anything.
constexpr auto kAtOnce = std::chrono::milliseconds(100);
// How long a blocking wait is given to settle into waiting before C_Finalize cuts it short.
constexpr auto kSettle = std::chrono::milliseconds(250);
// So many such answers in a row that bring no new token: the module's blocking wait does not
// block (an error each time, or CKR_OK for nothing), and asking on would spin. Well above
// OpenSC's one immediate CKR_OK for each slot that holds a card at C_Initialize.
constexpr int kIdleLimit = 16;

} // namespace

CardWatch::CardWatch(CPkcs11Token& token) : token_(token), tokens_(token.presentTokens())
{
    startWatcher();
}

CardWatch::~CardWatch()
{
    if (!thread_.joinable())
        return;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(lock_);
        stop_ = true;
        // Between its calls the thread sees stop_ and calls nothing more. A blocking wait only
        // C_Finalize ends, once it has settled; a thread that had not yet entered the module
        // then gets CKR_CRYPTOKI_NOT_INITIALIZED at once.
        left_.wait_until(lock, waitSince_ + kSettle, [this] { return !inWait_; });
        wake = inWait_;
    }
    if (wake)
        token_.finalize();
    thread_.join();
}

bool CardWatch::check()
{
    if (slotEvents_) {
        Watcher state = Watcher::Off;
        CK_RV answer = CKR_OK;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            state = watcher_;
            answer = noEvents_;
        }
        switch (state) {
        case Watcher::Waiting:
            return false;
        case Watcher::Off:
            // The card read after the last true found no certificate: the thread takes the
            // library back.
            startWatcher();
            return false;
        case Watcher::Saw:
            // The thread has left the library; it is the caller's until the next check.
            thread_.join();
            {
                const std::lock_guard<std::mutex> guard(lock_);
                watcher_ = Watcher::Off;
            }
            traceLog("The PKCS#11 library reports a slot event");
            return true;
        case Watcher::NoEvents:
            if (thread_.joinable())
                thread_.join();
            slotEvents_ = false;
            traceLog("The PKCS#11 library reports no slot events (0x%04lx); checking for a card every second",
                     answer);
            break;
        }
    }
    return restartAndCompare();
}

void CardWatch::startWatcher()
{
    {
        const std::lock_guard<std::mutex> guard(lock_);
        watcher_ = Watcher::Waiting;
        inWait_ = false;
        stop_ = false;
    }
    try {
        thread_ = std::thread(&CardWatch::watch, this);
    } catch (const std::system_error& error) {
        // No thread to wait with: the checks start the library again instead.
        traceLog("No thread to wait for slot events (%s)", error.what());
        endWatcher(Watcher::NoEvents, CKR_GENERAL_ERROR);
    }
}

void CardWatch::watch()
{
    pthread_setname_np(pthread_self(), "card watch");
    int idle = 0; // answers in a row that came at once and brought no new token
    bool drained = false; // the last look without blocking found no change
    for (;;) {
        // What changed is taken without blocking (a module looks at the readers then, and may
        // connect a card), so that the blocking call has nothing to do but wait.
        const bool blocking = drained;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                return;
            inWait_ = blocking;
            waitSince_ = std::chrono::steady_clock::now();
        }
        const auto asked = std::chrono::steady_clock::now();
        const CK_RV rv = token_.waitForSlotEvent(blocking ? 0 : CKF_DONT_BLOCK);
        const bool atOnce = std::chrono::steady_clock::now() - asked < kAtOnce;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            inWait_ = false;
            left_.notify_all();
            // Woken by the watch's end: the library may be finalised.
            if (stop_)
                return;
        }
        if (!blocking && rv == CKR_NO_EVENT) {
            drained = true;
            continue;
        }
        drained = false;
        if (rv == CKR_FUNCTION_NOT_SUPPORTED)
            return endWatcher(Watcher::NoEvents, rv);
        if (rv == CKR_OK) {
            // A slot that already held its card is reported too, after each C_Initialize:
            // only a token not seen before is news.
            std::vector<std::string> now = token_.presentTokens();
            if (now != tokens_) {
                idle = 0;
                if (takeTokens(std::move(now)))
                    return endWatcher(Watcher::Saw);
                continue;
            }
        }
        if (!atOnce)
            idle = 0;
        else if (++idle >= kIdleLimit)
            return endWatcher(Watcher::NoEvents, rv);
    }
}

void CardWatch::endWatcher(Watcher state, CK_RV rv)
{
    const std::lock_guard<std::mutex> guard(lock_);
    watcher_ = state;
    noEvents_ = rv;
}

bool CardWatch::restartAndCompare()
{
    // A failed start is tried again at the next check, not taken as the end.
    if (const CK_RV rv = token_.restartLibrary(); rv != CKR_OK) {
        if (started_)
            traceLog("The PKCS#11 library did not start again (0x%04lx); trying again", rv);
        started_ = false;
        return false;
    }
    if (!started_)
        traceLog("The PKCS#11 library started again");
    started_ = true;
    return takeTokens(token_.presentTokens());
}

bool CardWatch::takeTokens(std::vector<std::string> now)
{
    const bool cameIn = std::any_of(now.begin(), now.end(), [this](const std::string& token) {
        return std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end();
    });
    tokens_ = std::move(now);
    return cameIn;
}

// The card watch of the waiting window, in-process, on the virtual card behind the injecting
// module (card=PATH: the card is in while the file exists), through the exported forwarders
// as the program goes. A card put in is seen by the watch's thread waiting in
// C_WaitForSlotEvent; a module without slot events is started again at every check; the
// watch's end wakes its thread. And the forwarders' C_Finalize keeps the module loaded while
// a woken call is still in it. Last, the same on OpenSC through pcscd (the emulated card stack).
#include "smartcard/cardwatch.h"
#include "smartcard/pkcs11loader.h"
#include "smartcard/pkcs11token.h"
#include "support/cardstack.h"
#include "support/test_util.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Whether `condition` holds within 10 s, asked every 5 ms.
bool eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether a thread of this process is the watch's (named "card watch").
bool watcherThreadRuns()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "card watch")
            return true;
    }
    return false;
}

std::string hexCode(CK_RV rv)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04lx", rv);
    return text;
}

class WatchTest : public testutil::PrivateCardTest {
protected:
    void SetUp() override
    {
        PrivateCardTest::SetUp();
        if (HasFatalFailure())
            return;
        card->useInjectingModule("");
    }

    void TearDown() override
    {
        if (started)
            token.finalize();
        PrivateCardTest::TearDown();
    }

    // What the injecting module does; only while no thread of a watch is in it.
    void inject(const std::string& what) { card->setEnv("KESTROVA_INJECT", what); }

    fs::path file(const char* name) const { return card->dir() / name; }

    void start()
    {
        token.reset();
        token.initCryptoki();
        started = true;
    }

    static void putIn(const fs::path& cardIn) { std::ofstream(cardIn) << "in"; }

    // How often the module was asked for a slot event, as the calls= file tells. The thread
    // asks without blocking until nothing changed, then waits: a thread that waits for the
    // first time has asked twice.
    int waits() const
    {
        std::ifstream log(calls);
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count += line == "C_WaitForSlotEvent";
        return count;
    }

    int callsOf(const std::string& function) const
    {
        std::ifstream log(calls);
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count += line == function;
        return count;
    }

    ::testing::AssertionResult traceFollows(const std::vector<std::string>& patterns) const
    {
        return testutil::messagesFollow(card->traceMessages(), patterns);
    }

    bool traced(const std::string& text) const
    {
        const std::vector<std::string> messages = card->traceMessages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    CPkcs11Token token;
    bool started = false;
    fs::path calls;
};

TEST_F(WatchTest, ACardPutInIsSeenByTheWaitingThreadWithoutStartingTheLibraryAgain)
{
    const fs::path cardIn = file("card-in");
    calls = file("calls");
    inject("card=" + cardIn.string() + ";calls=" + calls.string());
    start();
    ASSERT_TRUE(token.presentTokens().empty());
    {
        CardWatch watch(token);
        ASSERT_TRUE(eventually([&] { return waits() == 2; }));
        EXPECT_TRUE(watcherThreadRuns());
        EXPECT_FALSE(watch.check()) << "no card yet";
        EXPECT_EQ(watch.interval(), CardWatch::kEventInterval);

        putIn(cardIn);
        EXPECT_TRUE(eventually([&] { return watch.check(); }));
        EXPECT_FALSE(watcherThreadRuns()) << "the thread hands the library over";
        EXPECT_EQ(watch.interval(), CardWatch::kEventInterval);
        const std::vector<std::string> tokens = token.presentTokens();
        ASSERT_EQ(tokens.size(), 2u);
        EXPECT_NE(tokens[0].find(" KESTROVA CARD "), std::string::npos) << tokens[0];
    }
    // Gone while the library was the caller's: not finalised.
    EXPECT_EQ(token.presentTokens().size(), 2u);
    EXPECT_EQ(callsOf("C_Initialize"), 1);
    EXPECT_EQ(callsOf("C_Finalize"), 0);
    EXPECT_TRUE(traceFollows({"The PKCS#11 library reports a slot event"}));
    for (const std::string& message : card->traceMessages())
        EXPECT_EQ(message.find("no slot events"), std::string::npos) << message;
}

// A card already in when the watch starts, and again after each C_Initialize, is reported at
// once by the module (as OpenSC does): not news. Taken out, it is noted; put in again, seen.
// After the hand-over the caller reads the card (it starts the library again) and the next
// check gives the library back to a new thread.
TEST_F(WatchTest, TakenOutAndPutInAgainAcrossAHandOver)
{
    const fs::path cardIn = file("card-in");
    calls = file("calls");
    putIn(cardIn);
    inject("card=" + cardIn.string() + ";calls=" + calls.string());
    start();
    ASSERT_EQ(token.presentTokens().size(), 2u);
    CardWatch watch(token);

    // The first ask told of the card that was in; the thread asks again and waits.
    ASSERT_TRUE(eventually([&] { return waits() == 3; }));
    EXPECT_FALSE(watch.check()) << "a card that was in is no news";
    fs::remove(cardIn);
    ASSERT_TRUE(eventually([&] { return waits() == 5; }));
    EXPECT_FALSE(watch.check()) << "a card taken out is nothing to read";
    putIn(cardIn);
    ASSERT_TRUE(eventually([&] { return watch.check(); }));
    EXPECT_EQ(waits(), 5);

    // The caller's card read.
    token.finalize();
    token.initCryptoki();
    ASSERT_EQ(token.presentTokens().size(), 2u);

    EXPECT_FALSE(watch.check()) << "the check that follows only starts the thread again";
    ASSERT_TRUE(eventually([&] { return waits() == 8; }));
    EXPECT_TRUE(watcherThreadRuns());
    EXPECT_FALSE(watch.check()) << "the card reported after C_Initialize was read already";
    fs::remove(cardIn);
    ASSERT_TRUE(eventually([&] { return waits() == 10; }));
    EXPECT_FALSE(watch.check());
    putIn(cardIn);
    EXPECT_TRUE(eventually([&] { return watch.check(); }));
    EXPECT_EQ(callsOf("C_Initialize"), 2) << "only the caller's reading started the library again";
}

// A module whose blocking wait is not supported, or answers at once every time without an
// event, gets the checks that start the library again, once a second.
class WatchWithoutEvents : public WatchTest, public ::testing::WithParamInterface<CK_RV> {};

TEST_P(WatchWithoutEvents, FallsBackToStartingTheLibraryAgain)
{
    const fs::path cardIn = file("card-in");
    inject("card=" + cardIn.string() + ";fail=C_WaitForSlotEvent:" + hexCode(GetParam()));
    start();
    CardWatch watch(token);
    ASSERT_TRUE(eventually([&] {
        EXPECT_FALSE(watch.check());
        return watch.interval() == CardWatch::kRestartInterval;
    }));
    EXPECT_FALSE(watcherThreadRuns());
    EXPECT_TRUE(traced("The PKCS#11 library reports no slot events (" + hexCode(GetParam()) +
                       "); checking for a card every second"));
    EXPECT_FALSE(watch.check());
    putIn(cardIn);
    EXPECT_TRUE(watch.check()) << "the library started again knows the card";
    EXPECT_EQ(token.presentTokens().size(), 2u);
    EXPECT_FALSE(watch.check()) << "nothing new";
}

INSTANTIATE_TEST_SUITE_P(Answers, WatchWithoutEvents,
                         ::testing::Values(CKR_FUNCTION_NOT_SUPPORTED, CKR_NO_EVENT, CKR_DEVICE_ERROR),
                         [](const auto& info) { return hexCode(info.param).substr(2); });

// A library that refuses to start for a moment while the card is awaited (a reader or its
// service in the middle of a change) is started again at the next check, not taken as the end.
TEST_F(WatchTest, OutlastsALibraryThatFailsToStartAgain)
{
    const fs::path cardIn = file("card-in");
    const std::string waiting = "card=" + cardIn.string() + ";fail=C_WaitForSlotEvent:0x54";
    inject(waiting);
    start();
    CardWatch watch(token);
    ASSERT_TRUE(eventually([&] {
        EXPECT_FALSE(watch.check());
        return watch.interval() == CardWatch::kRestartInterval;
    }));
    inject(waiting + ";fail=C_Initialize:0x5");
    EXPECT_FALSE(watch.check());
    EXPECT_FALSE(watch.check());
    inject(waiting);
    putIn(cardIn);
    EXPECT_TRUE(watch.check());
    EXPECT_EQ(token.presentTokens().size(), 2u);
    EXPECT_TRUE(traceFollows({"The PKCS#11 library did not start again \\(0x0005\\); trying again",
                              "The PKCS#11 library started again"}));
}

// The holder gives up while the thread waits in the module: the watch wakes it with C_Finalize
// and ends it; the library is then finalised.
TEST_F(WatchTest, GoingWhileTheThreadWaitsEndsTheThread)
{
    const fs::path cardIn = file("card-in");
    calls = file("calls");
    inject("card=" + cardIn.string() + ";calls=" + calls.string());
    start();
    auto watch = std::make_unique<CardWatch>(token);
    ASSERT_TRUE(eventually([&] { return waits() == 2; }));
    ASSERT_TRUE(watcherThreadRuns());
    EXPECT_FALSE(watch->check());

    std::atomic<bool> gone = false;
    std::thread ending([&] {
        watch.reset();
        gone = true;
    });
    if (!eventually([&] { return gone.load(); })) {
        std::fprintf(stderr, "The watch did not end within 10 s while its thread waited\n");
        std::abort(); // its thread holds the library: no later test could run
    }
    ending.join();
    started = false;
    EXPECT_FALSE(watcherThreadRuns());
    EXPECT_FALSE(isPKCS11Initialized());
    EXPECT_EQ(callsOf("C_Finalize"), 1);
    EXPECT_TRUE(traceFollows({"Finalizing PKCS#11 library with C_Finalize..."}));
}

// C_Finalize through the forwarders while another thread waits in the module's
// C_WaitForSlotEvent: the module's C_Finalize wakes the wait, and the module stays loaded
// until that thread has left it.
TEST_F(WatchTest, FinalizeUnloadsTheModuleOnlyOnceAWokenWaitHasLeftIt)
{
    const fs::path cardIn = file("card-in"), in = file("in"), woken = file("woken"), go = file("go");
    inject("card=" + cardIn.string() + ";reached=C_WaitForSlotEvent:*:" + in.string() +
           ";done=C_WaitForSlotEvent:*:" + woken.string() + ";leave=C_WaitForSlotEvent:*:" + go.string());
    start();
    CK_RV waited = CKR_OK;
    std::atomic<bool> waitReturned = false, finalised = false;
    std::thread waiter([&] {
        waited = token.waitForSlotEvent(0);
        waitReturned = true;
    });
    EXPECT_TRUE(eventually([&] { return fs::exists(in); }));
    std::thread finaliser([&] {
        token.finalize();
        finalised = true;
    });
    // Woken, the waiter is on its way out of the module, held there.
    EXPECT_TRUE(eventually([&] { return fs::exists(woken); }));
    void* loaded = dlopen(KESTROVA_INJECT_P11, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr) << "the module was unloaded under the waiting thread";
    if (loaded)
        dlclose(loaded);
    EXPECT_FALSE(finalised.load()) << "C_Finalize returned while a call was in the module";
    EXPECT_FALSE(waitReturned.load());

    putIn(go);
    waiter.join();
    finaliser.join();
    started = false;
    EXPECT_EQ(waited, static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_FALSE(isPKCS11Initialized());
    void* unloaded = dlopen(KESTROVA_INJECT_P11, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(unloaded, nullptr) << "the module stayed loaded once the call had left it";
    if (unloaded)
        dlclose(unloaded);

    // The library starts again as before.
    inject("card=" + cardIn.string());
    start();
    EXPECT_TRUE(token.presentTokens().empty());
}

// OpenSC through pcscd, both readers empty: a card put in is seen through slot events, with
// no fallback; after the caller's reading the thread waits again, a card that stayed in is no
// news, another card put in is seen; the watch's end ends the thread, woken in OpenSC where
// it waits.
TEST(WatchOnOpenSc, CardsPutInAreSeenThroughSlotEventsAndTheWatchEndsItsThread)
{
    testutil::CardStack stack;
    ASSERT_TRUE(stack.ready()) << stack.error();
    testutil::PrivateCard card(stack);
    ASSERT_TRUE(card.ready()) << card.error();
    std::string error;
    ASSERT_TRUE(stack.pull(0, &error)) << error;
    ASSERT_TRUE(stack.pull(1, &error)) << error;
    CPkcs11Token token;
    token.reset();
    token.initCryptoki();
    ASSERT_TRUE(token.presentTokens().empty());
    {
        auto watch = std::make_unique<CardWatch>(token);
        EXPECT_FALSE(watch->check());
        ASSERT_TRUE(stack.insert(0, &error)) << error;
        EXPECT_TRUE(eventually([&] { return watch->check(); }));
        EXPECT_EQ(token.presentTokens().size(), 1u);

        // The caller's reading, then the thread again.
        token.finalize();
        token.initCryptoki();
        EXPECT_FALSE(watch->check());
        EXPECT_TRUE(eventually([&] { return watcherThreadRuns(); }));
        ASSERT_TRUE(stack.insert(1, &error)) << error;
        EXPECT_TRUE(eventually([&] { return watch->check(); }));
        EXPECT_EQ(token.presentTokens().size(), 2u);
        EXPECT_EQ(watch->interval(), CardWatch::kEventInterval);

        // Waiting again, now for nothing; the holder gives up. OpenSC stays mapped to the end,
        // so that the leak check sees what it keeps of a wait cut short by C_Finalize as its
        // own (tests/lsan.supp).
        EXPECT_NE(dlopen(stack.module().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_FALSE(watch->check());
        EXPECT_TRUE(eventually([&] { return watcherThreadRuns(); }));
        std::atomic<bool> gone = false;
        std::thread ending([&] {
            watch.reset();
            gone = true;
        });
        if (!eventually([&] { return gone.load(); })) {
            std::fprintf(stderr, "The watch did not end within 10 s while its thread waited in OpenSC\n");
            std::abort();
        }
        ending.join();
    }
    // The library is finalised when the thread had to be woken, not when it was between calls.
    EXPECT_FALSE(watcherThreadRuns());
    const std::vector<std::string> messages = card.traceMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "The PKCS#11 library reports a slot event"), 2);
    for (const std::string& message : messages)
        EXPECT_EQ(message.find("no slot events"), std::string::npos) << message;
}

} // namespace

// Waiting for slot events on a thread of its own, in-process, on the virtual card behind the
// injecting module (card=PATH: the card is in while the file exists), through the exported
// forwarders as the program goes: the forwarders' C_Finalize keeps the module loaded while a
// woken call is still in it.
#include "smartcard/pkcs11loader.h"
#include "smartcard/pkcs11token.h"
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

    // How often the module was asked to wait for a slot event, as the calls= file tells.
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

} // namespace

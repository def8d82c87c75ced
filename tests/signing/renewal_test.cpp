// The first half of the renewal ("&Obnovi") where it ends before the service is called: a
// cancel at the confirmation and the fatal ends. The main dialog on the virtual card,
// offscreen, with its message boxes and the PIN prompts answered from the GUI thread; the
// test CA answers the check of the connection that comes before the PIN. Runs that go on to
// the service are in tests/e2e.
#include "e2e/e2e_fixture.h"
#include "support/signingtest.h"
#include "support/maindialog.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include "app/renewal/base64.h"
#include "app/renewal/carddata.h"
#include "app/kestrovadlg.h"
#include "platform/signing/pindialog.h"
#include "platform/signing/signing.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gmock/gmock.h>

#include <functional>
#include <regex>

using namespace platform;
using namespace signingtest;

namespace {

using testutil::answerConfirmation;
using testutil::answerNext;
using testutil::pressRenew;
using testutil::withMainDialog;

// Runs that end before the check of the connection: the card alone, no service set up.
using RenewalOnTheCardTest = testutil::PrivateCardTest;

void expectReady(CKestrovaDlg& dlg)
{
    EXPECT_TRUE(dlg.item(IDOK)->isEnabled());
    EXPECT_FALSE(dlg.item(1034)->isEnabled());
    EXPECT_FALSE(dlg.itemAs<QLineEdit>(1002)->isReadOnly());
    EXPECT_EQ(dlg.itemText(1023), "");
}

TEST_F(RenewalOnTheCardTest, CancelAtTheConfirmationReturnsAtOnce)
{
    card->registerProvider("Personal CSP");
    ScriptedPrompt prompt; // any PIN prompt fails the test
    withMainDialog([&](CKestrovaDlg& dlg) {
        answerConfirmation(QMessageBox::Cancel);
        pressRenew(dlg);
        expectReady(dlg);
    });
    const std::vector<std::string> run = lastRun(card->traceMessages());
    EXPECT_EQ(run, (std::vector<std::string>{"Let's do some renewal business...", "Operation cancelled by user"}));
}

TEST_F(RenewalOnTheCardTest, NoProviderEndsTheProgramAfterTryingAllThree)
{
    testutil::SeenBox box;
    int exitCode = -1;
    withMainDialog([&](CKestrovaDlg& dlg) {
        answerConfirmation(QMessageBox::Ok, [&] { testutil::recordNextBox(box, "the fatal report"); });
        pressRenew(dlg);
        exitCode = dlg.exitCode();
        EXPECT_TRUE(dlg.isEnded());
    });
    EXPECT_EQ(exitCode, 1);
    const std::vector<std::string> run = card->traceMessages();

    EXPECT_EQ(box.caption, "Error");
    const auto start = std::find(run.begin(), run.end(), "Let's do some renewal business...");
    ASSERT_NE(start, run.end());
    std::vector<std::string> tail(start, run.end());
    ASSERT_EQ(tail.size(), 9u);
    EXPECT_TRUE(std::regex_match(tail[1], std::regex("Opening key container SoftHSM slot ID 0x[0-9a-f]+ +\\.\\.\\.")))
        << tail[1];
    tail.erase(tail.begin() + 1);
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Let's do some renewal business...",
                        "Loading provider Personal CSP...",
                        "Provider not loaded",
                        "Loading provider SmartTrust Cryptographic Service Provider...",
                        "Provider not loaded",
                        "Loading provider iD2 Cryptographic Service Provider...",
                        "Provider not loaded",
                        "Unexpected system error:\nCryptographic service provider could not be loaded\n\nPlease "
                        "contact your software manufacturer",
                    }));
}

// ---- fatal ends of the first half ----

// With the service's client credentials and the test CA, so that a run gets past the check of
// the connection to the PIN.
class RenewalFatalTest : public e2e::RenewalTest {
protected:
    void SetUp() override
    {
        e2e::RenewalTest::SetUp();
        if (HasFatalFailure())
            return;
        startCa();
    }

    // The run's trace from "Let's do some renewal business..." on.
    static std::vector<std::string> runIn(const e2e::Evidence& end)
    {
        const std::vector<std::string> run = lastRun(testutil::traceMessages(end.trace));
        EXPECT_FALSE(run.empty());
        return run;
    }

    static std::string report(const std::string& detail)
    {
        return "Unexpected system error:\n" + detail + "\n\nPlease contact your software manufacturer";
    }

    // The last messages of a run.
    static std::vector<std::string> tail(const std::vector<std::string>& run, std::size_t count)
    {
        return std::vector<std::string>(run.end() - std::min(count, run.size()), run.end());
    }
};

TEST_F(RenewalFatalTest, OneCertificateEndsTheProgramBeforeAnyProvider)
{
    card->removeCertificate(card->certificate("nrep"));
    const e2e::Evidence end = runToTheEnd({}, 0, [](CKestrovaDlg& dlg) {
        ASSERT_EQ(dlg.m_card.certificates.size(), 1u);
        ASSERT_GT(dlg.m_card.slotDescriptions.size(), 1u);
    });
    EXPECT_EQ(end.caption, "Error");
    EXPECT_EQ(end.text, report("Internal inconsistency. Certificate count: 1"));
    EXPECT_EQ(runIn(end), (std::vector<std::string>{"Let's do some renewal business...",
                                                 report("Internal inconsistency. Certificate count: 1")}));
}

// The card fails while the provider measures the request: the card's own result is traced,
// then the report carries the provider's last error.
TEST_F(RenewalFatalTest, FailingLengthQueryEndsTheProgramWithTheCardsResultTraced)
{
    card->useInjectingModule("");
    const e2e::Evidence end =
        runToTheEnd({}, 0, [this](CKestrovaDlg&) { card->setEnv("KESTROVA_INJECT", "fail=C_FindObjectsInit:0x6"); });
    const std::string detail = "CryptSignAndEncodeCertificate(): " + std::to_string(static_cast<int>(NTE_FAIL));
    EXPECT_EQ(end.caption, "Error");
    EXPECT_EQ(end.text, report(detail));
    EXPECT_EQ(tail(runIn(end), 4),
              (std::vector<std::string>{
                  "pcDScert not NULL",
                  "Retrieving digital signature certificate request length with CryptSignAndEncodeCertificate...",
                  "PKCS#11 error: CKR_FUNCTION_FAILED", report(detail)}));
}

// A locked PIN: the provider's prompt says so, the run ends with nothing sent and the program
// goes on. Also when the module shows the lock only once a login failed, and answers the
// right PIN with CKR_PIN_INCORRECT.
TEST_F(RenewalFatalTest, LockedPinIsShownAndTheRunEndsWithNothingSent)
{
    const struct {
        const char* name;
        const char* injection;
        std::size_t pinsAsked;
    } cases[] = {
        {"flag shown at once", "tokenflags=0x40000", 0}, // CKF_USER_PIN_LOCKED
        {"flag after a failed login", "fail=C_Login:0xa0;tokenflags=0x40000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card->useInjectingModule("");
        // As such a module does: the lock shows once a login was tried.
        class LockingPrompt : public ScriptedPrompt {
        public:
            std::function<void()> onAsk;
            bool askPin(const PinRequest& request, SecretBuffer& pin) override
            {
                onAsk();
                return ScriptedPrompt::askPin(request, pin);
            }
        } prompt;
        prompt.onAsk = [&] { card->setEnv("KESTROVA_INJECT", c.injection); };
        prompt.answers = {"1234", "1234"};
        e2e::ScriptedRenewalUi ui;
        RenewalEnd end;
        withMainDialog([&](CKestrovaDlg& dlg) {
            card->setEnv("KESTROVA_INJECT", c.pinsAsked ? "" : c.injection);
            end = runRenewal(ui, dlg.m_token, dlg.m_card, dlg.m_email);
        });
        EXPECT_EQ(end.kind, RenewalEnd::PinLocked);
        EXPECT_EQ(prompt.asked.size(), c.pinsAsked);
        ASSERT_EQ(prompt.lockedShown.size(), 1u);
        EXPECT_EQ(prompt.lockedShown[0].key, PinKey::DigitalSignature);
        EXPECT_TRUE(ca.logged(1, "http").empty()) << "a request went to the CA";
        const std::vector<std::string> run = lastRun(card->traceMessages());
        EXPECT_TRUE(has(run, "The card's PIN is locked"));
        EXPECT_FALSE(has(run, "Unexpected system error:[\\s\\S]*"));
        card->finalizeLibrary();
    }
}

} // namespace

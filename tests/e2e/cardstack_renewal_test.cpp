// Renewals on the card as holders have it: OpenSC's module through a private pcscd with the
// project's emulated PKCS#15 cards (tools/cardstack). Such a card keeps one certificate per
// key, asks for a login before a write, forgets the login when it is pulled, and tells a locked
// PIN only once a login failed.
#include "e2e_fixture.h"

#include "app/dialogrenewalui.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/renewaltexts.h"
#include "certificates/certificate.h"
#include "smartcard/pkcs11loader.h"
#include "diag/trace.h"
#include "platform/signing/pindialog.h"
#include "support/cardstack.h"
#include "support/tracelog.h"
#include "ui/cardwaitdlg.h"
#include "ui/renewalenddlg.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testutil::CardLayout;
using testutil::CardStack;

namespace {

// The card's certificate objects by token, as pkcs11-tool reads them through OpenSC: for each
// token (slot index) the IDs of its certificate objects.
std::map<int, std::multiset<std::string>> certificateIdsByToken(const CardStack& stack, int tokens)
{
    std::map<int, std::multiset<std::string>> ids;
    for (int index = 0; index < tokens; ++index) {
        const testutil::ProgramRun listing =
            stack.run(QStringLiteral("pkcs11-tool"),
                      {QStringLiteral("--module"), QString::fromStdString(stack.module()), QStringLiteral("--slot-index"),
                       QString::number(index), QStringLiteral("--list-objects"), QStringLiteral("--type"),
                       QStringLiteral("cert")});
        EXPECT_TRUE(listing.succeeded()) << listing.report() << listing.out;
        std::istringstream in(listing.out);
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_search(line, match, std::regex(R"(^\s*ID:\s*([0-9a-f]+))")))
                ids[index].insert(match[1]);
        }
    }
    return ids;
}

class StackRenewalTest : public RenewalTest {
protected:
    virtual CardLayout layout() const { return CardLayout::TwoCards; }

    std::unique_ptr<testutil::PrivateCard> makeCard() override
    {
        stack = std::make_unique<CardStack>(layout());
        if (!stack->ready()) {
            ADD_FAILURE() << "the card stack did not start: " << stack->error();
            return nullptr;
        }
        // OpenSC stays mapped to the end, so that the leak check sees what it keeps as its own
        // (tests/lsan.supp), not as an unloaded module's.
        static void* const keptMapped = dlopen(stack->module().c_str(), pkcs11ModuleOpenFlags());
        EXPECT_NE(keptMapped, nullptr) << dlerror();
        return std::make_unique<testutil::PrivateCard>(*stack);
    }

    void TearDown() override
    {
        RenewalTest::TearDown();
        std::string error;
        EXPECT_TRUE(!stack || stack->stop(&error)) << error;
    }

    // Pulls or puts back the card of `reader`; the module then sees it gone or back.
    void pull(std::size_t reader)
    {
        std::string error;
        ASSERT_TRUE(stack->pull(reader, &error)) << error;
    }
    void insert(std::size_t reader)
    {
        std::string error;
        ASSERT_TRUE(stack->insert(reader, &error)) << error;
    }

    // A new start on the card: the holder's certificate and the current ones as the main
    // dialog reads them.
    struct Start {
        std::string serial, issuer;
        std::vector<std::string> currentSerials;
    };
    Start newStart()
    {
        card->finalizeLibrary();
        Start start;
        testutil::withMainDialog([&](CKestrovaDlg& dlg) {
            start.serial = dlg.m_oldSerial;
            start.issuer = dlg.m_oldIssuer;
            for (const auto& certificate : currentCertificates(dlg.m_card.certificates))
                start.currentSerials.push_back(CCertificate(certificate).serialNumberHex());
        });
        card->finalizeLibrary();
        return start;
    }

    // The certificate with `keyUsage` (0x80 digital signature, 0x40 non-repudiation) saved since
    // the saved files were `before`: the one the CA issued in between.
    platform::CertContextPtr issuedSince(const std::vector<std::string>& before, unsigned char keyUsage) const
    {
        for (const SavedCertificate& saved : savedCertificates()) {
            const std::string name = fs::path(saved.path).filename().string();
            if ((saved.certificate->keyUsageByte() & keyUsage) && std::find(before.begin(), before.end(), name) == before.end())
                return saved.certificate;
        }
        return nullptr;
    }

    std::unique_ptr<CardStack> stack;
};

// Twice, each followed by a new start and a read-back by other programs: each token holds the
// renewed certificate under its key's ID, alone (the card keeps one per key), and the next
// start shows it as current. The old ones are kept on this computer and listed as older.
TEST_F(StackRenewalTest, TwoRenewalsInARowLeaveTheRenewedCertificatesUnderTheirKeys)
{
    servicetest::TestCa::Settings settings;
    settings.holderCas.push_back(pki->file("ca.pem")); // the second renewal renews what it issued
    ASSERT_NO_FATAL_FAILURE(startCa(settings));
    const std::vector<CardObject> original = cardObjects();
    ASSERT_EQ(original.size(), 2u);
    const auto idsBefore = certificateIdsByToken(*stack, 2);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("renewal " + std::to_string(round));
        card->finalizeLibrary();
        const std::vector<std::string> savedBefore = savedFiles();
        ScriptedRenewalUi ui;
        ASSERT_EQ(runWorkflow(ui).kind, RenewalEnd::Renewed) << (ui.shown.empty() ? "" : ui.shown.back().text);
        const platform::CertContextPtr signature = issuedSince(savedBefore, 0x80);
        const platform::CertContextPtr nonRepudiation = issuedSince(savedBefore, 0x40);
        ASSERT_TRUE(signature && nonRepudiation);

        const std::vector<CardObject> after = cardObjects();
        ASSERT_EQ(after.size(), 2u);
        for (const CardObject& object : after) {
            const platform::CertContextPtr certificate = certificateOf(object);
            ASSERT_TRUE(certificate);
            const bool isSignature = certificate->keyUsageByte() & 0x80;
            EXPECT_EQ(certificate->encoded(), (isSignature ? signature : nonRepudiation)->encoded());
            const auto old = std::find_if(original.begin(), original.end(), [&](const CardObject& o) {
                return o.slot == object.slot;
            });
            ASSERT_NE(old, original.end());
            EXPECT_EQ(object.id, old->id) << "the renewed certificate lies under its key's ID";
            EXPECT_EQ(object.serial, bytesToHex(certificate->serialNumberDer().data(),
                                                unsigned(certificate->serialNumberDer().size())));
        }
        EXPECT_EQ(certificateIdsByToken(*stack, 2), idsBefore);
        expectEachCertificateBesideItsKey();

        const Start next = newStart();
        EXPECT_EQ(next.serial, CCertificate(signature).serialNumberHex());
        EXPECT_EQ(next.issuer, "Kestrova Test CA");
        EXPECT_THAT(next.currentSerials, testing::UnorderedElementsAre(CCertificate(signature).serialNumberHex(),
                                                                       CCertificate(nonRepudiation).serialNumberHex()));
        EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(),
                                             {"The card refused a second certificate beside key ID [0-9a-f]+; the old one "
                                              "is replaced",
                                              "Certificate replaced on the card"}));
    }
    // Each old certificate was kept before it left the card; nothing is offered.
    EXPECT_EQ(fileNamesIn(data / "kestrova/replaced").size(), 4u);
    card->finalizeLibrary();
    ScriptedRenewalUi offer;
    EXPECT_EQ(runOffer(offer).kind, RenewalEnd::Cancelled);
    EXPECT_TRUE(offer.shown.empty());
}

class OneTokenRenewalTest : public StackRenewalTest {
protected:
    CardLayout layout() const override { return CardLayout::OneCard; }
};

// Both keys on one token under one PIN: the PIN is asked once, both certificates are renewed
// in place, and the next start shows them.
TEST_F(OneTokenRenewalTest, BothKeysOfOneTokenAreRenewedWithOnePin)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    ScriptedRenewalUi ui;
    ASSERT_EQ(runWorkflow(ui, 1).kind, RenewalEnd::Renewed) << (ui.shown.empty() ? "" : ui.shown.back().text);
    const platform::CertContextPtr signature = issuedSince({}, 0x80), nonRepudiation = issuedSince({}, 0x40);
    ASSERT_TRUE(signature && nonRepudiation);
    const std::vector<CardObject> after = cardObjects();
    ASSERT_EQ(after.size(), 2u);
    std::set<std::string> serials;
    for (const CardObject& object : after) {
        EXPECT_EQ(object.slot, 0);
        serials.insert(CCertificate(certificateOf(object)).serialNumberHex());
    }
    EXPECT_EQ(serials, (std::set<std::string>{CCertificate(signature).serialNumberHex(),
                                              CCertificate(nonRepudiation).serialNumberHex()}));
    expectEachCertificateBesideItsKey();
    EXPECT_EQ(newStart().serial, CCertificate(signature).serialNumberHex());
}

// ---- the card taken out ----

enum class PullAt { BeforeThePins, BetweenTheSignatures, DuringTheCall, BeforeTheWrites };

struct Pulled {
    const char* name;
    PullAt at;
    std::size_t reader;  // the card taken out
    bool sent;           // the CA issued
    std::size_t written; // certificates on the card when the run ends
};

class PulledCardTest : public StackRenewalTest, public ::testing::WithParamInterface<Pulled> {};

// Whenever the card goes, the holder is told in Bosnian what happened and what is kept, the run
// ends as CardRemoved (the program then waits for the card) and nothing issued is lost: with
// the card back, the offer writes what is missing.
TEST_P(PulledCardTest, TellsTheHolderAndLosesNothing)
{
    const Pulled& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startCa());
    const std::vector<CardObject> before = cardObjects();
    ScriptedRenewalUi ui;
    ui.onStep = [&](const std::string& step) {
        if ((c.at == PullAt::DuringTheCall && step == kStepContactingCa)
            || (c.at == PullAt::BeforeTheWrites && step == kStepWritingCard))
            pull(c.reader);
    };
    RenewalEnd end;
    testutil::withMainDialog([&](CKestrovaDlg& dlg) {
        switch (c.at) {
        case PullAt::BeforeThePins:
            pull(c.reader);
            guardPinDialogs(0);
            break;
        case PullAt::BetweenTheSignatures:
            testutil::answerNext<platform::PinDialog>("the digital-signature PIN", [&](platform::PinDialog* first) {
                testutil::answerNext<platform::PinDialog>("the non-repudiation PIN", [&](platform::PinDialog* second) {
                    pull(c.reader);
                    testutil::enterPin(second, QStringLiteral("1234"));
                });
                testutil::enterPin(first, QStringLiteral("1234"));
            });
            break;
        default:
            testutil::answerPins(2);
        }
        end = runRenewal(ui, dlg.m_token, dlg.m_card, dlg.m_email);
        testutil::failUnansweredModals();
    });
    EXPECT_EQ(end.kind, RenewalEnd::CardRemoved);
    ASSERT_FALSE(ui.shown.empty());
    const ScriptedRenewalUi::Shown& told = ui.shown.back();
    EXPECT_EQ(told.kind, "message-box");
    EXPECT_TRUE(told.warning);
    if (c.sent) {
        EXPECT_THAT(told.text, HasSubstr("Pametna kartica je izvađena iz čitača prije nego što su sve nove digitalne "
                                         "potvrde upisane na nju."));
        EXPECT_THAT(told.text, HasSubstr("Vratite karticu u čitač: program će ih tada ponuditi za upis na karticu."));
        EXPECT_EQ(savedFiles().size(), 2u);
    } else {
        EXPECT_EQ(told.text, cardRemovedBeforeSendingText());
        EXPECT_TRUE(ca.logged(1, "http").empty()) << "a request went to the CA";
        EXPECT_TRUE(savedFiles().empty());
    }

    insert(c.reader);
    const std::vector<CardObject> back = cardObjects();
    ASSERT_EQ(back.size(), 2u) << "each key keeps a certificate";
    std::size_t renewed = 0;
    for (const CardObject& object : back)
        renewed += std::none_of(before.begin(), before.end(), [&](const CardObject& o) { return o.value == object.value; });
    EXPECT_EQ(renewed, c.written);
    if (!c.sent)
        return;

    // With the card back, the offer writes the rest, asking the PIN of each token it writes to.
    card->finalizeLibrary();
    ScriptedRenewalUi offer;
    EXPECT_EQ(runOffer(offer, int(2 - c.written)).kind, RenewalEnd::Renewed);
    const std::vector<CardObject> completed = cardObjects();
    ASSERT_EQ(completed.size(), 2u);
    for (const CardObject& object : completed)
        EXPECT_TRUE(std::none_of(before.begin(), before.end(), [&](const CardObject& o) { return o.value == object.value; }));
    expectEachCertificateBesideItsKey();
}

INSTANTIATE_TEST_SUITE_P(
    Renewal, PulledCardTest,
    ::testing::Values(Pulled{"BeforeThePins", PullAt::BeforeThePins, 0, false, 0},
                      Pulled{"BetweenTheSignatures", PullAt::BetweenTheSignatures, 1, false, 0},
                      Pulled{"DuringTheCall", PullAt::DuringTheCall, 0, true, 0},
                      Pulled{"BeforeTheSecondWrite", PullAt::BeforeTheWrites, 1, true, 1}),
    [](const ::testing::TestParamInfo<Pulled>& info) { return std::string(info.param.name); });

// The holder's way through it with the program's own windows: the card is out when "&Obnovi" is
// pressed; after the message the waiting window comes, and once the card is back the main window
// shows it again, ready to renew.
TEST_F(StackRenewalTest, APulledCardBringsBackTheWaitingWindowAndTheCardIsReadAgain)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    bool waited = false;
    testutil::withMainDialog([&](CKestrovaDlg& dlg) {
        pull(0);
        testutil::answerConfirmation(QMessageBox::Ok, [&] {
            testutil::answerNext<QMessageBox>("the message that the card is out", [&](QMessageBox* box) {
                EXPECT_EQ(box->text().toStdString(), cardRemovedBeforeSendingText());
                testutil::answerNext<CardWaitDialog>("the waiting window", [&](CardWaitDialog* wait) {
                    waited = true;
                    testutil::savePicture(wait, "stack-card-pulled-waiting");
                    insert(0);
                });
                box->button(QMessageBox::Ok)->click();
            });
        });
        testutil::pressRenew(dlg);
        EXPECT_TRUE(waited);
        EXPECT_FALSE(dlg.isEnded());
        EXPECT_EQ(dlg.m_firstName, "Amra");
        EXPECT_TRUE(dlg.item(platform::IDOK)->isEnabled());
        EXPECT_EQ(dlg.m_card.certificates.size(), 2u);
    });
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(), {"The card went away during the run; reading it again",
                                                                 "A card with certificates was put in"}));
}

// ---- the PIN on a card that tells its state only once a login failed ----

struct PinCase {
    const char* name;
    std::vector<std::optional<std::string>> answers; // what the holder types, in order
    RenewalEnd::Kind end;
    std::vector<platform::PinTries> shownTries; // as each prompt showed them
    bool lockedShown;
};

class PinStateTest : public StackRenewalTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinStateTest, TheTriesLeftAndALockAreToldRight)
{
    const PinCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startCa());
    signingtest::ScriptedPrompt prompt;
    prompt.answers.assign(c.answers.begin(), c.answers.end());
    ScriptedRenewalUi ui;
    EXPECT_EQ(runWorkflow(ui, 0).kind, c.end);
    std::vector<platform::PinTries> shown;
    for (const platform::PinRequest& asked : prompt.asked) {
        shown.push_back(asked.tries);
    }
    EXPECT_EQ(shown, c.shownTries);
    EXPECT_EQ(prompt.lockedShown.size(), c.lockedShown ? 1u : 0u);
    EXPECT_TRUE(prompt.answers.empty()) << "not every answer was asked for";
    if (c.end != RenewalEnd::Renewed) {
        EXPECT_TRUE(ca.logged(1, "http").empty()) << "a request went to the CA";
    }
}

using platform::PinTries;
INSTANTIATE_TEST_SUITE_P(
    Renewal, PinStateTest,
    ::testing::Values(
        PinCase{"WrongOnceThenRight", {"0000", "1234", "1234"}, RenewalEnd::Renewed,
                {PinTries::Normal, PinTries::Normal, PinTries::Normal}, false},
        PinCase{"WrongTwiceShowsTheLastTry", {"0000", "0000", "1234", "1234"}, RenewalEnd::Renewed,
                {PinTries::Normal, PinTries::Normal, PinTries::FinalTry, PinTries::Normal}, false},
        PinCase{"WrongThreeTimesLocks", {"0000", "0000", "0000"}, RenewalEnd::PinLocked,
                {PinTries::Normal, PinTries::Normal, PinTries::FinalTry}, true}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

// A PIN locked before the program started: the card shows it only once a login failed, and
// refuses the right PIN as a wrong one; the holder is told it is locked, once.
TEST_F(StackRenewalTest, APinLockedBeforeTheStartIsToldAsLocked)
{
    for (int i = 0; i < 3; ++i)
        stack->run(QStringLiteral("pkcs11-tool"), {QStringLiteral("--module"), QString::fromStdString(stack->module()),
                                                   QStringLiteral("--slot-index"), QStringLiteral("0"),
                                                   QStringLiteral("--login"), QStringLiteral("--pin"),
                                                   QStringLiteral("0000"), QStringLiteral("--list-objects")});
    ASSERT_NO_FATAL_FAILURE(startCa());
    signingtest::ScriptedPrompt prompt;
    prompt.answers = {"1234"};
    ScriptedRenewalUi ui;
    EXPECT_EQ(runWorkflow(ui, 0).kind, RenewalEnd::PinLocked);
    EXPECT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.lockedShown.size(), 1u);
    EXPECT_TRUE(ca.logged(1, "http").empty());
}

} // namespace

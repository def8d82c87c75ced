// The first half of the renewal ("&Obnovi"): the main dialog on the virtual card, offscreen,
// with its message boxes and the PIN prompts answered from the GUI thread.
#include "support/tracelog.h"
#include "cardfixture.h"

#include "app/base64.h"
#include "app/carddata.h"
#include "app/kestrovadlg.h"
#include "platform/signing/pindialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>

#include <functional>
#include <regex>

using namespace platform;
using namespace signingtest;

namespace {

// Runs `answer` on the next modal widget of type T, polled on the GUI thread. Unlike a
// plain wait for any modal, it ignores the main dialog while that is the top modal.
template <class T> void answerNext(std::function<void(T*)> answer)
{
    auto timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (T* modal = qobject_cast<T*>(QApplication::activeModalWidget()); modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start(10);
}

void answerConfirmation(QMessageBox::StandardButton button, std::function<void()> then = {})
{
    answerNext<QMessageBox>([button, then](QMessageBox* box) {
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Obavijest"));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        if (then)
            then();
        box->button(button)->click();
    });
}

// Types `pin` into the next PIN dialog and confirms it.
void answerPinDialog(const char* pin, const char* picture = nullptr, std::function<void()> then = {})
{
    answerNext<PinDialog>([pin, picture, then](PinDialog* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("pin")), pin);
        if (picture)
            testutil::savePicture(dialog, picture);
        if (then)
            then();
        dialog->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    });
}

class RenewalTest : public CardTest {
protected:
    // Opens the main dialog on the card, runs `during` inside its modal run (press "&Obnovi"
    // there), then closes it.
    void withDialog(const std::function<void(CKestrovaDlg&)>& during)
    {
        CKestrovaDlg dlg;
        QTimer::singleShot(0, &dlg, [&] {
            during(dlg);
            dlg.EndDialog(IDCANCEL);
        });
        dlg.DoModal();
    }

    static void pressRenew(CKestrovaDlg& dlg) { qobject_cast<QPushButton*>(dlg.item(IDOK))->click(); }

    static void expectReady(CKestrovaDlg& dlg)
    {
        EXPECT_TRUE(dlg.item(IDOK)->isEnabled());
        EXPECT_FALSE(dlg.item(1034)->isEnabled());
        EXPECT_FALSE(dlg.itemAs<QLineEdit>(1002)->isReadOnly());
        EXPECT_EQ(dlg.itemText(1023), "");
    }

    // The trace messages from the last "Let's do some renewal business..." on.
    std::vector<std::string> lastRun() const
    {
        std::vector<std::string> messages = traceMessages();
        const auto start = std::find(messages.rbegin(), messages.rend(), "Let's do some renewal business...");
        return start == messages.rend() ? std::vector<std::string>{} : std::vector<std::string>(std::prev(start.base()), messages.end());
    }

    static bool has(const std::vector<std::string>& messages, const std::string& pattern)
    {
        const std::regex expression(pattern);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return std::regex_match(m, expression); });
    }

    // Every pattern matches a whole message, in this order (others may lie between).
    static ::testing::AssertionResult follows(const std::vector<std::string>& messages,
                                              const std::vector<std::string>& patterns)
    {
        return testutil::messagesFollow(messages, patterns);
    }

    // The DER request whose base64 text follows `prefix` in the run's trace; empty if none.
    static Bytes requestFrom(const std::vector<std::string>& messages, const std::string& prefix)
    {
        for (const std::string& message : messages) {
            if (message.rfind(prefix, 0) != 0)
                continue;
            const std::string text = message.substr(prefix.size());
            Bytes der(text.size());
            std::size_t written = 0;
            if (base64Decode(text.data(), text.size(), der.data(), der.size(), &written) != 0)
                return {};
            der.resize(written);
            return der;
        }
        return {};
    }

    static constexpr const char* kSignaturePrefix = "Digital signature certificate request: ";
    static constexpr const char* kNonRepudiationPrefix = "Non repudiation certificate request: ";
};

TEST_F(RenewalTest, ConfirmedRunSignsBothRequestsThroughThePinDialogsAndStaysReady)
{
    registerProvider("Personal CSP");
    int pinDialogs = 0;
    withDialog([&](CKestrovaDlg& dlg) {
        // The e-mail edited by the user is taken into the field first.
        dlg.itemAs<QLineEdit>(1002)->setText(QStringLiteral("nova.adresa@example.ba"));
        answerConfirmation(QMessageBox::Ok, [&] {
            answerPinDialog("1234", "renewal-pin-signature", [&] {
                ++pinDialogs;
                answerPinDialog("1234", "renewal-pin-non-repudiation", [&] { ++pinDialogs; });
            });
        });
        pressRenew(dlg);
        EXPECT_EQ(dlg.m_email, "nova.adresa@example.ba");
        expectReady(dlg);
    });
    EXPECT_EQ(pinDialogs, 2);

    const std::vector<std::string> run = lastRun();
    const std::string container = cardData().slotDescriptions.at(1);
    EXPECT_EQ(container.back(), ' ') << "the container name keeps the description's trailing blanks";
    EXPECT_TRUE(follows(run, {
        "Let's do some renewal business...",
        std::regex_replace("Opening key container " + container + "...", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"),
        "Loading provider Personal CSP\\.\\.\\.",
        "Loaded provider Personal CSP",
        "Checking cert nr\\. 0",
        "Ending hasCertificateKeyUsage function by retVal 1",
        "Cert at slot nr\\. 0 is digital signature",
        "pcDScert not NULL",
        "Retrieving digital signature certificate request length with CryptSignAndEncodeCertificate\\.\\.\\.",
        "Digital signature certificate request length: \\d+",
        "Encoding and signing digital signature certificate request with CryptSignAndEncodeCertificate\\.\\.\\.",
        "Digital signature certificate request encoded",
        "Digital signature certificate request: [A-Za-z0-9+/=\n]+",
        "Ending hasCertificateKeyUsage function by retVal 0",
        "Ending hasCertificateKeyUsage function by retVal 1",
        "Card id: .*",
        "Cert at slot nr\\. 1 is non repudiation",
        "pcNRcert not NULL",
        "Retrieving non repudiation certificate request length with CryptSignAndEncodeCertificate\\.\\.\\.",
        "Non repudiation certificate request length: \\d+",
        "Encoding and signing non repudiation certificate request with CryptSignAndEncodeCertificate\\.\\.\\.",
        "Non repudiation certificate request encoded",
        "Non repudiation certificate request: [A-Za-z0-9+/=\n]+",
    }));
    EXPECT_FALSE(has(run, "Provider not loaded"));
    EXPECT_EQ(std::count_if(run.begin(), run.end(), [](const std::string& m) { return m.rfind("Checking cert nr.", 0) == 0; }), 1)
        << "the non-repudiation search writes no \"Checking cert nr.\" lines";

    const Bytes signature = requestFrom(run, kSignaturePrefix);
    const Bytes nonRepudiation = requestFrom(run, kNonRepudiationPrefix);
    EXPECT_TRUE(isRequestFor(signature, certificate("dsig")));
    EXPECT_TRUE(isRequestFor(nonRepudiation, certificate("nrep")));
    EXPECT_FALSE(signedBy(signature, certificate("nrep")));
}

TEST_F(RenewalTest, CancelAtTheConfirmationReturnsAtOnce)
{
    registerProvider("Personal CSP");
    ScriptedPrompt prompt; // any PIN prompt fails the test
    withDialog([&](CKestrovaDlg& dlg) {
        answerConfirmation(QMessageBox::Cancel);
        pressRenew(dlg);
        expectReady(dlg);
    });
    const std::vector<std::string> run = lastRun();
    EXPECT_EQ(run, (std::vector<std::string>{"Let's do some renewal business...", "Operation cancelled by user"}));
}

// Cancel at the first or the second PIN prompt: the run ends there, the dialog is Ready, and
// the next run makes both requests anew.
class RenewalCancelTest : public RenewalTest, public ::testing::WithParamInterface<int> {};

TEST_P(RenewalCancelTest, CancelAtAPinPromptReturnsToReadyAndTheNextRunMakesBoth)
{
    registerProvider("Personal CSP");
    const int cancelAt = GetParam();
    ScriptedPrompt prompt;
    for (int i = 0; i < cancelAt; ++i)
        prompt.answers.push_back("1234");
    prompt.answers.push_back(std::nullopt);

    withDialog([&](CKestrovaDlg& dlg) {
        answerConfirmation(QMessageBox::Ok);
        pressRenew(dlg);
        expectReady(dlg);

        std::vector<std::string> run = lastRun();
        EXPECT_EQ(run.back(), "Operation cancelled by user");
        EXPECT_EQ(requestFrom(run, kSignaturePrefix).empty(), cancelAt == 0);
        EXPECT_FALSE(has(run, "pcNRcert not NULL") && cancelAt == 0);
        EXPECT_TRUE(requestFrom(run, kNonRepudiationPrefix).empty());

        prompt.answers = {"1234", "1234"};
        answerConfirmation(QMessageBox::Ok);
        pressRenew(dlg);
        expectReady(dlg);
        run = lastRun();
        EXPECT_TRUE(isRequestFor(requestFrom(run, kSignaturePrefix), certificate("dsig")));
        EXPECT_TRUE(isRequestFor(requestFrom(run, kNonRepudiationPrefix), certificate("nrep")));
        EXPECT_FALSE(has(run, "Operation cancelled by user"));
    });
    EXPECT_EQ(prompt.asked.size(), static_cast<std::size_t>(cancelAt + 3));
}

INSTANTIATE_TEST_SUITE_P(FirstAndSecond, RenewalCancelTest, ::testing::Values(0, 1));

TEST_F(RenewalTest, CertificateChoiceFollowsKeyUsageAndTheStartUpCard)
{
    registerProvider("Personal CSP");
    const CertContextPtr dsig = certificate("dsig");

    const struct {
        const char* name;
        int firstKeyUsage;   // replaces the digital-signature certificate; -1 keeps it
        bool otherCardId;    // the start-up card differs from the card now read
        bool signature;      // a signature request is made
        bool nonRepudiation; // a non-repudiation request is made
        const char* present; // a message that must appear
    } cases[] = {
        {"both bits on the first certificate", 0xC0, false, true, false, "Cert at slot nr\\. 0 is digital signature"},
        {"another card than at start-up", -1, true, true, false, "Card id: .*"},
        {"no digital-signature certificate", 0x20, false, false, true,
         "pcDScert is NULL!! Something will probably go wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes replacement;
        if (c.firstKeyUsage >= 0) {
            replacement = issueCertificate(dsig, static_cast<unsigned char>(c.firstKeyUsage));
            ASSERT_FALSE(replacement.empty());
            replaceCertificate(dsig, replacement);
        }
        ScriptedPrompt prompt;
        prompt.answers = {"1234"};
        withDialog([&](CKestrovaDlg& dlg) {
            if (c.otherCardId)
                cardData().startupCardId += 1;
            answerConfirmation(QMessageBox::Ok);
            pressRenew(dlg);
            expectReady(dlg);
        });
        const std::vector<std::string> run = lastRun();
        EXPECT_TRUE(has(run, c.present));
        EXPECT_EQ(has(run, "pcDScert not NULL"), c.signature);
        EXPECT_EQ(has(run, "pcNRcert not NULL"), c.nonRepudiation);
        EXPECT_FALSE(has(run, "Cert at slot nr\\. \\d+ is non repudiation") && !c.nonRepudiation);
        if (c.signature) {
            const CertContextPtr chosen =
                replacement.empty() ? dsig : createCertificateContext(replacement.data(), replacement.size());
            EXPECT_TRUE(isRequestFor(requestFrom(run, kSignaturePrefix), chosen));
        }
        if (c.nonRepudiation) {
            EXPECT_TRUE(isRequestFor(requestFrom(run, kNonRepudiationPrefix), certificate("nrep")));
        }
        EXPECT_EQ(prompt.asked.size(), 1u);
        finalizeLibrary();
        if (!replacement.empty()) // back to the card as made
            replaceCertificate(createCertificateContext(replacement.data(), replacement.size()), dsig->encoded());
    }
}

TEST_F(RenewalTest, SecondProviderOpensTheNamedContainerWhenTheFirstIsMissing)
{
    registerProvider("SmartTrust Cryptographic Service Provider");
    ScriptedPrompt prompt;
    prompt.answers = {"1234", "1234"};
    withDialog([&](CKestrovaDlg& dlg) {
        answerConfirmation(QMessageBox::Ok);
        pressRenew(dlg);
    });
    const std::vector<std::string> run = lastRun();
    EXPECT_TRUE(follows(run, {"Loading provider Personal CSP\\.\\.\\.", "Provider not loaded",
                              "Loading provider SmartTrust Cryptographic Service Provider\\.\\.\\.",
                              "Loaded provider SmartTrust Cryptographic Service Provider"}));
    EXPECT_TRUE(isRequestFor(requestFrom(run, kSignaturePrefix), certificate("dsig")));
    EXPECT_TRUE(isRequestFor(requestFrom(run, kNonRepudiationPrefix), certificate("nrep")));
}

// The child shows its trace on the way out, since the fatal report ends it with exit().
void showTraceAtExit()
{
    std::atexit([] { std::fprintf(stderr, "<trace>%s</trace>\n", testutil::readFile("log/trace.log").c_str()); });
}

TEST_F(RenewalTest, NoProviderEndsTheProgramAfterTryingAllThree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> run;
    std::string caption;
    const auto report = ::testing::Truly([&](const std::string& err) {
        const auto begin = err.find("<trace>"), end = err.rfind("</trace>");
        if (begin == std::string::npos || end == std::string::npos)
            return false;
        run = testutil::traceMessages(err.substr(begin + 7, end - begin - 7));
        const auto at = err.find("caption=[");
        caption = at == std::string::npos ? "" : err.substr(at + 9, err.find(']', at) - at - 9);
        return true;
    });
    EXPECT_EXIT(
        {
            showTraceAtExit();
            withDialog([&](CKestrovaDlg& dlg) {
                answerConfirmation(QMessageBox::Ok, [] {
                    answerNext<QMessageBox>([](QMessageBox* box) {
                        std::fprintf(stderr, "caption=[%s]\n", box->windowTitle().toUtf8().constData());
                        box->button(QMessageBox::Ok)->click();
                    });
                });
                pressRenew(dlg);
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), report);

    EXPECT_EQ(caption, "Error");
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

} // namespace

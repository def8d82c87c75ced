// The requests a renewal makes: which certificates the card's keys sign for, through which
// provider, and what a cancel at a PIN prompt leaves. Each run goes on to the test CA and ends
// as the whole renewal does.
#include "e2e_fixture.h"

#include "app/renewal/carddata.h"
#include "platform/signing/pindialog.h"
#include "support/tracelog.h"
#include "ui/renewalenddlg.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

#include <algorithm>

using namespace e2e;
using namespace signingtest;
using platform::Bytes;
using platform::CertContextPtr;

namespace {

// The test CA is running before each body starts, and the parameterised fixtures below inherit
// that along with the two helpers.
class RequestsTest : public RenewalTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the settings and the start of the CA below use what
        // it provides.
        RenewalTest::SetUp();
        // Renewed certificates come from the test CA, which also accepts its own.
        servicetest::TestCa::Settings settings;
        settings.holderCas.push_back(pki->file("ca.pem"));
        // A fatal failure inside startCa would only return from startCa. The macro makes SetUp
        // return too, and googletest then skips the test body instead of running it without a CA.
        ASSERT_NO_FATAL_FAILURE(startCa(settings));
    }

    // Confirms, lets `prompt` (or the PIN dialogs, typed into) give the PINs, and closes the
    // renewal-finished dialog.
    void renewWithPrompt(CKestrovaDlg& dlg)
    {
        // The answers are arranged before the button is pressed, because the dialogs come up while
        // pressRenew is still running. The finished dialog's answer is set up inside the
        // confirmation's, so the two are awaited in the order they appear.
        answerConfirmation(QMessageBox::Ok, [] {
            answerNext<CRenewalEndDlg>("the renewal-finished dialog",
                                       [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
        });
        pressRenew(dlg);
    }

    // Shows that a run went through. The checks are non-fatal, so a caller carries on to its trace
    // checks even when one of them fails.
    static void expectRenewed(CKestrovaDlg& dlg)
    {
        // These two are the reverse of what CancelTest expects after a cancel, where IDOK is
        // enabled and 1034 is not.
        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
        EXPECT_TRUE(dlg.item(1034)->isEnabled());
        EXPECT_TRUE(dlg.itemAs<QLineEdit>(1002)->isReadOnly());
        EXPECT_NE(dlg.itemText(1023), "");
    }
};

TEST_F(RequestsTest, BothRequestsAreSignedThroughThePinDialogsWithTheEditedEmail)
{
    // An address with a user and password in it: traced without them.
    const std::string address = ca.endpoint();
    const std::string secret = "adresa-tajna-9Zq";
    // The first eight characters are the https scheme with its slashes, so the user and password
    // land between it and the host. `address` itself stays without them for the trace check below.
    setUserValue("HTTPSServer", address.substr(0, 8) + "kestrova:" + secret + "@" + address.substr(8));
    int pinDialogs = 0;
    std::string container;
    withMainDialog([&](CKestrovaDlg& dlg) {
        // The e-mail edited by the user is taken into the field first.
        dlg.itemAs<QLineEdit>(1002)->setText(QStringLiteral("nova.adresa@example.ba"));
        // The inner handler runs after answerPin has returned, so it holds `picture` and `then` by
        // value. Only the counter is a reference, and that outlives the main dialog.
        const auto answerPin = [&](const char* picture, std::function<void()> then) {
            answerNext<platform::PinDialog>("a PIN dialog", [&pinDialogs, picture, then](platform::PinDialog* pin) {
                QTest::keyClicks(pin->findChild<QLineEdit*>(QStringLiteral("pin")), QStringLiteral("1234"));
                testutil::savePicture(pin, picture);
                ++pinDialogs;
                // The next dialog's answer has to be waiting before OK is clicked, since the click
                // lets the run go on to that dialog.
                if (then)
                    then();
                pin->findChild<QPushButton*>(QStringLiteral("ok"))->click();
            });
        };
        // The nesting follows the run: confirmation, signature PIN, non-repudiation PIN, finished
        // dialog. Prompts in another order would still be answered, but the trace patterns below
        // would not fit.
        answerConfirmation(QMessageBox::Ok, [&] {
            answerPin("renewal-pin-signature", [&] {
                answerPin("renewal-pin-non-repudiation", [] {
                    answerNext<CRenewalEndDlg>("the renewal-finished dialog",
                                               [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
                });
            });
        });
        pressRenew(dlg);
        EXPECT_EQ(dlg.m_email, "nova.adresa@example.ba");
        expectRenewed(dlg);
        // Copied out here because the dialog is only at hand inside this callback, while the trace
        // is checked after it.
        container = dlg.m_card.slotDescriptions.at(1);
    });
    // One prompt for each of the two keys: a PIN reused for the second key would give 1, a
    // repeated prompt 3.
    EXPECT_EQ(pinDialogs, 2);
    // The CA's own record shows that the edited address was sent, not merely taken into m_email.
    EXPECT_NE(ca.logged(1, "txt").find("property: email = nova.adresa@example.ba"), std::string::npos);

    const std::vector<std::string> run = lastRun(card->traceMessages());
    EXPECT_EQ(container.back(), ' ') << "the container name keeps the description's trailing blanks";
    // The entries are regular expressions, hence the escaped dots and regexLiteral around values
    // known only at run time. In the second search the usage check gives 0 and then 1, which fits
    // slot 1 being the one found. The last entry expects the address without the user and password
    // that were configured.
    EXPECT_TRUE(testutil::messagesFollow(run, {
        "Let's do some renewal business\\.\\.\\.",
        testutil::regexLiteral("Opening key container " + container + "..."),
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
        "Using server address: " + testutil::regexLiteral(address),
    }));
    // Every message of the run is searched, not just the one naming the address, since the
    // password could also slip out in an error or a property line.
    for (const std::string& message : run)
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_FALSE(has(run, "Provider not loaded"));
    // rfind with position 0 matches only at the start of the message. The count is 1 because the
    // signature search already succeeds at slot 0.
    EXPECT_EQ(std::count_if(run.begin(), run.end(), [](const std::string& m) { return m.rfind("Checking cert nr.", 0) == 0; }), 1)
        << "the non-repudiation search writes no \"Checking cert nr.\" lines";

    // The requests are read back from the trace by their prefixes; an empty result means that no
    // such request was traced.
    const Bytes signature = requestFrom(run, kSignaturePrefix);
    const Bytes nonRepudiation = requestFrom(run, kNonRepudiationPrefix);
    EXPECT_TRUE(isRequestFor(signature, card->certificate("dsig")));
    EXPECT_TRUE(isRequestFor(nonRepudiation, card->certificate("nrep")));
    // Guards against both requests being signed with the same key, and shows that the signature
    // check can tell the two keys apart.
    EXPECT_FALSE(signedBy(signature, card->certificate("nrep")));
}

// Cancel at the first or the second PIN prompt: the run ends there, the dialog is Ready, and
// the next run makes both requests anew.
class CancelTest : public RequestsTest, public ::testing::WithParamInterface<int> {};

// The parameter is the number of PINs given before the cancel.
TEST_P(CancelTest, CancelAtAPinPromptReturnsToReadyAndTheNextRunMakesBoth)
{
    const int cancelAt = GetParam();
    // Declared outside the callback so that it lasts through both runs and `asked` counts the
    // prompts of both.
    ScriptedPrompt prompt;
    for (int i = 0; i < cancelAt; ++i)
        prompt.answers.push_back("1234");
    // An empty optional stands for the cancel. With 0 the script is just the cancel; with 1 it is
    // "1234" and then the cancel.
    prompt.answers.push_back(std::nullopt);

    withMainDialog([&](CKestrovaDlg& dlg) {
        // No follow-up is given here, because a cancelled run never gets to the finished dialog.
        answerConfirmation(QMessageBox::Ok);
        pressRenew(dlg);
        EXPECT_TRUE(dlg.item(platform::IDOK)->isEnabled());
        EXPECT_FALSE(dlg.item(1034)->isEnabled());

        std::vector<std::string> run = lastRun(card->traceMessages());
        EXPECT_EQ(run.back(), "Operation cancelled by user");
        // With a cancel at the second prompt the signature request has already been made and
        // traced, yet it goes no further: the CA address is not even reached.
        EXPECT_EQ(requestFrom(run, kSignaturePrefix).empty(), cancelAt == 0);
        EXPECT_TRUE(requestFrom(run, kNonRepudiationPrefix).empty());
        EXPECT_FALSE(has(run, "Using server address: .*"));

        // Two PINs are needed even if the first run got one signature done, as nothing signed
        // before the cancel is used again.
        prompt.answers = {"1234", "1234"};
        renewWithPrompt(dlg);
        expectRenewed(dlg);
        run = lastRun(card->traceMessages());
        EXPECT_TRUE(isRequestFor(requestFrom(run, kSignaturePrefix), card->certificate("dsig")));
        EXPECT_TRUE(isRequestFor(requestFrom(run, kNonRepudiationPrefix), card->certificate("nrep")));
        EXPECT_FALSE(has(run, "Operation cancelled by user"));
    });
    // The first run asks cancelAt + 1 times and the second twice, so 3 prompts for parameter 0 and
    // 4 for parameter 1.
    EXPECT_EQ(prompt.asked.size(), static_cast<std::size_t>(cancelAt + 3));
    // Both files come from the second run; the cancelled one received no certificates.
    EXPECT_THAT(savedFiles(), testing::SizeIs(2));
}

INSTANTIATE_TEST_SUITE_P(FirstAndSecond, CancelTest, ::testing::Values(0, 1));

// Which requests are made depends on the key usage of the card's certificates and on the
// card read at start-up.
struct Choice {
    // Also becomes part of the test's name, so it may hold only letters and digits and must be
    // unique in the list.
    const char* name;
    // Cast to one byte when used, so a replacing value must lie between 0 and 255.
    int firstKeyUsage;   // replaces the digital-signature certificate; -1 keeps it
    bool otherCardId;    // the start-up card differs from the card now read
    bool nonRepudiation; // a non-repudiation request is made
    // A regular expression, like the other trace patterns.
    const char* present; // a message that must appear
};

// googletest finds this through the type's namespace and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Choice& choice, std::ostream* out)
{
    *out << choice.name;
}

class ChoiceTest : public RequestsTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(ChoiceTest, OnlyTheChosenCertificatesAreRenewed)
{
    const Choice& c = GetParam();
    const CertContextPtr dsig = card->certificate("dsig");
    // The certificate that the signature request must match: the card's own, or the replacement
    // once it is on the card.
    CertContextPtr chosen = dsig;
    if (c.firstKeyUsage >= 0) {
        const Bytes replacement =
            issueCertificate(dsig, static_cast<unsigned char>(c.firstKeyUsage), pki->file("ca.pem"), pki->file("ca.key"));
        ASSERT_FALSE(replacement.empty());
        // Done before the main dialog opens, so that the dialog already meets the replaced
        // certificate.
        ASSERT_NO_FATAL_FAILURE(card->replaceCertificate(dsig, replacement));
        chosen = platform::createCertificateContext(replacement.data(), replacement.size());
    }
    ScriptedPrompt prompt;
    // A single PIN is scripted because a single request is expected; the count of `asked` below
    // confirms it.
    prompt.answers = {"1234"};
    withMainDialog([&](CKestrovaDlg& dlg) {
        // Changed after start-up has filled it in and before the renewal compares it. Adding 1 is
        // enough to make the two ids differ.
        if (c.otherCardId)
            dlg.m_card.startupCardId += 1;
        renewWithPrompt(dlg);
        expectRenewed(dlg);
    });
    const std::vector<std::string> run = lastRun(card->traceMessages());
    EXPECT_TRUE(has(run, c.present));
    EXPECT_TRUE(has(run, "pcDScert not NULL"));
    EXPECT_EQ(has(run, "pcNRcert not NULL"), c.nonRepudiation);
    EXPECT_EQ(has(run, "Cert at slot nr\\. \\d+ is non repudiation"), c.nonRepudiation);
    EXPECT_TRUE(isRequestFor(requestFrom(run, kSignaturePrefix), chosen));
    EXPECT_TRUE(requestFrom(run, kNonRepudiationPrefix).empty());
    EXPECT_EQ(prompt.asked.size(), 1u);
    // No non-repudiation request: its request and certificate go empty, and the CA, which
    // refuses a certificate to renew without its request, renewed the one it was asked for.
    const std::string request = ca.logged(1, "txt");
    // The line break right after the equals sign is what proves the value empty; without it a
    // filled property would match as well.
    EXPECT_NE(request.find("property: req_nrep = \n"), std::string::npos) << request;
    EXPECT_NE(request.find("property: cert_nrep = \n"), std::string::npos) << request;
    EXPECT_NE(request.find("issued req_dsig"), std::string::npos) << request;
    EXPECT_EQ(request.find("refused"), std::string::npos) << request;
    EXPECT_TRUE(has(run, "Response property: nrep = "));
    // The answer does name the nrep property, but no write to the card may follow from it.
    EXPECT_FALSE(has(run, "Writing non repudiation certificate to smart card\\.\\.\\."));
}

// 0xC0 is 0x80 plus 0x40, the digital signature and non-repudiation bits of the X.509 key usage.
// The first case changes the certificate and leaves the card id alone, the second does the
// opposite, and both end with the signature request only.
INSTANTIATE_TEST_SUITE_P(
    Renewal, ChoiceTest,
    ::testing::Values(Choice{"BothBitsOnTheFirst", 0xC0, false, false, "Cert at slot nr\\. 0 is digital signature"},
                      Choice{"AnotherCardThanAtStartUp", -1, true, false, "Card id: .*"}),
    [](const ::testing::TestParamInfo<Choice>& info) { return std::string(info.param.name); });

TEST_F(RequestsTest, NoDigitalSignatureCertificateKeepsTheRenewedOtherOneAndEnds)
{
    // The CA renews the non-repudiation certificate alone; with no digital-signature
    // certificate in the answer the run ends, and the one it issued is kept.
    const Bytes replacement = issueCertificate(card->certificate("dsig"), 0x20, pki->file("ca.pem"), pki->file("ca.key"));
    // Key usage 0x20 has neither the 0x80 nor the 0x40 bit, so the certificate in slot 0 suits
    // neither request and only slot 1 is left to renew.
    ASSERT_FALSE(replacement.empty());
    ASSERT_NO_FATAL_FAILURE(card->replaceCertificate(card->certificate("dsig"), replacement));
    const Evidence e = runToTheEnd({}, 1);
    const std::vector<std::string> run = testutil::traceMessages(e.trace);
    // The order matters: the issued certificate is saved before the fatal message, since the
    // program ends with that message and nothing could be kept afterwards.
    EXPECT_TRUE(testutil::messagesFollow(run, {"pcDScert is NULL!! Something will probably go wrong",
                                               "Cert at slot nr\\. 1 is non repudiation",
                                               "Response property: dsig = ",
                                               "Parsing digital signature certificate with CertCreateCertificateContext\\.\\.\\.",
                                               "Renewed certificate saved to .*\\.pem",
                                               "Unexpected system error:\nCertCreateCertificateContext\\(\\): -2146881278[\\s\\S]*"}));
    EXPECT_EQ(e.saved, 1u);
    // Still the two from before: the renewed certificate was saved to a file but not written to
    // the card.
    EXPECT_EQ(e.certs, 2u);
}

TEST_F(RequestsTest, SecondProviderOpensTheNamedContainerWhenTheFirstIsMissing)
{
    // Only the second provider of the list is registered here.
    ASSERT_TRUE(std::filesystem::remove(card->machineHive() / "kestrova/registry/SOFTWARE/Kestrova.json"));
    card->registerProvider("SmartTrust Cryptographic Service Provider");
    ScriptedPrompt prompt;
    prompt.answers = {"1234", "1234"};
    withMainDialog([&](CKestrovaDlg& dlg) {
        renewWithPrompt(dlg);
        expectRenewed(dlg);
    });
    const std::vector<std::string> run = lastRun(card->traceMessages());
    // The first provider is still tried and reported as not loaded before the second gets its
    // turn.
    EXPECT_TRUE(testutil::messagesFollow(run, {"Loading provider Personal CSP\\.\\.\\.", "Provider not loaded",
                                               "Loading provider SmartTrust Cryptographic Service Provider\\.\\.\\.",
                                               "Loaded provider SmartTrust Cryptographic Service Provider"}));
    // The second provider has to reach the same keys, so both requests are held against the card's
    // own certificates again.
    EXPECT_TRUE(isRequestFor(requestFrom(run, kSignaturePrefix), card->certificate("dsig")));
    EXPECT_TRUE(isRequestFor(requestFrom(run, kNonRepudiationPrefix), card->certificate("nrep")));
}

} // namespace

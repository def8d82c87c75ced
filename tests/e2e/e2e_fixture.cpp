/*
 * Runs whole certificate renewals against a private copy of the virtual card and a test CA, then
 * collects what each run left behind. SetUp builds the directories, environment and credentials
 * that the rest relies on, so startCa and the run methods come after it. A run goes either through
 * a scripted UI, in runWorkflow and runOffer, or through the real dialogs, in runToTheEnd, where
 * answers are armed before the modal dialogs that need them open. Afterwards a separate program
 * lists the card's contents, evidence() adds the files and requests, and TearDown searches the
 * leftovers for passwords.
 */
#include "e2e_fixture.h"
#include "secretscan.h"

#include "service/credentials.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "platform/certificate/opensslptr.h"
#include "platform/registry/registry.h"
#include "support/privatebus.h"
#include "support/testpki.h"
#include "ui/servererrordlg.h"

#include <gmock/gmock.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

namespace {

// Where the client key password lies in the secret store: the settings key path, a backslash and
// the value name. configureCredentials writes and deletes under this one name.
const std::string kPasswordSecret = std::string(kSettingsKeyPath) + "\\" + kClientKeyPasswordName;
// Longer than any one renewal takes.
constexpr int kRunMs = 600000;

} // namespace

// Decodes the hexadecimal DER two digits at a time, so "3082" becomes the bytes 0x30 and 0x82. The
// bound i + 1 leaves out an unpaired last digit. std::stoi throws on text that is not hexadecimal,
// which the pattern in cardObjects keeps out of objects read there.
platform::CertContextPtr certificateOf(const CardObject& object)
{
    platform::Bytes der;
    for (std::size_t i = 0; i + 1 < object.value.size(); i += 2)
        der.push_back(static_cast<unsigned char>(std::stoi(object.value.substr(i, 2), nullptr, 16)));
    return platform::createCertificateContext(der.data(), der.size());
}

std::vector<std::string> RenewalTest::fileNamesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    // With the error code, a directory that does not exist gives an empty range instead of an
    // exception, so callers see an empty list.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the lists directly.
    std::sort(names.begin(), names.end());
    return names;
}


void RenewalTest::SetUp()
{
    PrivateCardTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before card is used.
    if (HasFatalFailure())
        return;
    // Comes before configureCredentials below, which writes the client key password to the secret
    // store.
    USE_PRIVATE_SECRET_STORE();
    card->registerProvider("Personal CSP");
    std::string whyNot;
    // Made once for the whole test program.
    pki = testutil::testPki(&whyNot);
    ASSERT_TRUE(pki) << whyNot;
    tmp = card->dir() / "tmp";
    data = card->data();
    runtime = card->dir() / "run";
    fs::create_directories(tmp);
    fs::create_directories(runtime);
    // Replaces the mode with 0700, the access that the XDG base directory specification requires
    // of the runtime directory.
    fs::permissions(runtime, fs::perms::owner_all);
    card->setEnv("TMPDIR", tmp.string());
    card->setEnv("XDG_RUNTIME_DIR", runtime.string());
    configureCredentials(pki->file("client-bundle.pem"), pki->file("ca.pem"), pki->clientPassword);
}

void RenewalTest::TearDown()
{
    // The planted password lies in the user's hive, which is among the places searched below, so
    // it has to be deleted first or the search would report it.
    if (plainProxyPassword_) {
        platform::RegistryKey settings;
        if (settings.open(platform::RegistryRoot::CurrentUser, kSettingsKeyPath) == platform::RegistrySuccess)
            settings.deleteValue("ProxyPassword");
    }
    // SetUp may have stopped before the card or the PKI existed; then there is nothing to search
    // and no password to search for.
    if (card && card->ready() && pki) {
        // Nothing a run wrote holds a password; the shared card's PIN (1234) is too short to
        // search for, the fault tests' card has a long one.
        EXPECT_THAT(secretsFoundIn({card->work() / "log", card->userHive(), card->machineHive(), tmp, data / "kestrova",
                                    runtime},
                                   {{"client key password", pki->clientPassword},
                                    {"proxy password", servicetest::TinyProxy::password}}),
                    ::testing::IsEmpty());
    }
    // Runs even when the search was skipped or found something, and before the base class ends its
    // part, since startCa gave the CA a certificate from the card's directory.
    ca.stop();
    PrivateCardTest::TearDown();
}

void RenewalTest::configureCredentials(const std::string& keyFile, const std::string& caFile,
                                       const std::optional<std::string>& password)
{
    // The machine's settings are written by the registry tool, straight into the card's machine
    // hive file, as name=value arguments.
    const testutil::ProgramRun run = testutil::runProgram(
        QStringLiteral(KESTROVA_REGISTRY_TOOL),
        {QStringLiteral("set"), QString::fromStdString(card->machineHive().string()),
         QString::fromStdString(kSettingsKeyPath),
         QString::fromStdString(std::string(kClientKeyFileValue) + "=" + keyFile),
         QString::fromStdString(std::string(kCaCertificateFileValue) + "=" + caFile)});
    ASSERT_TRUE(run.succeeded()) << run.report();
    // Tests whether a password was given, not whether it has text: an empty string is still
    // written, and only nullopt deletes the secret.
    if (password)
        ASSERT_EQ(writeSecret(kPasswordSecret, *password), SecretStatus::Ok) << "the private secret store does not answer";
    else
        deleteSecret(kPasswordSecret);
}

// The ASSERTs leave only this helper; a caller that must not go on after a failed write has to
// check for it, for example with ASSERT_NO_FATAL_FAILURE.
void RenewalTest::setUserValue(const char* name, const std::string& value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue(name, platform::RegistryValue::fromText(value)), platform::RegistrySuccess);
}

void RenewalTest::plantPlainProxyPassword()
{
    // Set before the write, so that TearDown removes the value even if the write fails partway.
    plainProxyPassword_ = true;
    setUserValue("ProxyPassword", servicetest::TinyProxy::password);
}

void RenewalTest::setUserNumber(const char* name, unsigned value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue(name, platform::RegistryValue::fromNumber(value)), platform::RegistrySuccess);
}

void RenewalTest::startCa(servicetest::TestCa::Settings settings)
{
    // Added to whatever holder CAs the test passed, not in place of them; settings is a copy, so
    // the caller's object stays as it was.
    settings.holderCas.push_back((card->cardDir() / "old-ca.pem").string());
    std::string error;
    ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    // Follows the start because the endpoint is asked of the running CA.
    setUserValue("HTTPSServer", ca.endpoint());
}

// With ui.confirm false and pinDialogs above zero nothing is armed, since a declined renewal would
// leave those PIN answers waiting. With pinDialogs zero the guard is set whatever the answer.
RenewalEnd RenewalTest::runWorkflow(ScriptedRenewalUi& ui, int pinDialogs)
{
    RenewalEnd end;
    withMainDialog([&](CKestrovaDlg& dlg) {
        // The notice before the renewal is the scripted one: only the PIN dialogs come.
        if (ui.confirm || pinDialogs == 0)
            guardPinDialogs(pinDialogs);
        end = runRenewal(ui, dlg.m_token, dlg.m_card, dlg.m_email);
        // Taken inside the callback, while the main dialog is still there to read from.
        cardAfterRun = dlg.m_card;
        if (pinDialogs == 0)
            testutil::failUnansweredModals(); // withdraws the guard
    });
    return end;
}

RenewalEnd RenewalTest::runOffer(ScriptedRenewalUi& ui, int pinDialogs,
                                 const std::function<void(CKestrovaDlg&)>& beforeOffer)
{
    RenewalEnd end;
    withMainDialog([&](CKestrovaDlg& dlg) {
        // Runs before the guard is armed, so a dialog that it opens itself is not taken for an
        // unwanted one.
        if (beforeOffer)
            beforeOffer(dlg);
        guardPinDialogs(pinDialogs);
        end = offerSavedCertificates(ui, dlg.m_token, dlg.m_card);
        if (pinDialogs == 0)
            testutil::failUnansweredModals(); // withdraws the guard
    });
    return end;
}

void RenewalTest::guardPinDialogs(int pinDialogs)
{
    if (pinDialogs > 0) {
        answerPins(pinDialogs);
        return;
    }
    // Armed for kRunMs, ten minutes, so it outlasts the run; the run methods withdraw it
    // afterwards so that it cannot catch a later dialog.
    testutil::answerNextModal(
        [](QWidget* modal) {
            ADD_FAILURE() << "a dialog came, " << modal->metaObject()->className() << ", where none may";
            // Rejecting the dialog ends its modal loop, so the test goes on to fail instead of
            // hanging.
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        },
        kRunMs);
}

std::vector<CardObject> RenewalTest::cardObjects() const
{
    const testutil::ProgramRun dump = testutil::runProgram(QStringLiteral(KESTROVA_DUMPCERTS), {QString::fromStdString(card->module())});
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(dump.succeeded()) << dump.report();
    std::vector<CardObject> objects;
    // The nine groups stand in the order of CardObject's fields, which are filled by position
    // below; change both together. The hexadecimal fields may be empty, and a label may contain
    // spaces.
    const std::regex line("slot=(\\d+) label=(.*) id=([0-9a-f]*) subject=([0-9a-f]*) issuer=([0-9a-f]*) "
                          "serial=([0-9a-f]*) value=([0-9a-f]*) token=([01]) private=([01])");
    std::istringstream out(dump.out);
    for (std::string text; std::getline(out, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            // Reported rather than skipped, since a dropped line would make the card seem to hold
            // fewer certificates.
            ADD_FAILURE() << "unexpected line: " << text;
            continue;
        }
        objects.push_back({std::stoi(m[1]), m[2], m[3], m[4], m[5], m[6], m[7], m[8] == "1", m[9] == "1"});
    }
    return objects;
}

std::vector<std::pair<int, std::string>> RenewalTest::cardKeys() const
{
    // The PIN as second argument is what sets this call apart from the one in cardObjects: private
    // keys are listed only after a login.
    const testutil::ProgramRun dump =
        testutil::runProgram(QStringLiteral(KESTROVA_DUMPCERTS),
                             {QString::fromStdString(card->module()), QString::fromStdString(card->pin())});
    EXPECT_TRUE(dump.succeeded()) << dump.report();
    std::vector<std::pair<int, std::string>> keys;
    const std::regex line("key slot=(\\d+) id=([0-9a-f]*)");
    std::istringstream out(dump.out);
    for (std::string text; std::getline(out, text);) {
        std::smatch m;
        // Lines of another form are passed over silently here, so a changed key format shows up as
        // an empty list.
        if (std::regex_match(text, m, line))
            keys.emplace_back(std::stoi(m[1]), m[2]);
    }
    return keys;
}

void RenewalTest::expectEachCertificateBesideItsKey() const
{
    const auto keys = cardKeys();
    // Without keys the comparison means nothing, and on a card without certificates the loop would
    // pass without checking anything.
    ASSERT_FALSE(keys.empty()) << "no private key could be read from the card";
    // Slot and ID must match together: a certificate with ID 02 on slot 1 needs the key {1, "02"},
    // and {0, "02"} does not count.
    for (const CardObject& object : cardObjects())
        EXPECT_NE(std::find(keys.begin(), keys.end(), std::pair{object.slot, object.id}), keys.end())
            << "certificate \"" << object.label << "\" with key ID " << object.id << " on slot " << object.slot
            << " has no private key beside it";
}

namespace {

// Answers the server error dialog or the message box that ends a run; what it showed goes
// into `seen`.
void answerEnding(Evidence& seen)
{
    answerNext(
        "the server error dialog or a message box",
        [](QWidget* modal) { return qobject_cast<CServerErrorDlg*>(modal) || qobject_cast<QMessageBox*>(modal); },
        [&seen](QWidget* modal) {
            if (auto* error = qobject_cast<CServerErrorDlg*>(modal)) {
                seen.dialog = "server-error";
                seen.caption = error->windowTitle().toStdString();
                seen.text = error->itemText(1032);
                seen.detail = error->itemText(1031);
                // Clicked last, after the texts are read, because the click ends the dialog.
                qobject_cast<QPushButton*>(error->item(platform::IDOK))->click();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                testutil::SeenBox shown;
                testutil::recordAndAnswer(box, shown);
                seen.dialog = "message-box";
                seen.caption = shown.caption;
                seen.text = shown.text;
                seen.detail = shown.details;
                seen.icon = shown.icon == QMessageBox::Warning    ? "warning"
                    : shown.icon == QMessageBox::Critical         ? "error"
                    : shown.icon == QMessageBox::Information      ? "information"
                    : shown.icon == QMessageBox::Question         ? "question"
                                                                  : "none";
            }
        });
}

} // namespace

Evidence RenewalTest::evidence(Evidence e) const
{
    for (const std::string& name : temporaryFiles())
        e.tmp += name + " ";
    std::error_code error;
    // Adds one for a .txt file and zero for others, so further files logged for the same request
    // do not raise the count. A missing log directory counts as zero.
    for (const auto& entry : fs::directory_iterator(ca.logDir(), error))
        e.requests += entry.path().extension() == ".txt";
    e.certs = cardObjects().size();
    e.saved = savedFiles().size();
    e.answers = keptAnswers().size();
    e.interrupted = fileNamesIn(data / "kestrova/interrupted").size();
    e.trace = card->trace();
    return e;
}

Evidence RenewalTest::runToTheEnd(const std::function<void()>& before, int pinDialogs,
                                  const std::function<void(CKestrovaDlg&)>& inDialog)
{
    // Runs before the main dialog is opened, so what it changes is in place when the dialog reads
    // the card and settings.
    if (before)
        before();
    Evidence seen;
    // Stays -1 if the callback does not get as far as reading the code, which then fails the check
    // for 1.
    int exitCode = -1;
    withMainDialog([&](CKestrovaDlg& dlg) {
        if (inDialog)
            inDialog(dlg);
        // Each answer arms the next one: OK on the confirmation arms the PIN dialogs, and the last
        // PIN arms the ending. All of it has to be in place before pressRenew, which sets off the
        // dialogs.
        answerConfirmation(QMessageBox::Ok, [pinDialogs, &seen] { answerPins(pinDialogs, [&seen] { answerEnding(seen); }); });
        pressRenew(dlg);
        exitCode = dlg.exitCode();
        EXPECT_TRUE(dlg.isEnded()) << "the program goes on after the run";
    });
    EXPECT_EQ(exitCode, 1);
    // Collected once the main dialog has closed, so files that the program removes on its way out
    // are not counted.
    return evidence(seen);
}

std::vector<std::string> RenewalTest::temporaryFiles() const
{
    return fileNamesIn(tmp);
}

std::vector<std::string> RenewalTest::savedFiles() const
{
    std::vector<std::string> names = fileNamesIn(data / "kestrova/certificates");
    // The directory also holds kept answers; the extension picks out the certificates.
    std::erase_if(names, [](const std::string& name) { return !name.ends_with(".pem"); });
    return names;
}

std::vector<std::string> RenewalTest::keptAnswers() const
{
    std::vector<std::string> names = fileNamesIn(data / "kestrova/certificates");
    // The same directory as in savedFiles, filtered by the name's beginning whatever the
    // extension.
    std::erase_if(names, [](const std::string& name) { return !name.starts_with("answer-"); });
    return names;
}

std::vector<std::string> RenewalTest::refusedFiles() const
{
    return fileNamesIn(data / "kestrova/refused");
}

} // namespace e2e

#include "e2e_fixture.h"
#include "secretscan.h"

#include "service/credentials.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "platform/registry/registry.h"
#include "platform/signing/pindialog.h"
#include "support/privatebus.h"
#include "support/testpki.h"
#include "ui/servererrordlg.h"

#include <gmock/gmock.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

namespace {

const std::string kPasswordSecret = std::string(kSettingsKeyPath) + "\\" + kClientKeyPasswordName;
// Longer than any one renewal takes.
constexpr int kRunMs = 600000;

} // namespace

std::vector<std::string> RenewalTest::fileNamesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// What the dying run saw; printed as it exits.
struct Ending {
    std::string dialog;
    std::string caption;
    std::string text;
    std::string detail;
};
Ending ending;
const RenewalTest* dying = nullptr;

} // namespace

void RenewalTest::SetUp()
{
    signingtest::CardTest::SetUp();
    USE_PRIVATE_SECRET_STORE();
    registerProvider("Personal CSP");
    std::string whyNot;
    // Made once and handed on to the death tests' processes.
    const testutil::TestPki* shared = testutil::testPki(&whyNot);
    ASSERT_TRUE(shared) << whyNot;
    pki_ = {shared->dir, shared->clientPassword};
    pki = &pki_;
    tmp = dir.path() / "tmp";
    data = dir.path() / "data";
    fs::create_directories(tmp);
    tmpdir_ = std::make_unique<testutil::ScopedEnv>("TMPDIR", tmp.string());
    configureCredentials(pki->file("client-bundle.pem"), pki->file("ca.pem"), pki->clientPassword);
}

void RenewalTest::TearDown()
{
    // Nothing a run wrote holds a password; the shared card's PIN (1234) is too short to
    // search for, the fault tests' card has a long one.
    EXPECT_THAT(secretsFoundIn({work / "log", dir.path() / "home", dir.path() / "machine", tmp, data / "kestrova"},
                               {{"client key password", pki_.clientPassword},
                                {"proxy password", servicetest::TinyProxy::password}}),
                ::testing::IsEmpty());
    if (testutil::onPrivateSecretStore(nullptr)) {
        deleteSecret(kPasswordSecret);
        deleteSecret(std::string(kSettingsKeyPath) + "\\ProxyPassword");
    }
    ca.stop();
    tmpdir_.reset();
    signingtest::CardTest::TearDown();
}

void RenewalTest::configureCredentials(const std::string& keyFile, const std::string& caFile,
                                       const std::optional<std::string>& password)
{
    const testutil::ProgramRun run = testutil::runProgram(
        QStringLiteral(KESTROVA_REGISTRY_TOOL),
        {QStringLiteral("set"), QString::fromStdString((dir.path() / "machine").string()),
         QString::fromStdString(kSettingsKeyPath),
         QString::fromStdString(std::string(kClientKeyFileValue) + "=" + keyFile),
         QString::fromStdString(std::string(kCaCertificateFileValue) + "=" + caFile)});
    ASSERT_TRUE(run.succeeded()) << run.report();
    if (password)
        ASSERT_EQ(writeSecret(kPasswordSecret, *password), SecretStatus::Ok) << "the private secret store does not answer";
    else
        deleteSecret(kPasswordSecret);
}

void RenewalTest::setUserValue(const char* name, const std::string& value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue(name, platform::RegistryValue::fromText(value)), platform::RegistrySuccess);
}

void RenewalTest::setUserNumber(const char* name, unsigned value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue(name, platform::RegistryValue::fromNumber(value)), platform::RegistrySuccess);
}

void RenewalTest::startCa(servicetest::TestCa::Settings settings)
{
    settings.holderCas.push_back((card->dir() / "old-ca.pem").string());
    std::string error;
    ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    setUserValue("HTTPSServer", ca.endpoint());
}

void RenewalTest::withDialog(const std::function<void(CKestrovaDlg&)>& during)
{
    CKestrovaDlg dlg;
    QTimer::singleShot(0, &dlg, [&] {
        during(dlg);
        dlg.EndDialog(platform::IDCANCEL);
    });
    dlg.DoModal();
}

void RenewalTest::pressRenew(CKestrovaDlg& dlg)
{
    qobject_cast<QPushButton*>(dlg.item(platform::IDOK))->click();
}

namespace {

// Types the PIN into `left` PIN dialogs; each arms the answer to the next before it is
// confirmed, and the last runs `afterPins`.
void answerPins(int left, const std::function<void()>& afterPins)
{
    if (left == 0) {
        if (afterPins)
            afterPins();
        return;
    }
    answerNext<platform::PinDialog>("a PIN dialog", [left, afterPins](platform::PinDialog* pin) {
        QTest::keyClicks(pin->findChild<QLineEdit*>(QStringLiteral("pin")), QStringLiteral("1234"));
        answerPins(left - 1, afterPins);
        pin->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    });
}

} // namespace

RenewalEnd RenewalTest::runWorkflow(ScriptedRenewalUi& ui, int pinDialogs)
{
    RenewalEnd end;
    withDialog([&](CKestrovaDlg& dlg) {
        // The notice before the renewal is the scripted one: only the PIN dialogs come.
        if (ui.confirm && pinDialogs > 0)
            answerPins(pinDialogs, {});
        if (pinDialogs == 0)
            testutil::answerNextModal(
                [](QWidget* modal) {
                    ADD_FAILURE() << "a dialog came, " << modal->metaObject()->className() << ", where none may";
                    if (auto* dialog = qobject_cast<QDialog*>(modal))
                        dialog->reject();
                },
                kRunMs);
        end = runRenewal(ui, dlg.m_token, cardData(), dlg.m_email);
        if (pinDialogs == 0)
            testutil::failUnansweredModals(); // withdraws the guard
    });
    return end;
}

void RenewalTest::answerConfirmationAndPins(std::function<void()> afterPins, int pinDialogs)
{
    answerNext<QMessageBox>("confirmation (string 23)", [afterPins, pinDialogs](QMessageBox* box) {
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Obavijest"));
        answerPins(pinDialogs, afterPins);
        box->button(QMessageBox::Ok)->click();
    });
}

std::vector<CardObject> RenewalTest::cardObjects() const
{
    const testutil::ProgramRun dump = testutil::runProgram(QStringLiteral(KESTROVA_DUMPCERTS), {QString::fromStdString(module)});
    EXPECT_TRUE(dump.succeeded()) << dump.report();
    std::vector<CardObject> objects;
    const std::regex line("slot=(\\d+) label=(.*) id=([0-9a-f]*) subject=([0-9a-f]*) issuer=([0-9a-f]*) "
                          "serial=([0-9a-f]*) value=([0-9a-f]*) token=([01]) private=([01])");
    std::istringstream out(dump.out);
    for (std::string text; std::getline(out, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            ADD_FAILURE() << "unexpected line: " << text;
            continue;
        }
        objects.push_back({std::stoi(m[1]), m[2], m[3], m[4], m[5], m[6], m[7], m[8] == "1", m[9] == "1"});
    }
    return objects;
}

std::vector<std::pair<int, std::string>> RenewalTest::cardKeys() const
{
    const testutil::ProgramRun dump =
        testutil::runProgram(QStringLiteral(KESTROVA_DUMPCERTS), {QString::fromStdString(module), QStringLiteral("1234")});
    EXPECT_TRUE(dump.succeeded()) << dump.report();
    std::vector<std::pair<int, std::string>> keys;
    const std::regex line("key slot=(\\d+) id=([0-9a-f]*)");
    std::istringstream out(dump.out);
    for (std::string text; std::getline(out, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            keys.emplace_back(std::stoi(m[1]), m[2]);
    }
    return keys;
}

void RenewalTest::expectEachCertificateBesideItsKey() const
{
    const auto keys = cardKeys();
    ASSERT_FALSE(keys.empty()) << "no private key could be read from the card";
    for (const CardObject& object : cardObjects())
        EXPECT_NE(std::find(keys.begin(), keys.end(), std::pair{object.slot, object.id}), keys.end())
            << "certificate \"" << object.label << "\" with key ID " << object.id << " on slot " << object.slot
            << " has no private key beside it";
}

void RenewalTest::answerEnding()
{
    answerNext(
        "the server error dialog or a message box",
        [](QWidget* modal) { return qobject_cast<CServerErrorDlg*>(modal) || qobject_cast<QMessageBox*>(modal); },
        [](QWidget* modal) {
            if (auto* error = qobject_cast<CServerErrorDlg*>(modal)) {
                ending = {"server-error", error->windowTitle().toStdString(), error->itemText(1032), error->itemText(1031)};
                qobject_cast<QPushButton*>(error->item(platform::IDOK))->click();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                ending = {"message-box", box->windowTitle().toStdString(), box->text().toStdString(), {}};
                box->button(QMessageBox::Ok)->click();
            }
        });
}

void RenewalTest::printEvidence() const
{
    std::string buffer;
    for (char c : keyPasswordBuffer)
        buffer += c ? c : '0';
    std::string temporary;
    for (const std::string& name : temporaryFiles())
        temporary += name + " ";
    int requests = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ca.logDir(), error))
        requests += entry.path().extension() == ".txt";
    std::fprintf(stderr,
                 "<<dialog>>%s<</dialog>><<caption>>%s<</caption>><<text>>%s<</text>><<detail>>%s<</detail>>"
                 "<<buffer>>%s<</buffer>><<tmp>>%s<</tmp>><<certs>>%zu<</certs>><<requests>>%d<</requests>>"
                 "<<saved>>%zu<</saved>><<interrupted>>%zu<</interrupted>><<trace>>%s<</trace>>\n",
                 ending.dialog.c_str(), ending.caption.c_str(), ending.text.c_str(), ending.detail.c_str(),
                 buffer.c_str(), temporary.c_str(), cardObjects().size(), requests, savedFiles().size(),
                 fileNamesIn(data / "kestrova/interrupted").size(),
                 testutil::readFile(work / "log/trace.log").c_str());
}

std::string RenewalTest::runToTheEnd(const std::function<void()>& inChild, int pinDialogs)
{
    std::string report;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dying = this;
            std::atexit([] { dying->printEvidence(); });
            if (inChild)
                inChild();
            withDialog([&](CKestrovaDlg& dlg) {
                answerConfirmationAndPins([] { answerEnding(); }, pinDialogs);
                pressRenew(dlg);
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::Truly([&](const std::string& err) {
            report = err;
            return true;
        }));
    return report;
}

std::string RenewalTest::between(const std::string& report, const std::string& key)
{
    const std::string open = "<<" + key + ">>", close = "<</" + key + ">>";
    const auto begin = report.find(open);
    const auto end = report.find(close, begin);
    return begin == std::string::npos || end == std::string::npos
        ? std::string("<missing>")
        : report.substr(begin + open.size(), end - begin - open.size());
}

std::vector<std::string> RenewalTest::temporaryFiles() const
{
    return fileNamesIn(tmp);
}

std::vector<std::string> RenewalTest::savedFiles() const
{
    return fileNamesIn(data / "kestrova/certificates");
}

} // namespace e2e

// The settings dialog on the offscreen platform, with the settings file, a real secret store
// and, for "Provjeri vezu", the test CA service and tinyproxy.

#include "ui/configurationdlg.h"

#include "support/testca.h"
#include "app/kestrovadlg.h"
#include "service/credentials.h"
#include "config/secretstore.h"
#include "hive_fixture.h"
#include "platform/registry/registry.h"
#include "res/strings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QPointer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>

using platform::IDCANCEL;
using platform::IDOK;
using testutil::answerNext;
using testutil::answerNextModal;

namespace {

// The ids come from the dialog class itself, so renumbering a control there reaches these tests
// without an edit here. The main dialog's 1006 further down is written as a literal.
constexpr int kUseProxy = CConfigurationDlg::kUseProxy;
constexpr int kProxyName = CConfigurationDlg::kProxyName;
constexpr int kProxyPort = CConfigurationDlg::kProxyPort;
constexpr int kProxyUser = CConfigurationDlg::kProxyUser;
constexpr int kProxyPassword = CConfigurationDlg::kProxyPassword;
constexpr int kTestConnection = CConfigurationDlg::kTestConnection;
// Bound by reference, so that a list of array type keeps its length and the range-for in
// expectProxyControlsEnabled can walk it.
const auto& kProxyControls = CConfigurationDlg::kProxyControls;

// The secret's name is the settings key path, one backslash and the value name. SetUp stores the
// client key's password under it, and the "client key unusable" case overwrites it with a wrong
// one.
const std::string kKeyPasswordSecret = std::string(kSettingsKeyPath) + "\\" + kClientKeyPasswordName;

// The helpers hand back what itemAs gives and callers use it at once without a null check, so the
// id must belong to a control of the requested type.
QCheckBox* useProxy(CConfigurationDlg& dialog)
{
    return dialog.itemAs<QCheckBox>(kUseProxy);
}

QLineEdit* edit(CConfigurationDlg& dialog, int id)
{
    return dialog.itemAs<QLineEdit>(id);
}

QPushButton* button(CConfigurationDlg& dialog, int id)
{
    return dialog.itemAs<QPushButton>(id);
}

void click(CConfigurationDlg& dialog, int id)
{
    // A real mouse event, which a disabled button does not react to. A test that needs the command
    // whatever the button's state has to call accept() instead.
    QTest::mouseClick(dialog.item(id), Qt::LeftButton);
}

// Replaces the text of an edit as the user would: select all, then type (or delete).
void retype(CConfigurationDlg& dialog, int id, const QString& text)
{
    QLineEdit* line = edit(dialog, id);
    line->setFocus();
    line->selectAll();
    // Deleting first makes an empty `text` mean "clear the field": the loop below leaves `ascii`
    // true and keyClicks then types nothing.
    QTest::keyClick(line, Qt::Key_Delete);
    // QTest types ASCII only; other text goes in as an input method would put it.
    bool ascii = true;
    // One character decides for the whole string. In "tajna šifra" the š is U+0161, above 0x7F, so
    // all eleven characters go in through a single insert() and none as key presses.
    for (QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(line, text);
    else
        line->insert(text);
}

void expectProxyControlsEnabled(CConfigurationDlg& dialog, bool enabled)
{
    // EXPECT rather than ASSERT, so one run names each control in the wrong state and not just the
    // first.
    for (int id : kProxyControls)
        EXPECT_EQ(dialog.item(id)->isEnabled(), enabled) << "control " << id;
}

// stored() and storedPassword() read the file and the secret store afresh on each call, so a test
// compares what was really saved and not what a dialog still holds in memory.
class SettingsDialogTest : public SecretHiveTest {
protected:
    std::filesystem::path settingsFile() const { return userFile("Software/Traven.json"); }
    void writeSettings(const QJsonObject& values) const
    {
        // The document written holds nothing but the "Vovire" object, so a setting left out of
        // `values` is absent from it and the dialog meets it as never set.
        writeFile(settingsFile(), QJsonDocument(QJsonObject{{"Vovire", values}}).toJson().toStdString());
    }
    // The settings key's values as stored; empty when there are none.
    QJsonObject stored() const
    {
        // No step needs a check of its own: text that does not parse gives a null document, its
        // object() is empty, a missing "Vovire" is undefined, and toObject() turns that into an
        // empty object.
        return QJsonDocument::fromJson(QByteArray::fromStdString(testutil::readFile(settingsFile())))
            .object()
            .value("Vovire")
            .toObject();
    }
    // Any status other than Ok becomes nullopt, while a secret stored as an empty string would
    // come back as an optional holding "". Tests comparing with nullopt therefore also notice an
    // empty password that was saved.
    static std::optional<std::string> storedPassword()
    {
        std::string secret;
        return readSecret(kProxySecret, secret) == SecretStatus::Ok ? std::optional(secret) : std::nullopt;
    }

    // Runs the dialog; `during` acts on it once it shows and must close it.
    static int run(const std::function<void(CConfigurationDlg&)>& during)
    {
        CConfigurationDlg dialog;
        // Armed before DoModal(), which does not return until the dialog is closed. Capturing by
        // reference works for the same reason: `dialog` and `during` outlive the modal loop. If
        // `during` leaves the dialog open, run() does not return.
        answerNextModal([&](QWidget*) { during(dialog); });
        return dialog.DoModal();
    }
};

TEST_F(SettingsDialogTest, FirstUseShowsTheDefaultsAndOkSavesThem)
{
    const int result = run([&](CConfigurationDlg& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Postavke"));
        EXPECT_FALSE(useProxy(dialog)->isChecked());
        expectProxyControlsEnabled(dialog, false);
        EXPECT_EQ(edit(dialog, kProxyPort)->text(), QStringLiteral("8080"));
        EXPECT_TRUE(dialog.item(IDOK)->isEnabled());
        EXPECT_EQ(QApplication::focusWidget(), useProxy(dialog));
        EXPECT_EQ(edit(dialog, kProxyPassword)->echoMode(), QLineEdit::Password);
        testutil::savePicture(&dialog, "settings-proxy-off");
        click(dialog, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    // The whole object is compared, so an extra value fails the test as well as a missing one. The
    // flag must be the number 0, since a JSON false is not equal to it.
    EXPECT_EQ(stored(), (QJsonObject{{"EnableProxy", 0}, {"ProxyName", ""}, {"ProxyPort", 8080}, {"ProxyUsername", ""}}));
    // An empty password field leaves no readable secret behind, not a secret with empty text.
    EXPECT_EQ(storedPassword(), std::nullopt);
}

TEST_F(SettingsDialogTest, PostavkeInTheMainDialogOpensItOverTheMainDialog)
{
    CKestrovaDlg main;
    main.show();
    QApplication::setActiveWindow(&main);
    // The handler has to be in place before the click below opens the dialog. Asking for
    // CConfigurationDlg by type also checks which dialog the button brings up.
    answerNext<CConfigurationDlg>("the settings dialog", [&](CConfigurationDlg* dialog) {
        EXPECT_EQ(dialog->parentWidget(), &main);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Postavke"));
        dialog->close();
    });
    QTest::mouseClick(main.item(1006), Qt::LeftButton);
}

TEST_F(SettingsDialogTest, TabOrderRunsFromTheCheckBoxToTheButtons)
{
    run([&](CConfigurationDlg& dialog) {
        // Tab skips disabled widgets, so the proxy must be on for its edits to take part in the
        // order.
        click(dialog, kUseProxy);
        const QWidget* expected[] = {edit(dialog, kProxyName), edit(dialog, kProxyPort), edit(dialog, kProxyUser),
                                     edit(dialog, kProxyPassword), dialog.item(IDOK), dialog.item(IDCANCEL),
                                     dialog.item(kTestConnection), useProxy(dialog)};
        // With the proxy on, OK is disabled until a host is entered and would drop out of the
        // order too. The focus then goes back to the check box as the starting point.
        retype(dialog, kProxyName, "p");
        useProxy(dialog)->setFocus();
        // Eight Tabs for eight controls. The last expected widget is the check box again, which
        // shows that the order wraps round.
        for (const QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
        }
        click(dialog, IDCANCEL);
    });
}

TEST_F(SettingsDialogTest, OkFollowsTheProxyHost)
{
    // 3128 differs from the default 8080, so the port text checked at the end can only have come
    // from the file. The same object shows after Cancel that nothing was written.
    const QJsonObject before{{"ProxyPort", 3128}};
    writeSettings(before);
    const int result = run([&](CConfigurationDlg& dialog) {
        QWidget* ok = dialog.item(IDOK);
        click(dialog, kUseProxy);
        expectProxyControlsEnabled(dialog, true);
        EXPECT_FALSE(ok->isEnabled()) << "proxy on, no host";
        retype(dialog, kProxyName, "p");
        EXPECT_TRUE(ok->isEnabled()) << "one character";
        retype(dialog, kProxyName, "");
        EXPECT_FALSE(ok->isEnabled()) << "emptied again";
        retype(dialog, kProxyName, "  ");
        EXPECT_TRUE(ok->isEnabled()) << "blanks count as a host";
        // Emptied once more before the proxy goes off, so that the last check shows OK enabled
        // with no host at all: the host matters only while the box is ticked.
        retype(dialog, kProxyName, "");
        click(dialog, kUseProxy);
        expectProxyControlsEnabled(dialog, false);
        EXPECT_TRUE(ok->isEnabled()) << "proxy off";
        EXPECT_EQ(edit(dialog, kProxyPort)->text(), QStringLiteral("3128")) << "disabled edits keep their text";
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(stored(), before);
}

TEST_F(SettingsDialogTest, OkSavesAllFiveAndTheDialogShowsThemAgain)
{
    const int result = run([&](CConfigurationDlg& dialog) {
        click(dialog, kUseProxy);
        retype(dialog, kProxyName, "proxy.example");
        retype(dialog, kProxyPort, "99999");
        retype(dialog, kProxyUser, "korisnik");
        // The blank and the š make the password a test of non-ASCII text on the way into the
        // secret store and back.
        retype(dialog, kProxyPassword, "tajna šifra");
        testutil::savePicture(&dialog, "settings-proxy-on");
        click(dialog, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    // No range check: 99999 is kept as typed.
    EXPECT_EQ(stored(), (QJsonObject{{"EnableProxy", 1}, {"ProxyName", "proxy.example"}, {"ProxyPort", 99999},
                                     {"ProxyUsername", "korisnik"}}));
    // The object compared above has no password member, so the password is found in the secret
    // store and not among the file's values.
    EXPECT_EQ(storedPassword(), "tajna šifra");

    // A second dialog object starts from what was saved, so these checks cover loading rather than
    // leftovers of the first dialog.
    run([&](CConfigurationDlg& dialog) {
        EXPECT_TRUE(useProxy(dialog)->isChecked());
        expectProxyControlsEnabled(dialog, true);
        EXPECT_EQ(edit(dialog, kProxyName)->text(), QStringLiteral("proxy.example"));
        EXPECT_EQ(edit(dialog, kProxyPort)->text(), QStringLiteral("99999"));
        EXPECT_EQ(edit(dialog, kProxyUser)->text(), QStringLiteral("korisnik"));
        EXPECT_EQ(edit(dialog, kProxyPassword)->text(), QStringLiteral("tajna šifra"));
        EXPECT_EQ(edit(dialog, kProxyPassword)->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(dialog.item(IDOK)->isEnabled());
        click(dialog, IDCANCEL);
    });
}

TEST_F(SettingsDialogTest, StoredFlagIsShownAsTheTwoStateBoxCan)
{
    // `checked` is what the box shows and `flag` what m_config holds after loading. The two differ
    // for 2: the box is ticked, yet the 2 is kept. Values above 2, such as 3 or 0xffffffff, load
    // as 0 and leave the box clear.
    struct Case {
        uint32_t stored;
        bool checked;
        uint32_t flag;
    } cases[] = {{0, false, 0}, {1, true, 1}, {2, true, 2}, {3, false, 0}, {0xffffffffu, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The cast keeps the largest case intact: 0xffffffff is 4294967295, too large for an int
        // but exact as a 64-bit JSON number.
        writeSettings({{"EnableProxy", static_cast<qint64>(c.stored)}, {"ProxyName", "p"}});
        run([&](CConfigurationDlg& dialog) {
            EXPECT_EQ(useProxy(dialog)->isChecked(), c.checked);
            EXPECT_EQ(dialog.m_config.enableProxy, c.flag);
            expectProxyControlsEnabled(dialog, c.checked);
            click(dialog, IDCANCEL);
        });
    }
}

TEST_F(SettingsDialogTest, APortThatIsNoNumberIsAskedForOnACheckBoxClick)
{
    const QJsonObject before{{"ProxyName", "p"}, {"ProxyPort", 3128}, {"ProxyUsername", "u"}, {"EnableProxy", 1}};
    writeSettings(before);
    // Each call arms one answer for one message box, so it is repeated before each action that
    // should ask. The box must be answered from a handler because the click that opens it waits
    // for it.
    auto prompt = [](const char* what) {
        answerNext<QMessageBox>(what, [](QMessageBox* box) {
            EXPECT_EQ(box->text(), QStringLiteral("Unesite cijeli broj."));
            box->accept();
        });
    };
    const int result = run([&](CConfigurationDlg& dialog) {
        // The user name is changed along with the port to show where the transfer stops: the flag
        // is taken, the port fails, and the user name after it keeps its old "u" although the edit
        // shows "novi".
        retype(dialog, kProxyUser, "novi");
        retype(dialog, kProxyPort, "");

        prompt("the number prompt on switching the proxy off");
        click(dialog, kUseProxy);
        // The flag is taken before the port and counts; what follows the port is not taken.
        EXPECT_EQ(dialog.m_config.enableProxy, 0u);
        expectProxyControlsEnabled(dialog, false);
        EXPECT_EQ(dialog.m_config.proxyPort, 3128u);
        EXPECT_EQ(dialog.m_config.proxyUsername, "u");

        // The port is still empty, so the click back from 0 to 1 asks a second time. The controls
        // follow the box even though the transfer failed.
        prompt("the number prompt on switching the proxy on");
        click(dialog, kUseProxy);
        EXPECT_EQ(dialog.m_config.enableProxy, 1u);
        expectProxyControlsEnabled(dialog, true);
        // The dialog's own focusWidget() is asked, which remembers the focused child whether or
        // not the dialog is the active window.
        EXPECT_EQ(dialog.focusWidget(), edit(dialog, kProxyPort));

        // OK asks again and stays.
        prompt("the number prompt on OK");
        click(dialog, IDOK);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.focusWidget(), edit(dialog, kProxyPort));
        // Cancel closes the dialog with the port still empty and with no answer armed for a
        // prompt, so leaving does not depend on valid input.
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(stored(), before);
}

TEST_F(SettingsDialogTest, OkWithTheProxyOnAndNoHostAsksForItAndStays)
{
    // Just the flag is stored, so the dialog opens with the proxy on and the host empty, the
    // combination OK must not accept.
    writeSettings({{"EnableProxy", 1}});
    const int result = run([&](CConfigurationDlg& dialog) {
        EXPECT_FALSE(dialog.item(IDOK)->isEnabled());
        QTest::keyClick(edit(dialog, kProxyName), Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible()) << "Enter does nothing while OK is disabled";
        // Armed after the Enter key was tried and before accept() is called, so the box is tied to
        // the command itself. It shows that the check behind OK holds without relying on the
        // disabled button.
        answerNext<QMessageBox>("the request for the proxy's details", [](QMessageBox* box) {
            EXPECT_EQ(box->text().toStdString(), loadString(StringId::ProxyDataMissing));
            EXPECT_EQ(box->windowTitle().toStdString(), loadString(StringId::Error));
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            box->accept();
        });
        static_cast<QDialog&>(dialog).accept(); // the command OK, whatever its button's state
        EXPECT_TRUE(dialog.isVisible());
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(stored(), (QJsonObject{{"EnableProxy", 1}}));
}

TEST_F(SettingsDialogTest, CancelEscapeAndTheCloseBoxSaveNothing)
{
    const QJsonObject before{{"EnableProxy", 0}, {"ProxyName", "stari"}, {"ProxyPort", 8080}, {"ProxyUsername", "u"}};
    const struct {
        const char* name;
        std::function<void(CConfigurationDlg&)> close;
    } cases[] = {
        {"Cancel", [](CConfigurationDlg& dialog) { click(dialog, IDCANCEL); }},
        {"Escape", [](CConfigurationDlg& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
        {"close box", [](CConfigurationDlg& dialog) { dialog.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // File and secret are written again for each way of closing, so a value saved by one case
        // cannot carry over into the next.
        writeSettings(before);
        ASSERT_EQ(writeSecret(kProxySecret, "stara"), SecretStatus::Ok);
        const int result = run([&](CConfigurationDlg& dialog) {
            // The stored flag is 0, so this click turns the proxy on and enables the edits. All
            // five settings are then changed, and a save of any one of them would show up below.
            click(dialog, kUseProxy);
            retype(dialog, kProxyName, "novi");
            retype(dialog, kProxyPort, "1");
            retype(dialog, kProxyUser, "drugi");
            retype(dialog, kProxyPassword, "nova");
            c.close(dialog);
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(storedPassword(), "stara");
    }
}

// "Provjeri vezu": the renewal's service address, client credentials and TLS set-up, the
// proxy as it stands in the dialog.
class ConnectionTestDialogTest : public SettingsDialogTest {
protected:
    void SetUp() override
    {
        SettingsDialogTest::SetUp();
        // A skip in the base SetUp() returns from that function alone. Without this check the
        // set-up would go on and start a server for a test that is not going to run.
        if (IsSkipped())
            return;
        std::string whyNot;
        pki = testutil::testPki(&whyNot);
        ASSERT_TRUE(pki) << whyNot;
        setUserText(kClientKeyFileValue, pki->file("client-bundle.pem"));
        setUserText(kCaCertificateFileValue, pki->file("ca.pem"));
        ASSERT_EQ(writeSecret(kKeyPasswordSecret, pki->clientPassword), SecretStatus::Ok);
        std::string error;
        // The server has to be running before its endpoint() is stored as the service address. A
        // failed ASSERT here keeps the test body from running.
        ASSERT_TRUE(ca.start(*pki, {}, error)) << error;
        setUserText("HTTPSServer", ca.endpoint());
    }

    static void setUserText(const char* name, const std::string& value)
    {
        // The value goes in through the registry interface beside those already there. A failed
        // ASSERT leaves this helper only; the caller carries on, though the test is marked as
        // failed.
        platform::RegistryKey key;
        ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
        ASSERT_EQ(key.setValue(name, platform::RegistryValue::fromText(value)), platform::RegistrySuccess);
    }

    // Ticks the proxy and types its details.
    static void enterProxy(CConfigurationDlg& dialog, const std::string& host, int port, const std::string& user,
                           const std::string& password)
    {
        // The click toggles, so it is sent only when the box is clear. On a ticked box it would
        // switch the proxy off and disable the edits about to be filled.
        if (!useProxy(dialog)->isChecked())
            click(dialog, kUseProxy);
        retype(dialog, kProxyName, QString::fromStdString(host));
        retype(dialog, kProxyPort, QString::number(port));
        retype(dialog, kProxyUser, QString::fromStdString(user));
        retype(dialog, kProxyPassword, QString::fromStdString(password));
    }

    // Clicks "Provjeri vezu" and returns what the result box said: icon, text and details.
    struct Shown {
        // The defaults match no expected result: if the handler never ran, the icon and the text
        // would fail the caller's comparison.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        std::string text;
        std::string details;
    };
    static Shown testConnection(CConfigurationDlg& dialog, const char* picture = nullptr)
    {
        Shown shown;
        // The handler fills `shown` while the click below is still being processed. That click
        // returns after the test has ended and the box is closed, so the references stay valid and
        // `shown` is complete when returned.
        answerNext<QMessageBox>("the connection test's result", [&](QMessageBox* box) {
            shown = {box->icon(), box->text().toStdString(), box->detailedText().toStdString()};
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Provjera veze"));
            EXPECT_EQ(box->parentWidget(), &dialog);
            // A picture name yields three pictures: for "settings-test-failed" the dialog with the
            // suffix "-dialog", the box under the plain name, and, once expanded, the box with
            // "-details".
            if (picture) {
                testutil::savePicture(&dialog, std::string(picture) + "-dialog");
                testutil::savePicture(box, picture);
            }
            // QMessageBox adds its details button with ActionRole when a detailed text is set. The
            // loop finds it by that role and clicks it, and the label must change from show to
            // hide. With no details there is no such button and nothing is checked here.
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::ActionRole) {
                    EXPECT_EQ(b->text(), QStringLiteral("Prikaži detalje..."));
                    b->click();
                    EXPECT_EQ(b->text(), QStringLiteral("Sakrij detalje..."));
                }
            if (picture)
                testutil::savePicture(box, std::string(picture) + "-details");
            box->accept();
        });
        click(dialog, kTestConnection);
        return shown;
    }

    // Set by SetUp() and not freed by the fixture.
    const testutil::TestPki* pki = nullptr;
    servicetest::TestCa ca;
    servicetest::TinyProxy proxy;
};

TEST_F(ConnectionTestDialogTest, ReachesTheServiceDirectly)
{
    run([&](CConfigurationDlg& dialog) {
        const Shown shown = testConnection(dialog);
        EXPECT_EQ(shown.icon, QMessageBox::Information);
        EXPECT_EQ(shown.text, "Veza sa serverom za obnovu digitalne potvrde je uspješno uspostavljena.");
        // The service answers the test's GET with 405; the detail says it answered, not that it refused.
        EXPECT_TRUE(shown.details.starts_with("The service at " + ca.endpoint() + " answered: the connection works. "))
            << shown.details;
        EXPECT_NE(shown.details.find("HTTP status 405 is the service's answer to it."), std::string::npos) << shown.details;
        // The label is back to its idle text once the result has been shown. whileTesting() below
        // relies on that label to tell a running test from a finished one.
        EXPECT_EQ(button(dialog, kTestConnection)->text(), QStringLiteral("Provjeri &vezu"));
        click(dialog, IDCANCEL);
    });
}

TEST_F(ConnectionTestDialogTest, UsesTheProxyAsTypedWithoutSavingIt)
{
    // A missing tinyproxy fails the test instead of skipping it, so the proxy path cannot go
    // untested unnoticed.
    if (access(servicetest::TinyProxy::path, X_OK) != 0)
        FAIL() << "tinyproxy is not installed (Debian package tinyproxy; scripts/setup installs it)";
    std::string error;
    ASSERT_TRUE(proxy.start(dir.path() / "proxy", ca.port(), error)) << error;
    const QJsonObject before = stored();
    // The trace is read below from log/trace.log under this directory, so the folder must exist
    // and the working directory be switched before the dialog runs. `cwd` is a named object so
    // that the switch lasts to the end of the test.
    std::filesystem::create_directories(dir.path() / "log");
    const testutil::ScopedCwd cwd(dir.path());
    const int result = run([&](CConfigurationDlg& dialog) {
        enterProxy(dialog, "127.0.0.1", proxy.port(), servicetest::TinyProxy::user, "kriva");
        Shown shown = testConnection(dialog);
        EXPECT_EQ(shown.icon, QMessageBox::Warning);
        EXPECT_EQ(shown.text, "Proxy server „127.0.0.1“ traži prijavu: korisničko ime i lozinka nisu prihvaćeni.");
        EXPECT_NE(shown.details.find("HTTP status 401"), std::string::npos) << shown.details;

        // Just the password is typed again in the same dialog, so the second test must take the
        // fields as they stand at that moment and not as the first test saw them.
        retype(dialog, kProxyPassword, servicetest::TinyProxy::password);
        shown = testConnection(dialog);
        EXPECT_EQ(shown.text, "Veza sa serverom za obnovu digitalne potvrde je uspješno uspostavljena.");
        EXPECT_NE(shown.details.find("Through the proxy 127.0.0.1:" + std::to_string(proxy.port())), std::string::npos)
            << shown.details;
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    // The proxy's own log confirms that the tunnel was requested through it. A direct connection
    // would also reach the service and give the same success text.
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(ca.port())), std::string::npos) << proxy.log();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(storedPassword(), std::nullopt);
    // The trace tells what was tried and how it went, and never a password.
    const std::string trace = testutil::readFile(dir.path() / "log/trace.log");
    EXPECT_NE(trace.find("Testing the connection to " + ca.endpoint()), std::string::npos) << trace;
    EXPECT_NE(trace.find("Testing through proxy server 127.0.0.1:" + std::to_string(proxy.port())), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Connection test: proxy authentication."), std::string::npos) << trace;
    EXPECT_NE(trace.find("Connection test: connected."), std::string::npos) << trace;
    // Three passwords must be absent: the wrong proxy password, the right one, and the one for the
    // client key, which is not typed into the dialog at all. find() returning npos means absent.
    for (const std::string& secret :
         {std::string("kriva"), std::string(servicetest::TinyProxy::password), pki->clientPassword})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

TEST_F(ConnectionTestDialogTest, SaysWhichStageFailed)
{
    // Chosen once, because the number goes into the dialog and into the text expected from it.
    const int nobody = servicetest::freePort();
    // Cut to 16 bits, 99999 would become 34463 and 2147483648 would become 0. The expected texts
    // name the number as typed, so such a cut would show. `text` must match exactly, while
    // `detail` is looked for as a part of the details.
    struct Case {
        const char* name;
        std::function<void(CConfigurationDlg&)> enter;
        std::string text;
        std::string detail;
        const char* picture;
    } cases[] = {
        {"proxy port where nothing listens",
         [&](CConfigurationDlg& dialog) { enterProxy(dialog, "127.0.0.1", nobody, "", ""); },
         "Proxy server „127.0.0.1“ (ulaz " + std::to_string(nobody)
             + ") je odbio vezu ili nije odgovorio na vrijeme. Provjerite ime servera i ulaz.",
         "127.0.0.1: Connection refused", "settings-test-failed"},
        {"proxy name unknown",
         [&](CConfigurationDlg& dialog) { enterProxy(dialog, "proxy.kestrova-test.invalid", 3128, "", ""); },
         "Proxy server „proxy.kestrova-test.invalid“ nije pronađen. Provjerite ime servera.",
         "proxy.kestrova-test.invalid cannot be resolved", nullptr},
        // Ports are 16 bits wide; the number is named as typed, never taken modulo 65536.
        {"proxy port above 65535",
         [&](CConfigurationDlg& dialog) { enterProxy(dialog, "127.0.0.1", 99999, "", ""); },
         "Ulaz 99999 proxy servera „127.0.0.1“ nije ispravan: ulaz mora biti broj od 1 do 65535. Ispravite polje "
         "„Ulaz“.",
         "The proxy port 99999 is not a TCP port (1 to 65535).", "settings-test-port"},
        {"proxy port of 2^31",
         [&](CConfigurationDlg& dialog) {
             // enterProxy() takes an int, and 2147483648 is one more than a 32-bit int holds. A
             // placeholder port of 1 goes in first and the digits are then typed over it.
             enterProxy(dialog, "127.0.0.1", 1, "", "");
             retype(dialog, kProxyPort, QStringLiteral("2147483648"));
         },
         "Ulaz 2147483648 proxy servera „127.0.0.1“ nije ispravan: ulaz mora biti broj od 1 do 65535. Ispravite "
         "polje „Ulaz“.",
         "The proxy port 2147483648 is not a TCP port", nullptr},
        {"client key unusable",
         [&](CConfigurationDlg&) { ASSERT_EQ(writeSecret(kKeyPasswordSecret, "kriva"), SecretStatus::Ok); },
         "Vezu nije moguće uspostaviti: podaci za zaštićenu vezu sa serverom (ključ programa, njegova lozinka ili "
         "potvrde ovjeritelja) nisu ispravno podešeni. Obratite se administratoru.",
         "does not decrypt", nullptr},
    };
    // Each case gets a new dialog and ends with Cancel, so no proxy details pass from one case to
    // the next. The secret store is not reset: the wrong key password written by the last case
    // stays, which is why that case has to stay last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](CConfigurationDlg& dialog) {
            c.enter(dialog);
            const Shown shown = testConnection(dialog, c.picture);
            EXPECT_EQ(shown.icon, QMessageBox::Warning);
            EXPECT_EQ(shown.text, c.text);
            EXPECT_NE(shown.details.find(c.detail), std::string::npos) << shown.details;
            click(dialog, IDCANCEL);
        });
    }
}

// An address that is not https is refused before anything is tried, in the words the renewal
// uses.
TEST_F(ConnectionTestDialogTest, RefusesAPlainHttpAddress)
{
    servicetest::TestCa plain;
    servicetest::TestCa::Settings settings;
    settings.plainHttp = true;
    std::string error;
    ASSERT_TRUE(plain.start(*pki, settings, error)) << error;
    // Replaces the https address stored by SetUp(). The server behind it is really running, so a
    // request sent by mistake would arrive and be seen in its log.
    setUserText("HTTPSServer", plain.endpoint());
    run([&](CConfigurationDlg& dialog) {
        const Shown shown = testConnection(dialog, "settings-test-plain-http");
        EXPECT_EQ(shown.icon, QMessageBox::Warning);
        EXPECT_EQ(shown.text, "Adresa servera za obnovu digitalne potvrde „" + plain.endpoint()
                                  + "“ ne koristi zaštićenu vezu. Program šalje zahtjeve samo zaštićenom vezom, na "
                                    "adresu koja počinje sa „https://“. Obratite se administratoru.");
        // The literal above fixes the wording, and this line ties it to serviceAddressProblem(),
        // so the dialog cannot drift away from the shared text.
        EXPECT_EQ(shown.text, serviceAddressProblem(plain.endpoint()));
        EXPECT_NE(shown.details.find("is not an https address that names a host"), std::string::npos) << shown.details;
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(plain.logged(1, "http"), "");
}

// No result box may come after a cancel: one that does fails the test and is closed.
void expectNoDialog()
{
    // ADD_FAILURE records the failure and goes on, so close() still runs. A box left open would
    // hold the test in its modal loop.
    answerNextModal([](QWidget* modal) {
        ADD_FAILURE() << "a dialog came after the cancel";
        modal->close();
    }, 600000);
}

// Runs `action` on the GUI thread once the dialog shows a connection test under way.
void whileTesting(CConfigurationDlg& dialog, std::function<void()> action)
{
    // The condition is checked from the event loop and may outlast the dialog. The QPointer,
    // copied into the lambda, turns null when the dialog is destroyed, and the condition is then
    // false instead of touching a dead object.
    const QPointer<CConfigurationDlg> on(&dialog);
    testutil::when("the connection test under way",
                   [on] { return on && button(*on, kTestConnection)->text() == QStringLiteral("Prekini"); }, action);
}

// A server that takes the TCP connection and never begins TLS: the test waits until cancelled.
class MuteServer {
public:
    // Nothing ever calls accept(): once listen() succeeds, the kernel completes incoming
    // connections by itself. A client thus sees a successful connect followed by silence, which
    // keeps the connection test waiting for as long as a test needs.
    MuteServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // sin_port is left at 0, so bind() picks a free port and getsockname() reads it back in
        // network byte order. A failure at any step leaves port_ at 0, which the tests catch with
        // ASSERT_GT(mute.port(), 0).
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 8) == 0
            && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~MuteServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ConnectionTestDialogTest, TheTestRunsWhileTheDialogAnswersAndCanBeCancelled)
{
    // A proxy that never answers the tunnel request.
    MuteServer mute;
    ASSERT_GT(mute.port(), 0);
    const int result = run([&](CConfigurationDlg& dialog) {
        expectNoDialog();
        enterProxy(dialog, "127.0.0.1", mute.port(), "", "");
        bool checked = false;
        // Armed before the click that starts the test, because that click does not return until
        // the test has stopped. The lambda runs inside it, which is also why it may capture
        // `checked` and `dialog` by reference.
        whileTesting(dialog, [&] {
            // The dialog's own events are handled while the test waits.
            checked = true;
            EXPECT_EQ(button(dialog, kTestConnection)->text(), QStringLiteral("Prekini"));
            EXPECT_FALSE(dialog.item(IDOK)->isEnabled());
            retype(dialog, kProxyUser, "tipkano tokom provjere");
            EXPECT_EQ(edit(dialog, kProxyUser)->text(), QStringLiteral("tipkano tokom provjere"));
            // The same button cancels while it reads "Prekini", so this second click ends the wait
            // begun by the first.
            click(dialog, kTestConnection);
        });
        click(dialog, kTestConnection);
        // Shows that the lambda really ran. Without it, a test that ended at once would pass with
        // none of the checks inside having been made.
        EXPECT_TRUE(checked);
        EXPECT_EQ(button(dialog, kTestConnection)->text(), QStringLiteral("Provjeri &vezu"));
        EXPECT_TRUE(dialog.item(IDOK)->isEnabled());
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(ConnectionTestDialogTest, EscapeDuringTheTestClosesTheDialogOnceItStopped)
{
    MuteServer mute;
    ASSERT_GT(mute.port(), 0);
    // Here the mute server stands in for the service itself and no proxy is entered, so the wait
    // is for the TLS handshake and not for a tunnel.
    setUserText("HTTPSServer",
                "https://127.0.0.1:" + std::to_string(mute.port()) + "/caBA/CertificateServer/services/cserverSOAP");
    // Taken after the address was changed, so the comparison at the end sees only what the dialog
    // might have written.
    const QJsonObject before = stored();
    CConfigurationDlg dialog;
    answerNextModal([&](QWidget*) {
        expectNoDialog();
        whileTesting(dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
        // No Cancel follows this click. The Escape sent during the test must close the dialog on
        // its own, or DoModal() below would not return.
        click(dialog, kTestConnection);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(stored(), before);
}

} // namespace

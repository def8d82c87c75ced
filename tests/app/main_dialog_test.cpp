#include "app/kestrovaapp.h"
#include "app/kestrovadlg.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "platform/registry/registry.h"
#include "support/privatebus.h"
#include "support/test_util.h"
#include "support/virtualcard.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>


namespace {

// A control of the main dialog found by its text where it has no id.
QWidget* byText(const CKestrovaDlg& dlg, const QString& text)
{
    for (QWidget* w : dlg.findChildren<QWidget*>()) {
        if (auto l = qobject_cast<QLabel*>(w); l && l->text() == text)
            return w;
        if (auto g = qobject_cast<QGroupBox*>(w); g && g->title() == text)
            return w;
    }
    return nullptr;
}

TEST(MainDialog, HasEveryControlOfItsTemplateAtItsPlaceAndInItsState)
{
    CKestrovaDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), QString("TRAVEN CA - obnova digitalne potvrde"));
    EXPECT_EQ(dlg.size(), dlg.mapDialogRect(0, 0, 409, 246).size());

    const struct {
        int id;
        const char* text;
        int x, y, w, h;
        bool enabled;
        bool readOnly;
    } controls[] = {
        {1016, "&Uputstvo", 7, 224, 50, 14, true, false},
        {1, "&Obnovi", 352, 224, 50, 14, true, false},
        {2, "&Zatvori", 297, 224, 50, 14, true, false},
        {-1, "Podaci o imaocu potvrde", 7, 45, 193, 85, true, false},
        {-1, "Ime", 16, 63, 12, 8, true, false},
        {1000, "", 55, 60, 135, 14, true, true},
        {-1, "Prezime", 15, 78, 26, 8, true, false},
        {1017, "", 55, 75, 135, 14, true, true},
        {-1, "Preduzeće", 15, 93, 35, 8, true, false},
        {1001, "", 55, 90, 135, 14, true, true},
        {-1, "E-mail", 15, 108, 25, 8, true, false},
        {1002, "", 55, 105, 135, 14, true, false},
        {-1, "Stara digitalna potvrda", 208, 45, 193, 85, true, false},
        {1003, "", 256, 60, 135, 14, true, true},
        {1004, "", 256, 75, 135, 14, true, true},
        {-1, "Validnost", 216, 93, 34, 8, true, false},
        {1005, "", 256, 90, 135, 14, true, true},
        {1019, "Pregled", 341, 110, 50, 14, true, false},
        {1034, "Nova digitalna potvrda", 8, 134, 394, 83, false, false},
        {1035, "Imaoc", 16, 150, 24, 8, false, false},
        {1023, "", 65, 147, 325, 14, false, true},
        {1036, "Izdavatelj", 16, 165, 35, 8, false, false},
        {1010, "", 65, 162, 135, 14, false, true},
        {1037, "Serijski br.", 16, 180, 35, 8, false, false},
        {1011, "", 65, 177, 135, 14, false, true},
        {1038, "Validnost", 16, 195, 34, 8, false, false},
        {1012, "", 65, 192, 135, 14, false, true},
        {1020, "Pregled", 340, 167, 50, 14, false, false},
        {1006, "Pos&tavke", 117, 224, 50, 14, true, false},
        {1039, "&Arhiva", 62, 224, 50, 14, true, false},
    };
    for (const auto& c : controls) {
        QWidget* w = c.id != -1 ? dlg.item(c.id) : byText(dlg, QString::fromUtf8(c.text));
        ASSERT_TRUE(w) << c.id << " " << c.text;
        if (c.id == -1 && QString::fromUtf8(c.text) == "Validnost")
            continue; // two labels share this text; the new group's one is checked by id
        EXPECT_EQ(w->geometry(), dlg.mapDialogRect(c.x, c.y, c.w, c.h)) << c.id << " " << c.text;
        EXPECT_EQ(dlg.itemText(c.id), c.id == -1 ? "" : std::string(c.text)) << c.id;
        EXPECT_EQ(w->isEnabled(), c.enabled) << c.id << " " << c.text;
        if (auto edit = qobject_cast<QLineEdit*>(w)) {
            EXPECT_EQ(edit->isReadOnly(), c.readOnly) << c.id;
        }
    }
    EXPECT_TRUE(dlg.itemAs<QPushButton>(1)->isDefault());
    EXPECT_TRUE(dlg.itemAs<QPushButton>(1019)->isFlat());
    EXPECT_TRUE(dlg.itemAs<QPushButton>(1020)->isFlat());
}

// The default virtual card, made once for this test program.
const testutil::VirtualCard& defaultCard()
{
    std::string error;
    const testutil::VirtualCard* card = testutil::VirtualCard::shared(&error);
    if (!card)
        throw std::runtime_error(error); // fails the test with the script's output
    return *card;
}

TEST(MainDialog, ShowsItsIconAndAFinishedLayout)
{
    testutil::CardRun run(defaultCard());
    CKestrovaDlg dlg;
    testutil::answerNextModal([&](QWidget*) {
        EXPECT_FALSE(dlg.windowIcon().isNull());
        EXPECT_EQ(dlg.focusWidget(), dlg.item(1016)); // first control in tab order
        const std::string png = testutil::savePicture(&dlg, "main-dialog");
        EXPECT_FALSE(QPixmap(QString::fromStdString(png)).isNull());
        dlg.close();
    });
    dlg.DoModal();
}

TEST(MainDialog, EscapeCloseBoxAndZatvoriEndTheRunWithoutRenewing)
{
    const struct {
        const char* how;
        std::function<void(CKestrovaDlg&)> act;
    } ways[] = {
        {"Escape", [](CKestrovaDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"close box", [](CKestrovaDlg& d) { d.close(); }},
        {"&Zatvori", [](CKestrovaDlg& d) { d.itemAs<QPushButton>(2)->click(); }},
    };
    for (const auto& way : ways) {
        testutil::CardRun run(defaultCard());
        CKestrovaDlg dlg;
        testutil::answerNextModal([&](QWidget*) { way.act(dlg); });
        EXPECT_EQ(dlg.DoModal(), platform::IDCANCEL) << way.how;
        EXPECT_EQ(run.trace().find("renewal business"), std::string::npos) << way.how;
    }
}

TEST(Application, FirstTraceLineOfARunIsTheEntrySeparator)
{
    testutil::CardRun run(defaultCard());
    testutil::answerNextModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    EXPECT_FALSE(theApp.InitInstance());
    const std::string log = run.trace();
    const auto firstLineEnd = log.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos);
    EXPECT_EQ(log.substr(19, firstLineEnd - 19), " ---------- Application entry ---------");
    EXPECT_NE(log.find("Loading PKCS#11 library..."), std::string::npos);
}

// A plain-text proxy password an earlier version left in the settings is in the secret store,
// and out of the settings file, before the main dialog shows.
TEST(Application, StartMovesAPlainProxyPasswordIntoTheSecretStore)
{
    USE_PRIVATE_SECRET_STORE();
    testutil::CardRun run(defaultCard());
    const std::string secretName = std::string(kSettingsKeyPath) + "\\ProxyPassword";
    deleteSecret(secretName);
    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue("ProxyPassword", platform::RegistryValue::fromText("stara lozinka")),
              platform::RegistrySuccess);
    bool plainWhenShown = true;
    testutil::answerNextModal([&](QWidget* modal) {
        platform::RegistryValue value;
        plainWhenShown = key.queryValue("ProxyPassword", value) == platform::RegistrySuccess;
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_FALSE(plainWhenShown);
    std::string stored;
    EXPECT_EQ(readSecret(secretName, stored), SecretStatus::Ok);
    EXPECT_EQ(stored, "stara lozinka");
    EXPECT_NE(run.trace().find("Proxy password moved from the settings file into the secret store"), std::string::npos);
    EXPECT_EQ(run.trace().find("stara lozinka"), std::string::npos);
    deleteSecret(secretName);
}

// The real executable: the separator lands before anything else, and only where "log" exists.
TEST(Application, ExecutableWritesTheSeparatorOnlyWhereLogExists)
{
    const auto& card = defaultCard();
    testutil::TempDir withLog, withoutLog;
    std::filesystem::create_directory(withLog.path() / "log");
    QProcess a, b;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("SOFTHSM2_CONF", QString::fromStdString(card.softhsmConf()));
    for (auto [process, dir] : {std::pair{&a, &withLog}, std::pair{&b, &withoutLog}}) {
        std::filesystem::copy_file(card.libp11Ini(), dir->path() / "libp11.ini");
        process->setWorkingDirectory(QString::fromStdString(dir->str()));
        process->setProcessEnvironment(env);
        process->start(KESTROVA_EXECUTABLE, {});
        ASSERT_TRUE(process->waitForStarted());
    }
    // Wait until the first run has read the card, then stop both.
    const auto trace = withLog.path() / "log" / "trace.log";
    EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::readFile(trace).find("Expiry date:") != std::string::npos; }, 60000))
        << "the first run did not write the card's expiry date into its trace within 60 s";
    a.kill();
    b.waitForFinished(500); // give the second run the same head start, then stop it
    b.kill();
    a.waitForFinished();
    b.waitForFinished();

    const std::string log = testutil::readFile(trace);
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(19, log.find('\n') - 19), " ---------- Application entry ---------");
    EXPECT_NE(log.find("Expiry date:"), std::string::npos);
    EXPECT_EQ(std::filesystem::directory_iterator(withoutLog.path())->path().filename(), "libp11.ini");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(withoutLog.path()), {}), 1);
}

} // namespace

/*
 * Checks the main window and the program's start at three levels: a dialog object built in the
 * test process, theApp.InitInstance run in that process, and the executable started as a process
 * of its own. Where a test enters a modal loop, it first gets a virtual card ready and leaves an
 * action with answerNextModal, because the call that opens the dialog returns only after that
 * action has closed it. Results are then read from the widgets, the card's trace, the settings and
 * secret store, or the process's output and exit code. The executable's tests also steer it
 * through its working folder and environment.
 */
#include "app/kestrovaapp.h"
#include "app/kestrovadlg.h"
#include "support/program.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "platform/registry/registry.h"
#include "support/privatebus.h"
#include "support/test_util.h"
#include "support/virtualcard.h"

#include <QApplication>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// A control of the main dialog found by its text where it has no id.
QWidget* byText(const CKestrovaDlg& dlg, const QString& text)
{
    // The search goes through nested children too and takes the first label or group box whose
    // text matches exactly. Buttons and edit fields are not considered, and null is returned when
    // nothing matches.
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
    // The dialog is only constructed, not run, so this needs no card and sees the state before any
    // certificate is read.
    CKestrovaDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), QString("TRAVEN CA - obnova digitalne potvrde"));
    EXPECT_EQ(dlg.size(), dlg.mapDialogRect(0, 0, 409, 246).size());

    // Positions and sizes are in dialog units, which mapDialogRect turns into pixels for the font
    // in use. An id of -1 marks a control that has to be found by its text. The readOnly column
    // counts only for edit fields; for other controls its value is not looked at.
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
        // Stops the test at a missing control, since the lines below use the pointer.
        ASSERT_TRUE(w) << c.id << " " << c.text;
        if (c.id == -1 && QString::fromUtf8(c.text) == "Validnost")
            continue; // two labels share this text; the new group's one is checked by id
        EXPECT_EQ(w->geometry(), dlg.mapDialogRect(c.x, c.y, c.w, c.h)) << c.id << " " << c.text;
        // For a row without an id this asks for item -1, which has to give an empty text; the
        // row's real text was already matched by byText. Rows with an id compare the text with its
        // "&" mnemonic, as in "Pos&tavke".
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

TEST(MainDialog, ShowsItsIconAndAFinishedLayout)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    CKestrovaDlg dlg;
    // Has to be set up before DoModal, which blocks until the dialog ends. The checks run while
    // the dialog is open, and the close at their end is what lets DoModal return.
    testutil::answerNextModal([&](QWidget*) {
        EXPECT_FALSE(dlg.windowIcon().isNull());
        EXPECT_EQ(dlg.focusWidget(), dlg.item(1016)); // first control in tab order
        const std::string png = testutil::savePicture(&dlg, "main-dialog");
        // Loading the file again shows that a readable picture was really written, not just that a
        // path came back.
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
    // Each way gets a new card and a new dialog, so a trace or state left by one way cannot decide
    // the result of the next.
    for (const auto& way : ways) {
        testutil::PrivateCard card;
        ASSERT_TRUE(card.ready()) << card.error();
        CKestrovaDlg dlg;
        testutil::answerNextModal([&](QWidget*) { way.act(dlg); });
        EXPECT_EQ(dlg.DoModal(), platform::IDCANCEL) << way.how;
        // The return value alone would not show a renewal that had started before the dialog
        // closed, so the trace is searched for its line as well.
        EXPECT_EQ(card.trace().find("renewal business"), std::string::npos) << way.how;
    }
}

TEST(Application, FirstTraceLineOfARunIsTheEntrySeparator)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    testutil::answerNextModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    // InitInstance runs the main dialog itself and returns false after it has closed, so the trace
    // is complete when it is read below.
    EXPECT_FALSE(theApp.InitInstance());
    const std::string log = card.trace();
    const auto firstLineEnd = log.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos);
    // The time stamp takes 19 characters, ten for the date, one space and eight for the time. The
    // rest of the first line therefore starts at index 19, with the space before the dashes.
    EXPECT_EQ(log.substr(19, firstLineEnd - 19), " ---------- Application entry ---------");
    EXPECT_NE(log.find("Loading PKCS#11 library..."), std::string::npos);
}

// A plain-text proxy password an earlier version left in the settings is in the secret store,
// and out of the settings file, before the main dialog shows.
TEST(Application, StartMovesAPlainProxyPasswordIntoTheSecretStore)
{
    USE_PRIVATE_SECRET_STORE();
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    const std::string secretName = std::string(kSettingsKeyPath) + "\\ProxyPassword";
    // Clears what an earlier run may have stored under this name, so the value read at the end can
    // only come from this start.
    deleteSecret(secretName);
    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue("ProxyPassword", platform::RegistryValue::fromText("stara lozinka")),
              platform::RegistrySuccess);
    // Starts as true so that the test fails if the dialog never shows and the handler below never
    // runs.
    bool plainWhenShown = true;
    testutil::answerNextModal([&](QWidget* modal) {
        platform::RegistryValue value;
        // Asked while the dialog is open: looking only after InitInstance has returned could not
        // tell a move made before the dialog from one made on closing.
        plainWhenShown = key.queryValue("ProxyPassword", value) == platform::RegistrySuccess;
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_FALSE(plainWhenShown);
    std::string stored;
    EXPECT_EQ(readSecret(secretName, stored), SecretStatus::Ok);
    EXPECT_EQ(stored, "stara lozinka");
    EXPECT_NE(card.trace().find("Proxy password moved from the settings file into the secret store"), std::string::npos);
    // The move is traced, but the password itself must not appear in the trace.
    EXPECT_EQ(card.trace().find("stara lozinka"), std::string::npos);
}

// The real executable: the separator lands before anything else, and only where "log" exists.
TEST(Application, ExecutableWritesTheSeparatorOnlyWhereLogExists)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    testutil::TempDir withLog, withoutLog;
    std::filesystem::create_directory(withLog.path() / "log");
    testutil::Program a, b;
    for (auto [program, dir] : {std::pair{&a, &withLog}, std::pair{&b, &withoutLog}}) {
        // Each run gets the card's libp11.ini in its own working folder. The two folders differ
        // only in the "log" folder, so that alone accounts for a different outcome.
        std::filesystem::copy_file(card.virtualCard().libp11Ini(), dir->path() / "libp11.ini");
        testutil::ProgramOptions options;
        options.workingDirectory = dir->path();
        ASSERT_TRUE(program->start(QStringLiteral(KESTROVA_EXECUTABLE), {}, options)) << program->end().problem;
    }
    // Wait until the first run has read the card, then stop both.
    const auto trace = withLog.path() / "log" / "trace.log";
    EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::readFile(trace).find("Expiry date:") != std::string::npos; }, 60000))
        << "the first run did not write the card's expiry date into its trace within 60 s";
    // The program would otherwise stay open with its window, as nobody closes it here.
    a.kill();
    b.waitForEnd(500); // give the second run the same head start, then stop it
    b.kill();

    const std::string log = testutil::readFile(trace);
    // Keeps the substr below from throwing on an empty or very short trace, as a start position
    // beyond the end would.
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(19, log.find('\n') - 19), " ---------- Application entry ---------");
    EXPECT_NE(log.find("Expiry date:"), std::string::npos);
    EXPECT_EQ(std::filesystem::directory_iterator(withoutLog.path())->path().filename(), "libp11.ini");
    // One entry in all, together with the name checked above, means that the run made neither a
    // "log" folder nor any other file beside the copied libp11.ini.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(withoutLog.path()), {}), 1);
}

// A serial number longer than its field shows whole as the field's tool tip; a text that fits
// keeps the field's own tip (or none).
TEST(MainDialog, AFieldTooNarrowForItsTextShowsAllOfItAsItsToolTip)
{
    CKestrovaDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const std::string serial = "7f3a9c0e5b21d4e8a6f0c3b7e9d2a4f1c8e0b6d3"; // 20 bytes, as CAs give them
    // Asks for a tip by sending the help event straight to the middle of the field, without moving
    // the mouse or waiting for the hover delay. An earlier tip is hidden first.
    const auto tipOf = [&](int id) {
        QToolTip::hideText();
        QWidget* field = dlg.item(id);
        const QPoint at = field->rect().center();
        QHelpEvent help(QEvent::ToolTip, at, field->mapToGlobal(at));
        QApplication::sendEvent(field, &help);
        // A widget without a tip ignores the event; the tip of an earlier case fades only later.
        return help.isAccepted() && QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Each field is tried with a text that is too long and one that fits. With both a long text
    // and a tip of its own, the field shows the text first and its own tip on the next line; with
    // a short text only its own tip, if there is one, remains.
    const struct {
        int id;
        std::string text;
        QString ownTip;
        QString shown;
    } cases[] = {
        {1004, serial, {}, QString::fromStdString(serial)},
        {1004, "0a11", {}, {}},
        {1005, "ponedjeljak, 14. decembar 2026. 12:00:00 " + serial, QStringLiteral("ističe za 12 dana"),
         QString::fromStdString("ponedjeljak, 14. decembar 2026. 12:00:00 " + serial) + QStringLiteral("\nističe za 12 dana")},
        {1005, "1.3.2026.", QStringLiteral("ističe za 12 dana"), QStringLiteral("ističe za 12 dana")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dlg.setItemText(c.id, c.text);
        // Set after the text, so a tip put together once when the text was set would lack this
        // part. Every row sets it, which also clears the one left by the row before.
        dlg.item(c.id)->setToolTip(c.ownTip);
        EXPECT_EQ(tipOf(c.id), c.shown);
    }
    QToolTip::hideText();
    testutil::savePicture(&dlg, "main-dialog-long-serial");
}

// The executable's command line: what it does not take is refused in Bosnian with the usage
// and exit code 64; without a display the window ends with a message and exit code 69 instead
// of Qt's abort. The manual page names both codes.
TEST(Application, CommandLineRefusesWhatItDoesNotTakeAndTellsWhenNoDisplayIsThere)
{
    testutil::TempDir work;
    // Declared after the folder and so destroyed before it: the process leaves the folder before
    // the folder goes.
    const testutil::ScopedCwd cwd(work.path());
    const testutil::ProgramRun help = testutil::runProgram(KESTROVA_EXECUTABLE, {"--help"});
    // The help text is part of the expected output of several rows below, so nothing can be
    // compared without it.
    ASSERT_TRUE(help.succeeded()) << help.report();
    ASSERT_TRUE(help.out.starts_with("Upotreba: kestrova [OPCIJA]\n")) << help.out;

    using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
    const Env noDisplay = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                           {"QT_QPA_PLATFORM", std::nullopt}};
    // The out column must match exactly, while errStart is only the beginning of the error output.
    // An empty errStart with a nonzero exit code marks the row whose message may come after other
    // output.
    const struct {
        const char* name;
        QStringList arguments;
        Env env;
        int exitCode;
        std::string out;
        std::string errStart;
    } cases[] = {
        {"unknown option", {"--bogus"}, {}, 64, "", "kestrova: nepoznata opcija „--bogus“\n\n" + help.out},
        {"unknown short option", {"-x"}, {}, 64, "", "kestrova: nepoznata opcija „-x“\n\n" + help.out},
        {"Qt's own option", {"-platform", "offscreen"}, {}, 64, "", "kestrova: nepoznata opcija „-platform“\n"},
        {"argument", {"potvrda.pem"}, {}, 64, "", "kestrova: program ne prima argument „potvrda.pem“\n\n" + help.out},
        {"-h is --help", {"-h"}, {}, 0, help.out, ""},
        {"no display named", {}, noDisplay, 69, "", "kestrova: nema ekrana na kojem bi se prikazao prozor programa"},
        {"a display that cannot be opened", {}, {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"QT_QPA_PLATFORM", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}},
         69, "", ""},
    };
    const std::string cannotOpen = "kestrova: ekran nije moguće otvoriti, pa se prozor programa ne može prikazati.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings have to last until the program has ended, so they are held here for the
        // whole pass and released before the next row sets its own.
        std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
        testutil::ProgramOptions options;
        options.timeoutMs = 30000;
        const testutil::ProgramRun run = testutil::runProgram(KESTROVA_EXECUTABLE, c.arguments, options);
        // Holds the reason when the program did not end by itself, for instance because a window
        // stayed open past the time limit.
        EXPECT_EQ(run.problem, "") << run.report();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.report();
        EXPECT_EQ(run.out, c.out);
        // An empty errStart matches anything, so the unopenable display gets its real check in the
        // condition below. The "-h" row has an empty errStart too, but its exit code 0 keeps it
        // out of there.
        EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
        if (c.errStart.empty() && c.exitCode != 0) { // after the platform's own warnings
            EXPECT_NE(run.err.find(cannotOpen), std::string::npos) << run.err;
        }
        // Qt's own English ending never shows.
        EXPECT_EQ(run.err.find("This application failed to start"), std::string::npos) << run.err;
    }

    const std::string manual = testutil::readFile(KESTROVA_SOURCE_DIR "/dist/kestrova.1.in");
    // Cuts away everything before the exit status heading, so a code named earlier in the page
    // does not count. Without the heading, find gives npos and substr throws, which fails the
    // test.
    const std::string exitStatus = manual.substr(manual.find(".SH EXIT STATUS"));
    for (const char* code : {"\n.B 64\n", "\n.B 69\n"})
        EXPECT_NE(exitStatus.find(code), std::string::npos) << code;
}

} // namespace

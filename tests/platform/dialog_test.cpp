/*
 * Exercises the dialog layer from template text up to running windows: parsing, control layout,
 * data exchange, modal runs, message boxes, cursors and window activation. A modal call blocks
 * until its window closes, so tests that expect a window first arm a callback through testutil and
 * only then make the call; the callback runs inside the modal loop, reads what is on screen and
 * closes it. Results are compared once the call has returned, from locals the callback filled.
 * ProbeDialog, built from template 900, is the common subject, and its counters and fields show
 * which virtual methods and handlers ran.
 */
#include "platform/dialogs/dialog.h"
#include "platform/dialogs/dialogtemplate.h"
#include "platform/dialogs/messagebox.h"
#include "platform/dialogs/modal.h"
#include "platform/dialogs/waitcursor.h"
#include "support/test_util.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QValidator>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

using platform::ControlTemplate;
using platform::parseDialogTemplate;

namespace {

TEST(DialogTemplateParser, ReadsHeaderControlsAndStyles)
{
    std::string error;
    // The raw string hands the parser its backslashes untouched, so turning \" into a quote and \n
    // into a line break is the parser's work and not the C++ compiler's. The template also mixes
    // in a full-line comment, a trailing comment after the styles and a label with id -1.
    auto dlg = parseDialogTemplate(R"(# comment
dialog 7 100 50 "Naslov \"x\""
font 9 "MS Sans Serif"
style appwindow
edit 10 "a\nb" 1 2 3 4 readonly password   # trailing comment
label -1 "" 5 6 7 8
)",
                                   &error);
    ASSERT_TRUE(dlg) << error;
    EXPECT_EQ(dlg->id, 7);
    EXPECT_EQ(dlg->caption, "Naslov \"x\"");
    EXPECT_EQ(dlg->fontPoints, 9);
    EXPECT_TRUE(dlg->appWindow);
    EXPECT_FALSE(dlg->minimizeBox);
    // The size is asserted, not just expected, because controls[0] and controls[1] are indexed
    // below.
    ASSERT_EQ(dlg->controls.size(), 2u);
    const ControlTemplate& edit = dlg->controls[0];
    EXPECT_EQ(edit.kind, ControlTemplate::Kind::Edit);
    EXPECT_EQ(edit.text, "a\nb");
    EXPECT_EQ(std::tie(edit.x, edit.y, edit.width, edit.height), std::make_tuple(1, 2, 3, 4));
    EXPECT_TRUE(edit.has(ControlTemplate::ReadOnly) && edit.has(ControlTemplate::Password));
    EXPECT_FALSE(edit.has(ControlTemplate::Disabled));
    EXPECT_TRUE(edit.takesFocus());
    // The second control is the label, which must stay out of the keyboard focus although it sits
    // in the same list as the edit.
    EXPECT_FALSE(dlg->controls[1].takesFocus());
}

TEST(DialogTemplateParser, MinimizeBoxOnlyWhenAskedFor)
{
    const auto styled = [](const char* style) {
        return parseDialogTemplate(QString("dialog 1 10 10 \"x\"\n") + style + "\n");
    };
    EXPECT_FALSE(styled("style appwindow")->minimizeBox);
    // The two styles are independent: minimizebox alone must not turn the dialog into an app
    // window, just as appwindow alone must not add the minimise button.
    EXPECT_FALSE(styled("style minimizebox")->appWindow);
    EXPECT_TRUE(styled("style minimizebox")->minimizeBox);
    EXPECT_TRUE(styled("style appwindow minimizebox")->appWindow);
}

TEST(DialogTemplateParser, RejectsBrokenTemplatesWithTheLine)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"dialog 1 10 10 \"open", "line 1: unterminated string"},
        {"dialog 1 10 \"x\"", "line 1: expected: dialog"},
        {"edit 1 \"\" 1 2 3 4", "line 1: control before the dialog line"},
        {"dialog 1 10 10 \"x\"\nslider 1 \"\" 1 2 3 4", "line 2: unknown control kind"},
        {"dialog 1 10 10 \"x\"\nedit 1 \"\" 1 2 3", "line 2: expected: <kind>"},
        {"dialog 1 10 10 \"x\"\nedit 1 \"\" 1 2 3 four", "line 2: expected: <kind>"},
        {"dialog 1 10 10 \"x\"\nedit 1 \"\" 1 2 3 4 bold", "line 2: unknown control style"},
        {"dialog 1 10 10 \"x\"\nedit 5 \"\" 1 2 3 4\nedit 5 \"\" 1 2 3 4", "line 3: duplicate control id"},
        {"dialog 1 10 10 \"x\"\nstyle tool", "line 2: unknown dialog style"},
        {"font 0 \"x\"", "line 1: expected: font"},
        {"# nothing", "no dialog line"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseDialogTemplate(QString::fromUtf8(c.text), &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

// Test dialog over template 900 that exposes its exchanged fields and counts the calls it gets.
// The ids used here must match the controls in that template.
class ProbeDialog : public platform::Dialog {
public:
    ProbeDialog() : platform::Dialog(900)
    {
        // The handler only counts and does not call EndDialog, which lets a test press button 1006
        // during a modal run and then check that the run went on.
        onCommand(1006, [this] { ++actions; });
    }
    std::string name = "Ana";
    unsigned port = 8080;
    int flag = 1;
    // Zero leaves initialisation alone; another value is passed to EndDialog from OnInitDialog and
    // becomes the result of DoModal.
    int endInInit = 0;
    int actions = 0;
    int cancels = 0;

protected:
    void DoDataExchange(platform::DataExchange& dx) override
    {
        // One list of calls serves both directions: UpdateData(false) fills the controls from
        // these fields, UpdateData(true) reads the controls back into them. A new field therefore
        // needs a single line here.
        dx.text(1001, name);
        dx.number(1002, port);
        dx.check(1005, flag);
    }
    bool OnInitDialog() override
    {
        platform::Dialog::OnInitDialog();
        if (endInInit)
            EndDialog(endInInit);
        return true;
    }
    void OnCancel() override
    {
        // Counted in the override, so a test can tell a run that ended through OnCancel from one
        // that ended another way.
        ++cancels;
        platform::Dialog::OnCancel();
    }
};

TEST(Dialog, BuildsControlsAtDialogUnitsWithTheirStylesAndTabOrder)
{
    ProbeDialog dlg;
    EXPECT_EQ(dlg.windowTitle(), QString("Probni dijalog"));
    // The template's size is in dialog units, 200 by 120, and has to pass through the same
    // conversion as the controls.
    EXPECT_EQ(dlg.size(), dlg.mapDialogRect(0, 0, 200, 120).size());

    // Base units follow the font: 4 horizontal dialog units are one average character.
    const QRect unit = dlg.mapDialogRect(0, 0, 4, 8);
    const QFontMetrics fm(dlg.font());
    // Vertically, 8 dialog units make one font height, which must match to the pixel. The width
    // below is an average over 26 letters and may be fractional, so it is allowed to differ by one
    // pixel.
    EXPECT_EQ(unit.height(), fm.height());
    EXPECT_NEAR(unit.width(), fm.horizontalAdvance("abcdefghijklmnopqrstuvwxyz") / 26.0, 1.0);

    // Expected rectangles go through mapDialogRect instead of being fixed pixel numbers, so the
    // checks hold whatever font the machine supplies.
    EXPECT_EQ(dlg.item(1001)->geometry(), dlg.mapDialogRect(50, 7, 100, 14));
    EXPECT_EQ(dlg.item(1)->geometry(), dlg.mapDialogRect(145, 100, 50, 14));
    EXPECT_EQ(dlg.itemAs<QLineEdit>(1003)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dlg.itemAs<QLineEdit>(1004)->isReadOnly());
    // Control 1004 is both read-only and disabled; these are separate styles and each has to reach
    // the widget.
    EXPECT_FALSE(dlg.item(1004)->isEnabled());
    EXPECT_EQ(dlg.itemText(1004), "samo čitanje");
    EXPECT_TRUE(dlg.itemAs<QPushButton>(1)->isDefault());
    EXPECT_TRUE(dlg.itemAs<QPushButton>(1006)->isFlat());
    int pos = 0;
    QString typed = "12a";
    // Invalid, unlike Intermediate, makes the line edit refuse the keystroke, so a letter cannot
    // be typed into the port. validate takes both arguments by reference, hence the two locals.
    EXPECT_EQ(dlg.itemAs<QLineEdit>(1002)->validator()->validate(typed, pos), QValidator::Invalid);
    EXPECT_EQ(dlg.item(4242), nullptr);

    // Cancel (2) comes before OK (1), so the order cannot be had by sorting ids. The disabled edit
    // 1004 is listed too: disabling a widget does not take it out of the focus chain.
    const std::vector<int> tabOrder = {1001, 1002, 1003, 1004, 1005, 1006, 2, 1};
    QWidget* w = dlg.item(tabOrder[0]);
    for (size_t i = 1; i < tabOrder.size(); ++i) {
        w = w->nextInFocusChain();
        // Qt's focus chain also links widgets that take no focus, such as labels, so these are
        // stepped over before comparing.
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        EXPECT_EQ(w, dlg.item(tabOrder[i])) << "after control " << tabOrder[i - 1];
    }
}

TEST(Dialog, DataExchangeMovesFieldsBothWays)
{
    ProbeDialog dlg;
    ASSERT_TRUE(dlg.UpdateData(false));
    EXPECT_EQ(dlg.itemText(1001), "Ana");
    EXPECT_EQ(dlg.itemText(1002), "8080");
    EXPECT_TRUE(dlg.itemAs<QCheckBox>(1005)->isChecked());

    // Letters outside ASCII check that the text survives the trip from control to std::string as
    // UTF-8.
    dlg.setItemText(1001, "Đorđe Ćosić");
    dlg.setItemText(1002, "3128");
    dlg.itemAs<QCheckBox>(1005)->setChecked(false);
    ASSERT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.name, "Đorđe Ćosić");
    EXPECT_EQ(dlg.port, 3128u);
    EXPECT_EQ(dlg.flag, 0);
}

TEST(Dialog, NumberThatIsNotANumberFailsTellsTheUserAndFocusesTheEdit)
{
    ProbeDialog dlg;
    dlg.show();
    // Setting text from code bypasses the validator, which is how an edit can hold something that
    // is no number when the exchange runs.
    dlg.setItemText(1002, "");
    std::string told;
    // Must be armed before UpdateData, which opens a message box and does not return until it is
    // closed. Any modal window is closed, but only a message box fills told, so another kind of
    // window would fail the check below.
    testutil::answerNextModal([&](QWidget* modal) {
        if (auto box = qobject_cast<QMessageBox*>(modal))
            told = box->text().toStdString();
        modal->close();
    });
    EXPECT_FALSE(dlg.UpdateData(true));
    EXPECT_FALSE(told.empty());
    // A failed conversion leaves the field as it was: the port keeps 8080 and is not set to 0.
    EXPECT_EQ(dlg.port, 8080u);
    EXPECT_EQ(dlg.focusWidget(), dlg.item(1002));
}

TEST(Dialog, EndDialogDuringInitialisationReturnsWithoutShowing)
{
    ProbeDialog dlg;
    // OnInitDialog calls EndDialog(3) before the window appears. No answer is armed, since no
    // window is expected to wait for one.
    dlg.endInInit = 3;
    EXPECT_EQ(dlg.DoModal(), 3);
    EXPECT_FALSE(dlg.isVisible());
}

// A template the resources lack or hold wrong is a build fault: it is traced, and a dialog made
// from it is never shown, its modal run failing at once.
TEST(Dialog, AMissingOrWrongTemplateIsTracedAndItsDialogFailsWithoutShowing)
{
    testutil::TempDir dir;
    // The trace is looked for in log/trace.log under the working directory, so the test moves into
    // a directory of its own. Being declared after dir, this object is destroyed before it.
    const testutil::ScopedCwd cwd(dir.path());
    std::filesystem::create_directory("log");
    for (const auto& [id, why] : {std::pair{902, "holds dialog 901"}, std::pair{903, "missing"}}) {
        EXPECT_TRUE(platform::dialogTemplate(id).broken) << id;
        platform::Dialog dialog(id);
        EXPECT_EQ(dialog.DoModal(), -1) << id;
        EXPECT_FALSE(dialog.isVisible()) << id;
        const std::string line = "Dialog template " + std::to_string(id) + ": " + why;
        EXPECT_NE(testutil::readFile(dir.path() / "log" / "trace.log").find(line), std::string::npos) << line;
    }
    // Template 902 wrongly holds the text of dialog 901; that must not mark the real 901 as
    // broken.
    EXPECT_FALSE(platform::dialogTemplate(901).broken);
}

TEST(Dialog, CommandsEscapeEnterAndCloseBoxEndTheModalRun)
{
    // The first three ways pass through OnCancel exactly once and the last two not at all. Enter
    // is sent to the edit 1001, not to the dialog, and still has to end the run with IDOK as the
    // default button does.
    const struct {
        const char* how;
        std::function<void(ProbeDialog&)> act;
        int result;
        int cancels;
    } cases[] = {
        {"Escape", [](ProbeDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, platform::IDCANCEL, 1},
        {"close box", [](ProbeDialog& d) { d.close(); }, platform::IDCANCEL, 1},
        {"Cancel button", [](ProbeDialog& d) { d.itemAs<QPushButton>(2)->click(); }, platform::IDCANCEL, 1},
        {"Enter", [](ProbeDialog& d) { QTest::keyClick(d.item(1001), Qt::Key_Return); }, platform::IDOK, 0},
        {"OK button", [](ProbeDialog& d) { d.itemAs<QPushButton>(1)->click(); }, platform::IDOK, 0},
    };
    for (const auto& c : cases) {
        ProbeDialog dlg;
        testutil::answerNextModal([&](QWidget*) {
            dlg.itemAs<QPushButton>(1006)->click(); // a command handler does not end the run
            c.act(dlg);
        });
        EXPECT_EQ(dlg.DoModal(), c.result) << c.how;
        EXPECT_EQ(dlg.cancels, c.cancels) << c.how;
        // Exactly one: the button's handler ran, and neither Enter nor the other ways of closing
        // triggered it again.
        EXPECT_EQ(dlg.actions, 1) << c.how;
        EXPECT_FALSE(dlg.isVisible()) << c.how;
    }
}

TEST(Dialog, WindowsFollowTheirTemplatesStyle)
{
    const struct {
        int templateId;
        bool window; // a window of its own (task-bar entry), not a dialog
        bool minimize;
    } cases[] = {
        {102, true, false}, // the main dialog: an app window without a minimise button
        {900, false, false},
        {901, true, true},
    };
    for (const auto& c : cases) {
        platform::Dialog dlg(c.templateId);
        const Qt::WindowFlags flags = dlg.windowFlags();
        EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), c.minimize) << c.templateId;
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint)) << c.templateId;
        // The window type is compared as a whole because Qt::Dialog contains the Qt::Window bit;
        // testing that flag alone would hold for both kinds.
        EXPECT_EQ(dlg.windowType(), c.window ? Qt::Window : Qt::Dialog) << c.templateId;
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << c.templateId;
    }
}

TEST(MessageBox, ButtonsIconsAndResults)
{
    // accept clicks OK, otherwise Escape is pressed. Escape gives IDCANCEL when there is a Cancel
    // button, but IDOK on a box whose only button is OK. A null picture means that no screenshot
    // is saved.
    const struct {
        unsigned type;
        bool accept;
        int result;
        QMessageBox::Icon icon;
        std::set<std::string> buttons;
        const char* picture;
    } cases[] = {
        {platform::MB_OK | platform::MB_ICONERROR, true, platform::IDOK, QMessageBox::Critical, {"U redu"}, "messagebox-ok"},
        {platform::MB_OK | platform::MB_ICONWARNING, false, platform::IDOK, QMessageBox::Warning, {"U redu"}, nullptr},
        {platform::MB_OKCANCEL | platform::MB_ICONWARNING, true, platform::IDOK, QMessageBox::Warning,
         {"U redu", "Odustani"}, "messagebox-okcancel"},
        {platform::MB_OKCANCEL | platform::MB_ICONINFORMATION, false, platform::IDCANCEL, QMessageBox::Information,
         {"U redu", "Odustani"}, nullptr},
    };
    for (const auto& c : cases) {
        // Copied out while the box is up, because it is only at hand inside the callback and the
        // comparisons come after messageBox has returned.
        QMessageBox::Icon icon{};
        std::set<std::string> buttons;
        QString text;
        testutil::answerNext<QMessageBox>("the message box", [&](QMessageBox* box) {
            icon = box->icon();
            for (QAbstractButton* button : box->buttons())
                buttons.insert(button->text().toStdString());
            text = box->text();
            if (c.picture)
                testutil::savePicture(box, c.picture);
            if (c.accept)
                box->button(QMessageBox::Ok)->click();
            else
                QTest::keyClick(box, Qt::Key_Escape);
        });
        // The text uses Windows line ends; the box must show "\n" alone, without a stray carriage
        // return.
        EXPECT_EQ(platform::messageBox("prvi red\r\ndrugi red", "Naslov", c.type), c.result);
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(text, QString("prvi red\ndrugi red"));
    }
}

// The standard buttons of Qt's own dialogs, once the program has shown a dialog of its own.
TEST(StandardButtons, QtsOwnDialogsSpeakBosnian)
{
    // Called directly so that the test does not depend on another test having shown a dialog
    // first.
    platform::installStandardButtonTexts();
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), QStringLiteral("U redu"));
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Odustani"));

    QMessageBox question(QMessageBox::Question, "Naslov", "Pitanje?", QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(question.button(QMessageBox::Ok)->text(), QStringLiteral("U redu"));
    EXPECT_EQ(question.button(QMessageBox::Cancel)->text(), QStringLiteral("Odustani"));

    for (auto mode : {QFileDialog::AcceptSave, QFileDialog::AcceptOpen}) {
        QFileDialog files(nullptr, "Izvoz digitalne potvrde", QDir::tempPath());
        // A native file dialog has no Qt button box to search, so Qt's own widgets are forced.
        files.setOption(QFileDialog::DontUseNativeDialog);
        files.setAcceptMode(mode);
        std::set<std::string> texts;
        for (QPushButton* button : files.findChild<QDialogButtonBox*>()->findChildren<QPushButton*>())
            texts.insert(button->text().toStdString());
        // The accept button's text follows the mode and carries a mnemonic ampersand, while the
        // cancel button has none. As a set, the comparison ignores button order but catches an
        // extra button.
        EXPECT_EQ(texts, (std::set<std::string>{mode == QFileDialog::AcceptSave ? "&Sačuvaj" : "&Otvori", "Odustani"}));
        if (mode == QFileDialog::AcceptSave)
            testutil::savePicture(&files, "file-dialog-save");
    }
}

// Every dialog that waits for the user shows the arrow, also under the caller's busy cursor,
// and the busy cursor comes back after it.
TEST(ArrowCursor, OverEveryDialogShownUnderTheWaitCursor)
{
    const struct {
        const char* what;
        std::function<void()> show;
    } dialogs[] = {
        {"message box", [] { platform::messageBox("Tekst", "Naslov", platform::MB_OK); }},
        {"template dialog", [] {
             ProbeDialog dlg;
             dlg.DoModal();
         }},
    };
    for (const auto& d : dialogs) {
        for (bool busy : {true, false}) {
            SCOPED_TRACE(std::string(d.what) + (busy ? " under the wait cursor" : ""));
            // The optional makes the wait cursor conditional yet keeps it alive to the end of the
            // iteration, past the checks made after the dialog has closed.
            std::optional<platform::WaitCursor> wait;
            if (busy)
                wait.emplace();
            // Stays empty when no override cursor is in force, which is what a dialog without a
            // busy caller must show: the arrow is set only to cover another cursor.
            std::optional<Qt::CursorShape> shown;
            testutil::answerNextModal([&](QWidget* modal) {
                if (const QCursor* cursor = QGuiApplication::overrideCursor())
                    shown = cursor->shape();
                qobject_cast<QDialog*>(modal)->reject();
            });
            d.show();
            EXPECT_EQ(shown, busy ? std::optional<Qt::CursorShape>(Qt::ArrowCursor) : std::nullopt);
            if (busy) {
                EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
            }
        }
        // Both rounds are over and the wait cursor is gone, so an override left here would mean
        // that a set and a restore did not pair up.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

// Once a dialog closes, the window under it takes the keys again: without a window manager
// nothing else gives it the focus back, and its keyboard shortcuts would go nowhere.
TEST(ModalRun, TheWindowUnderADialogIsActiveAgainWhenItCloses)
{
    QWidget main;
    main.show();
    main.activateWindow();
    // The main window has to be active beforehand, or its being active at the end would prove
    // nothing about the dialog.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    const struct {
        const char* what;
        std::function<void()> show;
    } dialogs[] = {
        {"message box", [&] { platform::messageBox("Tekst", "Naslov", platform::MB_OK, &main); }},
        {"template dialog", [] {
             ProbeDialog dlg;
             dlg.DoModal();
         }},
    };
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.what);
        QWidget* shown = nullptr;
        testutil::answerNextModal([&](QWidget* modal) {
            // Kept only to prove that a dialog came. The window may be destroyed by the time show
            // returns, so the pointer is compared with null and not dereferenced.
            shown = modal;
            modal->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(modal));
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        d.show();
        ASSERT_NE(shown, nullptr);
        // Activation arrives through the event loop some time after the dialog closes, so it is
        // polled for up to five seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &main; }, 5000))
            << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
    }
}

// The window that was active under a dialog went away while it showed (a progress window
// hidden as its work ended): the window the dialog was shown over takes the keys.
TEST(ModalRun, WhenTheWindowUnderADialogHasGoneTheWindowItWasShownOverIsActive)
{
    QWidget main;
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    QDialog progress(&main);
    progress.show();
    progress.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&progress));
    // Three windows are stacked: main, progress owned by main, and this dialog owned by progress.
    QDialog dialog(&progress);
    bool shown = false;
    testutil::answerNextModal([&](QWidget* modal) {
        shown = true;
        modal->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(modal));
        // Hidden while the dialog is still running, so the window that was active before it can no
        // longer take the focus back and main has to.
        progress.hide();
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    EXPECT_EQ(platform::execModal(dialog), QDialog::Rejected);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &main; }, 5000))
        << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
}

// The test helpers that answer dialogs name the dialog they waited for and never hang.
TEST(AnsweringDialogs, AnotherDialogFirstFailsAtOnceAndIsClosed)
{
    // Passes only if the block yields exactly one non-fatal failure with this text. The inner
    // check on IDCANCEL is thus covered as well: were it to fail, there would be two. The message
    // says platform::Dialog because ProbeDialog has no Q_OBJECT, so Qt reports the class name of
    // its base.
    EXPECT_NONFATAL_FAILURE(
        {
            testutil::answerNext<QMessageBox>("the confirmation", [](QMessageBox* box) { box->accept(); });
            ProbeDialog dlg;
            EXPECT_EQ(dlg.DoModal(), platform::IDCANCEL);
        },
        "waited for the confirmation, but platform::Dialog \"Probni dijalog\" came first");
}

TEST(AnsweringDialogs, DialogThatNeverCameFailsNamingIt)
{
    EXPECT_NONFATAL_FAILURE(
        {
            testutil::answerNext<QMessageBox>("the confirmation", [](QMessageBox* box) { box->accept(); });
            testutil::failUnansweredModals();
        },
        "the confirmation never came");
    // A dialog that may come within a time is no failure when it does not.
    testutil::answerNextModal([](QWidget* modal) { modal->close(); }, 0);
    // Runs outside the macro, so a complaint about the optional answer armed with a time of 0
    // would fail this test.
    testutil::failUnansweredModals();
}

TEST(AnsweringDialogs, DialogsOpenWhenArmedAndWindowsWithoutAModalRunAreNotTheAnswer)
{
    ProbeDialog outer;
    bool answeredInner = false;
    // The callback runs within the outer dialog's modal run and arms a second answer there, so two
    // waits are nested.
    testutil::answerNext<platform::Dialog>("the outer dialog", [&](platform::Dialog* dlg) {
        // A progress-like window: modal, but shown without a run of its own.
        QDialog progress;
        progress.setWindowModality(Qt::ApplicationModal);
        progress.show();
        // Armed while the outer dialog and the progress window are already open. The helper must
        // pass over both and wait for the box that messageBox opens next.
        testutil::answerNext<QMessageBox>("the inner box", [&](QMessageBox* box) {
            answeredInner = true;
            box->accept();
        });
        platform::messageBox("Unutra", "Naslov", platform::MB_OK, dlg);
        // Reached only after the inner box has closed, since messageBox blocks; it then ends the
        // outer run with the result checked below.
        dlg->EndDialog(platform::IDOK);
    });
    EXPECT_EQ(outer.DoModal(), platform::IDOK);
    EXPECT_TRUE(answeredInner);
}

} // namespace

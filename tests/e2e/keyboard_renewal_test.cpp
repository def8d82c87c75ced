// A whole renewal by keyboard alone: the manual and the settings opened and closed, the e-mail
// reached with Tab and typed, "&Obnovi" by its mnemonic, the confirmation and the PIN dialogs
// answered with the PIN typed and Return, the closing notice and the main dialog closed with
// Escape. No mouse event reaches the program.
#include "e2e_fixture.h"

#include "ui/configurationdlg.h"
#include "platform/signing/pindialog.h"
#include "ui/manualdlg.h"
#include "ui/renewalenddlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QPointer>
#include <QTimer>

#include <gmock/gmock.h>

using namespace e2e;
using testing::SizeIs;

namespace {

// Counts the mouse button events that reach any object of the program.
class MouseWatch : public QObject {
public:
    MouseWatch() { qApp->installEventFilter(this); }
    ~MouseWatch() override { qApp->removeEventFilter(this); }
    int events = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            ++events;
            break;
        default:
            break;
        }
        return false;
    }
};

using testutil::press;
using testutil::type;

// Waits until `dialog` is the application's active window, which a window manager makes of a
// new dialog (the offscreen platform is asked to); key presses reach it from then on. Each
// answer below waits so, as a user waits for the dialog to show.
bool becomesActive(QWidget* dialog)
{
    if (QApplication::activeWindow() != dialog)
        dialog->activateWindow();
    return QTest::qWaitFor([dialog] { return QApplication::activeWindow() == dialog; });
}

// Runs `next` once `dialog` is the topmost modal window again (a dialog it opened has gone)
// and active; key presses then reach it.
void whenOnTop(QWidget& dialog, std::function<void()> next)
{
    const QPointer<QWidget> on(&dialog);
    testutil::when(
        "the main dialog on top again", [on] { return on && QApplication::activeModalWidget() == on; },
        [on, next] {
            ASSERT_TRUE(becomesActive(on));
            next();
        });
}

// Types the PIN into the PIN dialog and confirms it with Return; the last one arms `after`.
void answerPinByKeyboard(int left, const std::function<void()>& after)
{
    answerNext<platform::PinDialog>("a PIN dialog", [left, after](platform::PinDialog* dialog) {
        ASSERT_TRUE(becomesActive(dialog));
        EXPECT_EQ(QApplication::focusWidget(), dialog->findChild<QLineEdit*>(QStringLiteral("pin")));
        type(QStringLiteral("1234"));
        if (left > 1)
            answerPinByKeyboard(left - 1, after);
        else
            after();
        press(Qt::Key_Return);
    });
}

class KeyboardRenewalTest : public RenewalTest {};

TEST_F(KeyboardRenewalTest, RenewsWithTabMnemonicsReturnThePinAndEscape)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    const std::vector<CardObject> before = cardObjects();
    ASSERT_THAT(before, SizeIs(2));
    const QString email = QStringLiteral("amra.tastatura@example.ba");
    MouseWatch mouse;
    bool manualShown = false, settingsShown = false, ended = false;

    CKestrovaDlg dlg;
    // The steps, each started once the main dialog is on top again; the last comes first.
    const std::function<void()> closeRenewed = [&] {
        // Renewed: "&Obnovi" is off and the e-mail is read-only; Escape closes the program.
        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
        EXPECT_TRUE(dlg.itemAs<QLineEdit>(1002)->isReadOnly());
        press(Qt::Key_Escape);
    };
    const std::function<void()> typeEmailAndRenew = [&] {
        // Tab to the e-mail, type a new one over it, and renew with Alt+O.
        for (int i = 0; i < 20 && QApplication::focusWidget() != dlg.item(1002); ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), dlg.item(1002));
        press(Qt::Key_A, Qt::ControlModifier);
        type(email);
        EXPECT_EQ(dlg.itemText(1002), email.toStdString());
        testutil::savePicture(&dlg, "keyboard-email-typed");
        answerNext<QMessageBox>("confirmation (string 23)", [&](QMessageBox* box) {
            ASSERT_TRUE(becomesActive(box));
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Obavijest"));
            answerPinByKeyboard(2, [&] {
                answerNext<CRenewalEndDlg>("renewal-finished dialog", [&](CRenewalEndDlg* end) {
                    ended = true;
                    ASSERT_TRUE(becomesActive(end));
                    press(Qt::Key_Escape);
                    whenOnTop(dlg, closeRenewed);
                });
            });
            press(Qt::Key_Return); // "U redu" is the default
        });
        press(Qt::Key_O, Qt::AltModifier);
    };
    const std::function<void()> openSettings = [&] {
        // "Pos&tavke" by its mnemonic; Escape leaves the settings unchanged.
        answerNext<CConfigurationDlg>("the settings", [&](CConfigurationDlg* settings) {
            settingsShown = true;
            ASSERT_TRUE(becomesActive(settings));
            EXPECT_EQ(QApplication::focusWidget()->window(), settings);
            press(Qt::Key_Escape);
            whenOnTop(dlg, typeEmailAndRenew);
        });
        press(Qt::Key_T, Qt::AltModifier);
    };
    QTimer::singleShot(0, &dlg, [&] {
        ASSERT_TRUE(becomesActive(&dlg));
        // The focus starts on the first control, "&Uputstvo": Return opens the manual.
        EXPECT_EQ(QApplication::focusWidget(), dlg.item(1016));
        testutil::savePicture(&dlg, "keyboard-start");
        answerNext<CManualDlg>("the manual", [&](CManualDlg* manual) {
            manualShown = true;
            ASSERT_TRUE(becomesActive(manual));
            // The body has the keys as the manual opens: they scroll the text.
            EXPECT_EQ(QApplication::focusWidget(), manual->item(1017));
            auto body = manual->itemAs<QTextEdit>(1017);
            const int top = body->verticalScrollBar()->value();
            press(Qt::Key_PageDown);
            EXPECT_GT(body->verticalScrollBar()->value(), top);
            press(Qt::Key_Escape);
        });
        press(Qt::Key_Return);
        whenOnTop(dlg, openSettings);
    });
    EXPECT_EQ(dlg.DoModal(), platform::IDCANCEL);

    EXPECT_TRUE(manualShown);
    EXPECT_TRUE(settingsShown);
    EXPECT_TRUE(ended);
    EXPECT_EQ(mouse.events, 0);
    const std::vector<CardObject> after = cardObjects();
    EXPECT_THAT(after, SizeIs(4));
    // The service got the e-mail as typed.
    EXPECT_NE(ca.logged(1, "txt").find(email.toStdString()), std::string::npos) << ca.logged(1, "txt");
}

// Escape in the PIN dialog, at once or after a wrong PIN, cancels the renewal; the progress
// window it came over goes, and the main dialog has the keys again by itself: nothing here
// activates it.
void cancelInThePinDialog(CKestrovaDlg& dlg, bool wrongPinFirst)
{
    bool asked = false, backWithKeys = false;
    const std::function<void()> escapeInThePinDialog = [&] {
        answerNext<platform::PinDialog>("a PIN dialog", [&](platform::PinDialog* dialog) {
            asked = true;
            ASSERT_TRUE(becomesActive(dialog));
            testutil::when(
                "the main dialog on top again", [&] { return QApplication::activeModalWidget() == &dlg; },
                [&] {
                    backWithKeys = QTest::qWaitFor([&] { return QApplication::activeWindow() == &dlg; }, 5000);
                    EXPECT_TRUE(backWithKeys) << "active: "
                                              << (QApplication::activeWindow()
                                                      ? QApplication::activeWindow()->metaObject()->className()
                                                      : "none");
                    if (!backWithKeys || !QApplication::focusWidget()) {
                        dlg.EndDialog(platform::IDCANCEL); // no keys would reach it
                        return;
                    }
                    EXPECT_EQ(QApplication::focusWidget()->window(), &dlg);
                    press(Qt::Key_Escape);
                });
            press(Qt::Key_Escape);
        });
    };
    QTimer::singleShot(0, &dlg, [&] {
        ASSERT_TRUE(becomesActive(&dlg));
        answerNext<QMessageBox>("confirmation (string 23)", [&](QMessageBox* box) {
            ASSERT_TRUE(becomesActive(box));
            if (wrongPinFirst)
                answerNext<platform::PinDialog>("the first PIN dialog", [&](platform::PinDialog* dialog) {
                    ASSERT_TRUE(becomesActive(dialog));
                    type(QStringLiteral("9876"));
                    escapeInThePinDialog(); // asked again
                    press(Qt::Key_Return);
                });
            else
                escapeInThePinDialog();
            press(Qt::Key_Return);
        });
        press(Qt::Key_O, Qt::AltModifier);
    });
    EXPECT_EQ(dlg.DoModal(), platform::IDCANCEL);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(backWithKeys);
}

TEST_F(KeyboardRenewalTest, EscapeInThePinDialogLeavesTheMainDialogWithTheKeys)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    CKestrovaDlg dlg;
    cancelInThePinDialog(dlg, false);
}

TEST_F(KeyboardRenewalTest, EscapeInThePinDialogAfterAWrongPinLeavesTheMainDialogWithTheKeys)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    CKestrovaDlg dlg;
    cancelInThePinDialog(dlg, true);
}

} // namespace

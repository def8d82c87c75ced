// The card provider's PIN dialog on the offscreen platform.
#include "platform/dialogs/waitcursor.h"
#include "platform/signing/pindialog.h"
#include "support/test_util.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace platform;

namespace {

// Works the PIN dialog as a user would and checks its texts, buttons, results and what is left of
// the PIN afterwards. Widgets are found by type and object name, so those names are part of what
// the tests fix. The first three tests build the dialog themselves and show it without waiting for
// it to close. The last two go through dialogPinPrompt(), which waits, so the handler that will
// answer has to be queued with answerNext before the call.
template <class T> T* child(QWidget* dialog, const char* name)
{
    return dialog->findChild<T*>(QString::fromLatin1(name));
}

QString labelText(QWidget* dialog, const char* name)
{
    QLabel* label = child<QLabel>(dialog, name);
    return label ? label->text() : QString();
}

PinRequest request(PinKey key, PinTries tries = PinTries::Normal, bool retry = false, bool keypad = false)
{
    PinRequest r;
    r.key = key;
    r.tokenLabel = "KESTROVA CARD DS";
    r.tries = tries;
    r.retry = retry;
    r.protectedPath = keypad;
    r.minLength = 4;
    r.maxLength = 8;
    return r;
}

// The text has to match whole, with the ampersand that marks the shortcut: "&Da" finds the button,
// "Da" would not.
QPushButton* messageBoxButton(QWidget* box, const QString& text)
{
    for (QPushButton* button : box->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

TEST(PinDialog, ShowsWhatEachSituationNeeds)
{
    // The picture name also labels the failures of its row. The locked row still carries FinalTry,
    // which must not show: Locked mode outranks the tries and leaves the status hidden.
    const struct {
        const char* picture;
        PinRequest request;
        PinDialog::Mode mode;
        const char* heading;
        const char* key;
        bool input;
        const char* button; // "" for none
        const char* status; // "" when hidden
    } cases[] = {
        {"pin-dialog-signature", request(PinKey::DigitalSignature), PinDialog::Mode::Enter, "Unesite PIN kartice",
         "Digitalni potpis", true, "U &redu", ""},
        {"pin-dialog-retry-low", request(PinKey::NonRepudiation, PinTries::CountLow, true), PinDialog::Mode::Enter,
         "Unesite PIN kartice", "Neporecivost", true, "U &redu",
         "Uneseni PIN nije ispravan. Pokušajte ponovo.\nPreostalo je još samo nekoliko pokušaja prije nego što PIN "
         "bude zaključan."},
        {"pin-dialog-final-try", request(PinKey::DigitalSignature, PinTries::FinalTry, true), PinDialog::Mode::Enter,
         "Unesite PIN kartice", "Digitalni potpis", true, "U &redu",
         "Uneseni PIN nije ispravan. Pokušajte ponovo.\nOvo je posljednji pokušaj. Ako PIN ne bude ispravan, bit će "
         "zaključan."},
        {"pin-dialog-keypad", request(PinKey::NonRepudiation, PinTries::Normal, false, true), PinDialog::Mode::Enter,
         "Unesite PIN kartice", "Neporecivost", false, "&Nastavi", ""},
        {"pin-dialog-locked", request(PinKey::DigitalSignature, PinTries::FinalTry), PinDialog::Mode::Locked,
         "PIN je zaključan", "Digitalni potpis", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        PinDialog dialog(c.request, c.mode);
        // A child widget counts as visible only once its window is shown; without this the status
        // check below would see every status as hidden.
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("PIN kartice"));
        EXPECT_EQ(labelText(&dialog, "heading"), QString::fromUtf8(c.heading));
        EXPECT_EQ(labelText(&dialog, "key"), QString::fromUtf8(c.key));
        EXPECT_EQ(labelText(&dialog, "token"), QStringLiteral("KESTROVA CARD DS"));
        QLineEdit* pin = child<QLineEdit>(&dialog, "pin");
        // For the keypad and locked rows the field must not exist at all; a hidden one would still
        // be found by name.
        ASSERT_EQ(pin != nullptr, c.input);
        if (pin) {
            EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
            EXPECT_EQ(pin->maxLength(), 8);
        }
        QPushButton* ok = child<QPushButton>(&dialog, "ok");
        // A missing button turns into a null string, which Qt treats as equal to the empty one in
        // the table, so this also checks that the locked dialog has no OK button.
        EXPECT_EQ(ok ? ok->text() : QString(), QString::fromUtf8(c.button));
        EXPECT_EQ(child<QPushButton>(&dialog, "cancel") != nullptr, c.mode == PinDialog::Mode::Enter);
        EXPECT_EQ(child<QPushButton>(&dialog, "close") != nullptr, c.mode == PinDialog::Mode::Locked);
        QLabel* status = child<QLabel>(&dialog, "status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->isVisible(), *c.status != '\0');
        if (*c.status) {
            EXPECT_EQ(status->text(), QString::fromUtf8(c.status));
        }
        const QString detail = labelText(&dialog, "detail");
        if (c.mode == PinDialog::Mode::Locked)
            EXPECT_TRUE(detail.contains(QStringLiteral("zaključan"))) << detail.toStdString();
        else if (c.request.protectedPath)
            EXPECT_TRUE(detail.contains(QStringLiteral("tastaturi čitača"))) << detail.toStdString();
        else
            EXPECT_TRUE(detail.contains(c.request.key == PinKey::DigitalSignature ? QStringLiteral("digitalni potpis")
                                                                                   : QStringLiteral("neporecivost")));
        testutil::savePicture(&dialog, c.picture);
    }
}

TEST(PinDialog, TakesThePinOnlyOnceItIsLongEnoughAndKeepsNoCopy)
{
    PinDialog dialog(request(PinKey::DigitalSignature));
    dialog.show();
    QLineEdit* pin = child<QLineEdit>(&dialog, "pin");
    QPushButton* ok = child<QPushButton>(&dialog, "ok");
    ASSERT_TRUE(pin && ok);
    EXPECT_FALSE(ok->isEnabled());
    // Three characters are one short of the minimum of 4 set in request(), so the button has to
    // stay disabled until the next key brings the length to 4.
    QTest::keyClicks(pin, "123");
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(pin, "4");
    EXPECT_TRUE(ok->isEnabled());

    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Accepting takes the PIN out of the field but keeps it for takePin, which hands it over once;
    // the second call has nothing left to give.
    EXPECT_TRUE(pin->text().isEmpty());
    SecretBuffer taken;
    dialog.takePin(taken);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.data()), taken.size()), "1234");
    SecretBuffer again;
    dialog.takePin(again);
    EXPECT_TRUE(again.empty());
}

// However it closes, the field keeps neither the PIN nor the undo history that would bring it
// back.
TEST(PinDialog, ClosingLeavesNoPinInTheFieldOrItsUndoHistory)
{
    // Escape is sent to the line edit and not to the dialog, so it also has to travel up from the
    // field to reject.
    const struct {
        const char* how;
        std::function<void(PinDialog&)> close;
        QDialog::DialogCode result;
    } ways[] = {
        {"U redu", [](PinDialog& d) { child<QPushButton>(&d, "ok")->click(); }, QDialog::Accepted},
        {"Odustani", [](PinDialog& d) { child<QPushButton>(&d, "cancel")->click(); }, QDialog::Rejected},
        {"Escape", [](PinDialog& d) { QTest::keyClick(child<QLineEdit>(&d, "pin"), Qt::Key_Escape); },
         QDialog::Rejected},
        {"close box", [](PinDialog& d) { d.close(); }, QDialog::Rejected},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        PinDialog dialog(request(PinKey::DigitalSignature));
        dialog.show();
        QLineEdit* pin = child<QLineEdit>(&dialog, "pin");
        ASSERT_TRUE(pin);
        // Typing 1234, deleting the 4 and adding 5 leaves 1235: still four characters, so OK is
        // enabled, but with an insertion, a deletion and a second insertion for the undo history.
        QTest::keyClicks(pin, "1234");
        QTest::keyClick(pin, Qt::Key_Backspace);
        QTest::keyClicks(pin, "5");
        way.close(dialog);
        EXPECT_EQ(dialog.result(), way.result);
        EXPECT_TRUE(pin->text().isEmpty());
        // A password field offers no undo; shown plainly, it would bring back what history holds.
        pin->setEchoMode(QLineEdit::Normal);
        EXPECT_FALSE(pin->isUndoAvailable());
        EXPECT_FALSE(pin->isRedoAvailable());
        // Six steps match the six keystrokes above, so even a history with one entry per key would
        // be run back completely.
        for (int i = 0; i < 6; ++i)
            pin->undo();
        EXPECT_TRUE(pin->text().isEmpty()) << pin->text().toStdString();
    }
}

TEST(PinDialog, FinalTryGoesOnOnlyAfterConfirmation)
{
    bool declined = false;
    bool confirmedQuestion = false;
    // Handlers nest here: each click on OK runs the final-try question inside click(), so the
    // answer to it has to be queued just before that click.
    testutil::answerNext<PinDialog>("the PIN dialog", [&](PinDialog* modal) {
        QTest::keyClicks(child<QLineEdit>(modal, "pin"), "4321");
        // First "Ne": the dialog stays with its PIN; then "Da".
        testutil::answerNext<QMessageBox>("the final-try question", [&](QMessageBox* box) {
            declined = box->windowTitle() == QStringLiteral("Posljednji pokušaj")
                       && box->text() == PinDialog::finalTryQuestion();
            messageBoxButton(box, QStringLiteral("&Ne"))->click();
        });
        child<QPushButton>(modal, "ok")->click();
        EXPECT_TRUE(modal->isVisible());
        testutil::answerNext<QMessageBox>("the final-try question", [&](QMessageBox* box) {
            confirmedQuestion = true;
            messageBoxButton(box, QStringLiteral("&Da"))->click();
        });
        child<QPushButton>(modal, "ok")->click();
    });
    SecretBuffer pin;
    // PinTries::FinalTry is what brings up the question. The PIN was typed only once, so getting
    // 4321 back also shows that the first refusal left the field alone.
    EXPECT_TRUE(dialogPinPrompt().askPin(request(PinKey::DigitalSignature, PinTries::FinalTry), pin));
    EXPECT_TRUE(declined);
    EXPECT_TRUE(confirmedQuestion);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin.data()), pin.size()), "4321");
}

TEST(PinDialog, PromptAnswersCancelKeypadAndLocked)
{
    SecretBuffer pin;
    // The caller's busy cursor gives way to the arrow while the dialog waits.
    const platform::WaitCursor busy;
    Qt::CursorShape shapeWhileAsking = Qt::WaitCursor;
    testutil::answerNext<PinDialog>("the PIN dialog", [&](PinDialog* modal) {
        shapeWhileAsking = QGuiApplication::overrideCursor()->shape();
        // A complete PIN is typed before Cancel, so the empty buffer afterwards shows that Cancel
        // drops it.
        QTest::keyClicks(child<QLineEdit>(modal, "pin"), "1234");
        child<QPushButton>(modal, "cancel")->click();
    });
    EXPECT_FALSE(dialogPinPrompt().askPin(request(PinKey::NonRepudiation), pin));
    EXPECT_TRUE(pin.empty());
    EXPECT_EQ(shapeWhileAsking, Qt::ArrowCursor);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);

    testutil::answerNext<PinDialog>("the keypad PIN dialog", [](PinDialog* modal) {
        EXPECT_EQ(child<QLineEdit>(modal, "pin"), nullptr);
        child<QPushButton>(modal, "ok")->click();
    });
    EXPECT_TRUE(dialogPinPrompt().askPin(request(PinKey::NonRepudiation, PinTries::Normal, false, true), pin));
    // Success with an empty buffer is the keypad answer, since the PIN is entered on the reader.
    // Callers must tell it from Cancel by the return value, not by the buffer.
    EXPECT_TRUE(pin.empty());

    bool shown = false;
    testutil::answerNext<PinDialog>("the locked-PIN dialog", [&](PinDialog* modal) {
        shown = labelText(modal, "heading") == QStringLiteral("PIN je zaključan");
        child<QPushButton>(modal, "close")->click();
    });
    // showLocked returns nothing, so the flag set in the handler is the only proof. The request
    // has normal tries: the locked look comes from the call itself.
    dialogPinPrompt().showLocked(request(PinKey::DigitalSignature));
    EXPECT_TRUE(shown);
}

} // namespace

/*
 * Drives the main dialog and the boxes over it from inside their own modal event loops. A modal
 * run blocks its caller, so an answer is armed first, through a zero timer or answerNext, and the
 * step that opens the dialog comes after. The callbacks given to answerConfirmation and answerPins
 * carry this on: they arm what follows before the present dialog is confirmed.
 */
#include "support/maindialog.h"

#include "platform/signing/pindialog.h"
#include "support/test_util.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace testutil {

void withMainDialog(const std::function<void(CKestrovaDlg&)>& during)
{
    CKestrovaDlg dlg;
    QTimer::singleShot(0, &dlg, [&] {
        {
            // Its scope ends before EndDialog, so it covers the test's code and not the closing.
            const TestCodeRuns running;
            during(dlg);
        }
        dlg.EndDialog(platform::IDCANCEL);
    });
    dlg.DoModal();
}

void afterStartUp(CKestrovaDlg& dlg, std::function<void()> action)
{
    // The start queues its offer as the run begins: behind this first turn, before the second.
    QTimer::singleShot(0, &dlg, [&dlg, action] { QTimer::singleShot(0, &dlg, action); });
}

bool expectAloneOnTop(CKestrovaDlg& dlg)
{
    QWidget* top = QApplication::activeModalWidget();
    if (top == &dlg)
        return true;
    // Also reached with nothing modal open: top is null then, and so is the cast below.
    ADD_FAILURE() << "on top of the main dialog: " << (top ? top->metaObject()->className() : "nothing modal");
    if (auto* other = qobject_cast<QDialog*>(top))
        other->reject();
    return false;
}

void pressRenew(CKestrovaDlg& dlg)
{
    qobject_cast<QPushButton*>(dlg.item(platform::IDOK))->click();
}

void answerConfirmation(QMessageBox::StandardButton button, std::function<void()> then)
{
    answerNext<QMessageBox>("confirmation (string 23)", [button, then](QMessageBox* box) {
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Obavijest"));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        // Runs before the click, which may open the next dialog and block here.
        if (then)
            then();
        box->button(button)->click();
    });
}

void enterPin(platform::PinDialog* dialog, const QString& pin)
{
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("pin")), pin);
    dialog->findChild<QPushButton*>(QStringLiteral("ok"))->click();
}

// Calls itself once per dialog: with count 2 the first dialog arms count 1, and the second arms
// count 0, which runs afterPins just before the last PIN is typed.
void answerPins(int count, std::function<void()> afterPins, const QString& pin)
{
    if (count == 0) {
        if (afterPins)
            afterPins();
        return;
    }
    answerNext<platform::PinDialog>("a PIN dialog", [count, afterPins, pin](platform::PinDialog* dialog) {
        // The answer to the next is armed before this one is confirmed.
        answerPins(count - 1, afterPins, pin);
        enterPin(dialog, pin);
    });
}

void recordAndAnswer(QMessageBox* box, SeenBox& seen)
{
    seen.seen = true;
    seen.caption = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.details = box->detailedText().toStdString();
    seen.icon = box->icon();
    seen.parent = box->parentWidget();
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::ActionRole)
            seen.detailsButton = button->text().toStdString();
    box->done(QMessageBox::Ok);
}

// The callback holds a reference to seen, which must therefore live until the box has come.
void recordNextBox(SeenBox& seen, const std::string& what)
{
    answerNext<QMessageBox>(what, [&seen](QMessageBox* box) { recordAndAnswer(box, seen); });
}

} // namespace testutil

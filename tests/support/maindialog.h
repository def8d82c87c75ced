#pragma once

// The main dialog as the renewal tests drive it, the answers to the renewal's first dialogs
// (the confirmation and the PIN dialogs), and to the message boxes that end a run.

#include "app/kestrovadlg.h"

#include <QMessageBox>
#include <QString>

#include <functional>
#include <string>

namespace platform {
class PinDialog;
}

namespace testutil {

// Opens the main dialog and runs `during` in its modal run, then closes it.
void withMainDialog(const std::function<void(CKestrovaDlg&)>& during);
// Runs `action` in the main dialog's run once its start has had its turn: a dialog the start
// shows (the offer of saved certificates) is on top by then. Armed before the run.
void afterStartUp(CKestrovaDlg& dlg, std::function<void()> action);
// Whether the main dialog is on top with nothing over it; a dialog over it fails the test and
// is closed, so that the run goes on.
bool expectAloneOnTop(CKestrovaDlg& dlg);
// Presses "&Obnovi".
void pressRenew(CKestrovaDlg& dlg);

// Answers the notice before a renewal ("Obavijest", a warning) with `button`; `then` runs
// first (to arm the answers to what comes next).
void answerConfirmation(QMessageBox::StandardButton button, std::function<void()> then = {});
// Types `pin` into the PIN dialog and confirms it.
void enterPin(platform::PinDialog* dialog, const QString& pin);
// Enters the PIN (1234) into `count` PIN dialogs, one after another; `afterPins` runs as the
// last is confirmed.
void answerPins(int count, std::function<void()> afterPins = {}, const QString& pin = QStringLiteral("1234"));

// What a message box showed.
struct SeenBox {
    bool seen = false;
    std::string caption, text, details;
    std::string detailsButton; // the text of the button that shows the details, if any
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
};
// Keeps what `box` shows in `seen` and answers it with OK.
void recordAndAnswer(QMessageBox* box, SeenBox& seen);
// The same for the next message box that comes.
void recordNextBox(SeenBox& seen, const std::string& what = "a message box");

} // namespace testutil

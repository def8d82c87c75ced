// One renewal in a process of its own, for tests that stop or break it from outside:
//   kestrova-renewal-run
// Runs in the working directory it is started in (its libp11.ini and log/), with the settings,
// card and temporary directory the environment names, as the program would. It opens the main
// dialog, presses "&Obnovi", confirms, types $KESTROVA_RUN_PIN into every PIN dialog and
// answers whatever else comes: each dialog it sees goes to standard output as one line
// "dialog <kind> [<caption>] <text, line breaks as \n>", flushed at once, before it is
// answered. Kinds: confirmation, pin, offer (declined), refusal, unreachable (the check before
// signing failed), server-error, message-box, renewal-end. Exit code: the program's (1 after a
// failed renewal), 0 once the renewal-finished dialog was closed, 2 when the main dialog ended
// without one. With $KESTROVA_RUN_HOLD set it prints "held" once the main dialog has ended
// and waits there to be killed, for a look at its memory.
#include "app/kestrovadlg.h"
#include "platform/signing/pindialog.h"
#include "res/strings.h"
#include "support/maindialog.h"
#include "support/test_util.h"
#include "ui/renewalenddlg.h"
#include "ui/servererrordlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

void report(const char* kind, const QString& caption, const QString& text)
{
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\\n")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::printf("dialog %s [%s] %s\n", kind, qPrintable(caption), qPrintable(line));
    std::fflush(stdout);
}

// Answers the dialog on top, if it is one this run answers.
void answer(QWidget* modal, CKestrovaDlg& main, bool& renewed)
{
    if (auto* pin = qobject_cast<platform::PinDialog*>(modal)) {
        report("pin", pin->windowTitle(), QString());
        const char* typed = std::getenv("KESTROVA_RUN_PIN");
        testutil::enterPin(pin, QString::fromUtf8(typed ? typed : ""));
        return;
    }
    if (auto* error = qobject_cast<CServerErrorDlg*>(modal)) {
        report("server-error", error->windowTitle(),
               QString::fromStdString(error->itemText(1032) + "\n" + error->itemText(1031)));
        qobject_cast<QPushButton*>(error->item(platform::IDOK))->click();
        return;
    }
    if (auto* end = qobject_cast<CRenewalEndDlg*>(modal)) {
        report("renewal-end", end->windowTitle(), QString());
        renewed = true;
        end->done(platform::IDOK);
        QTimer::singleShot(0, &main, [&main] { main.EndDialog(platform::IDCANCEL); });
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        const std::string text = box->text().toStdString();
        const bool confirmation = text == loadString(StringId::RenewalNotice);
        const bool offer = text.rfind("Na kartici nedostaju", 0) == 0;
        const bool refusal = text.find("već je u toku") != std::string::npos;
        const bool unreachable = text.rfind("Obnova digitalne potvrde nije započeta", 0) == 0;
        report(confirmation ? "confirmation"
               : offer      ? "offer"
               : refusal    ? "refusal"
               : unreachable ? "unreachable"
                            : "message-box",
               box->windowTitle(), box->text());
        box->button(confirmation || !box->button(QMessageBox::Cancel) ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        // Back in the main window, which stays open: the run is over.
        if (refusal || unreachable)
            QTimer::singleShot(0, &main, [&main] { main.EndDialog(platform::IDCANCEL); });
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrova"));
    QApplication::setOrganizationName(QStringLiteral("Traven"));

    CKestrovaDlg dlg;
    bool renewed = false;
    // Every dialog that comes is answered; the answer to the next is armed while this one is
    // open, so that this one does not count again. One this run does not know stays open.
    std::function<void(QWidget*)> answerEach = [&](QWidget* modal) {
        testutil::answerNextModal(answerEach);
        answer(modal, dlg, renewed);
    };
    testutil::answerNextModal(answerEach);
    // After the start-up's own queued work (the offer of saved certificates).
    testutil::afterStartUp(dlg, [&dlg] { testutil::pressRenew(dlg); });
    dlg.DoModal();
    // A failed run ends the program with its code, as the program does.
    if (dlg.exitCode() != 0)
        return dlg.exitCode();
    if (std::getenv("KESTROVA_RUN_HOLD")) {
        std::printf("held %s\n", renewed ? "renewed" : "not renewed");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    return renewed ? 0 : 2;
}

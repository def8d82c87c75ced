/*
 * Hands an address to the desktop's opener while events are still processed, and falls back to a
 * message box showing the address when that fails.
 */
#include "ui/openwithshell.h"

#include "diag/trace.h"
#include "platform/dialogs/background.h"
#include "platform/dialogs/modal.h"
#include "platform/dialogs/waitcursor.h"
#include "platform/shell/shell.h"
#include "res/strings.h"
#include "ui/shelltexts.h"

#include <QApplication>
#include <QMessageBox>

void OpenWithShell(const std::string& address, QWidget* owner)
{
    // A second click while the desktop is asked does nothing.
    static bool opening = false;
    if (opening)
        return;
    // Stays set until the message box is closed as well, since clicks can arrive during both
    // waits.
    opening = true;
    bool opened = false;
    {
        // The inner scope ends the wait cursor before any message box appears.
        const platform::WaitCursor wait;
        platform::runWithLiveEventLoop([&] { opened = platform::openWithDesktop(address); });
    }
    if (!opened) {
        traceLog("The desktop did not open %s", address.c_str());
        platform::installStandardButtonTexts();
        QMessageBox box(QMessageBox::Information, QString::fromStdString(loadString(StringId::Notice)),
                        QString::fromStdString(pageNotOpenedText(address)),
                        QMessageBox::Ok, owner ? owner : QApplication::activeWindow());
        // Keeps characters such as "&" or "<" in the address from being read as markup.
        box.setTextFormat(Qt::PlainText);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        platform::execModal(box);
    }
    opening = false;
}

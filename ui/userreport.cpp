/*
 * Shows a report in a message box whose icon and parent window depend on its kind.
 */
#include "ui/userreport.h"

#include "diag/report.h"
#include "platform/dialogs/messagebox.h"

#include <QApplication>

void showUserReport(const UserReport& report)
{
    const std::string caption =
        report.caption.empty() ? QGuiApplication::applicationDisplayName().toStdString() : report.caption;
    if (report.kind == UserReport::Warning) {
        platform::messageBox(report.text, caption, platform::MB_OK | platform::MB_ICONWARNING,
                             QApplication::activeModalWidget());
        return;
    }
    // Any kind but Warning ends up here; only this path passes the details on.
    platform::messageBox(report.text, caption, platform::MB_OK | platform::MB_ICONERROR, nullptr, report.details);
}

#include "app/commandline.h"
#include "app/kestrovaapp.h"

#include <QApplication>

#include <optional>

#include <sys/prctl.h>

int main(int argc, char** argv)
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); // PINs and passwords pass through memory: no core dumps
    if (const std::optional<int> code = runCommandLine(argc, argv))
        return *code;
    if (!displayNamed())
        return kNoDisplayExitCode;
    std::optional<QApplication> app;
    {
        const DisplayOpening opening;
        app.emplace(argc, argv);
    }
    QApplication::setApplicationName(QStringLiteral("kestrova"));
    QApplication::setOrganizationName(QStringLiteral("Traven"));
    // Names the installed desktop entry, so that a Wayland desktop shows its name and icon.
    QApplication::setDesktopFileName(QStringLiteral("example.traven.Kestrova"));
    theApp.InitInstance();
    return theApp.exitCode();
}

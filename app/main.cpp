#include "app/commandline.h"
#include "app/kestrovaapp.h"

#include <QApplication>


int main(int argc, char** argv)
{
    if (const std::optional<int> code = runCommandLine(argc, argv))
        return *code;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrova"));
    QApplication::setOrganizationName(QStringLiteral("Traven"));
    theApp.InitInstance();
    return 0;
}

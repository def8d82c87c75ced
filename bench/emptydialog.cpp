// The yardstick for the program's start-up: an empty Qt dialog, shown the way the program
// shows its main dialog.
#include <QApplication>
#include <QDialog>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Kestrova"));
    return dialog.exec();
}

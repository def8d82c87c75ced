// The peer of the start-up benchmark: a Qt 6 program that shows an empty dialog and nothing else.
#include <QApplication>
#include <QDialog>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.resize(400, 300);
    return dialog.exec();
}

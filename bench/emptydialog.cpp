// The peer of the start-up benchmark: a Qt 6 program that shows an empty dialog and nothing
// else, or, with --label, a dialog with one line of text (what any dialog with text pays for
// its fonts).
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0)
        (new QVBoxLayout(&dialog))->addWidget(new QLabel(QStringLiteral("Obnova digitalne potvrde")));
    dialog.resize(400, 300);
    return dialog.exec();
}

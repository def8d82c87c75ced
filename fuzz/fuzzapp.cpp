/*
 * Creates the application once, in a static initialiser, and never deletes it.
 */
#include "fuzzapp.h"

#include <QApplication>

#include <cstdlib>

void ensureFuzzApplication()
{
    // QApplication keeps referring to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "kestrova-fuzz";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    (void)app;
}

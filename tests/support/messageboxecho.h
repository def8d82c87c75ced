#pragma once

#include "support/test_util.h"

#include <QMessageBox>

#include <cstdio>

// For death-test children: answers the next modal message box and writes its caption and
// text to stderr, where the parent's regular expression can see them.
inline void echoAndAnswerNextMessageBox()
{
    testutil::answerNextModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        std::fprintf(stderr, "box [%s] %s\n", qPrintable(modal->windowTitle()),
                     box ? qPrintable(box->text()) : "(not a message box)");
        std::fflush(stderr);
        if (box)
            box->done(QMessageBox::Ok);
        else
            modal->close();
    });
}

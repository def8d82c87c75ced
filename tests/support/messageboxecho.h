#pragma once

#include "support/test_util.h"

#include <QMessageBox>

#include <cstdio>

// For death-test children: answers the next message box and writes its caption and text to
// stderr, where the parent's regular expression can see them.
inline void echoAndAnswerNextMessageBox()
{
    testutil::answerNext<QMessageBox>("a message box", [](QMessageBox* box) {
        std::fprintf(stderr, "box [%s] %s\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
        std::fflush(stderr);
        box->done(QMessageBox::Ok);
    });
}

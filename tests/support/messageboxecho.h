#pragma once

#include "support/test_util.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <string>

// For death-test children: answers the next message box with OK and writes what it showed to
// stderr, where the parent's regular expression (or echoedBox) finds it:
//   box [<caption>] <text>
//   box critical=<0|1> owned=<0|1> expected [<the application's display name>]
inline void echoAndAnswerNextMessageBox()
{
    testutil::answerNext<QMessageBox>("a message box", [](QMessageBox* box) {
        std::fprintf(stderr, "box [%s] %s\nbox critical=%d owned=%d expected [%s]\n", qPrintable(box->windowTitle()),
                     qPrintable(box->text()), box->icon() == QMessageBox::Critical, box->parentWidget() != nullptr,
                     qPrintable(QGuiApplication::applicationDisplayName()));
        std::fflush(stderr);
        box->done(QMessageBox::Ok);
    });
}

// A message box as echoAndAnswerNextMessageBox wrote it into `output`; empty when none is there.
struct EchoedBox {
    std::string caption;
    std::string text;
};

inline EchoedBox echoedBox(const std::string& output)
{
    const std::string open = "box [", tail = "\nbox critical=";
    const auto begin = output.find(open);
    const auto close = output.find("] ", begin == std::string::npos ? 0 : begin);
    const auto end = output.find(tail, close == std::string::npos ? 0 : close);
    if (begin == std::string::npos || close == std::string::npos || end == std::string::npos)
        return {};
    return {output.substr(begin + open.size(), close - begin - open.size()), output.substr(close + 2, end - close - 2)};
}

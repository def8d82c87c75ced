#pragma once

#include <string>

// What a lower layer has to tell the user. Lower layers show no dialog and end no process
// themselves: they hand the report to the one handler the application installs at start.
struct UserReport {
    enum Kind { Warning, Fatal };
    Kind kind = Fatal;
    std::string text;
    std::string caption; // empty: the application's name
    int exitCode = 1;    // for a fatal report: the code the process ends with
    std::string details = {}; // text offered for copying beside the message; empty for none
};

// Shows the report.
using UserReportHandler = void (*)(const UserReport& report);

// Installs the handler and returns the one it replaces; null stands for the default, which
// writes "<caption>: <text>" (or the text alone), then the details, to standard error.
UserReportHandler setUserReportHandler(UserReportHandler handler);

// Hands the report to the installed handler (or the default) and returns once it is shown.
// Nothing here ends the process: a fatal report is the program's to end on (app/fatal.h).
void deliverUserReport(const UserReport& report);

// A warning the user should see; returns once it has been shown.
void reportWarning(const std::string& text, const std::string& caption);

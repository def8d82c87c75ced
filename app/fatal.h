#pragma once

#include <string>

struct UserReport;

// The program's one way to end on what it cannot go on from: the report goes to the installed
// handler (the message box), then the process ends with the report's exit code. The layers
// below never end the process; they return their failures and the program decides here.
[[noreturn]] void endWithReport(const UserReport& report);

// The unexpected-system-error report of `message` ("Unexpected system error:\n<message>\n\n
// Please contact your software manufacturer"), captioned "Error", exit code 1, with the note
// and details below set for it.
UserReport unexpectedErrorReport(const std::string& message);

// The unexpected-system-error report of the formatted message, traced as fatalError traces it,
// for a caller that hands it up to the program's end (a renewal step, say) instead of ending.
UserReport unexpectedError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Does nothing when `condition` is non-zero; otherwise traces the unexpected-system-error
// report of the formatted message and ends with it.
void fatalCheck(int condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The failing case of fatalCheck.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While it lives, the unexpected-system-error report carries `note` below its own text (where
// renewed certificates were saved, say; not traced) and offers `details` for copying
// (certificates that are kept nowhere else); both go when it goes.
class FatalReportNote {
public:
    FatalReportNote(const std::string& note, const std::string& details);
    ~FatalReportNote();
    FatalReportNote(const FatalReportNote&) = delete;
    FatalReportNote& operator=(const FatalReportNote&) = delete;

private:
    std::string previousNote_, previousDetails_;
};

#pragma once

#include <cstddef>
#include <string>

// Appends one time-stamped entry to "log/trace.log" (relative to the working
// directory). Nothing is written, and nothing is created, when "log" is missing or is not
// the user's own directory (a symbolic link, say), or when the file's name holds anything but
// the user's own regular file. The file is created readable by its owner only.
void traceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line that opens the trace of every run, before any other: where one run's lines begin.
void traceApplicationEntry();

// Does nothing when `condition` is non-zero; otherwise logs and shows the
// unexpected-system-error report and ends the process with exit code 1.
void fatalCheck(int condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The failing case of fatalCheck: logs the unexpected-system-error report, hands it to the
// user-report handler (diag/report.h) and ends the process with exit code 1.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text for the user that the fatal report shows below its own (where renewed certificates
// were saved, say); empty for none. Not written to the trace.
void setFatalReportNote(const std::string& note);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string bytesToHex(const unsigned char* data, unsigned int length);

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

// Lower-case hexadecimal, two digits a byte, no separators.
std::string bytesToHex(const unsigned char* data, unsigned int length);

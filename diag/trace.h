#pragma once

#include <cstddef>
#include <string>

// Appends one time-stamped entry to "log/trace.log" (relative to the working
// directory). Nothing is written, and nothing is created, when "log" is missing.
void traceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Does nothing when `condition` is non-zero; otherwise logs and shows the
// unexpected-system-error report and ends the process with exit code 1.
void fatalCheck(int condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lower-case hexadecimal, two digits a byte, no separators.
std::string bytesToHex(const unsigned char* data, unsigned int length);

#pragma once

#include <optional>

// Options that run without the main window, the card or a display. When argv[1] is one of
// them, runs it under a QCoreApplication and returns its exit code; nothing when the program
// is to start as usual.
std::optional<int> runCommandLine(int argc, char** argv);

// Exit code for arguments an option does not take (sysexits' EX_USAGE).
inline constexpr int kCommandLineUsageError = 64;

#pragma once

#include <optional>

// Options that run without the main window, the card or a display. When argv[1] is one of
// them, runs it under a QCoreApplication and returns its exit code; an argument that is none
// of them is refused with the usage on stderr. Nothing when the program is to start as usual.
std::optional<int> runCommandLine(int argc, char** argv);

// Exit code for an option the program does not know, or arguments an option does not take
// (sysexits' EX_USAGE).
inline constexpr int kCommandLineUsageError = 64;
// Exit code when the window cannot be shown: no display is named, or the named one cannot be
// opened (sysexits' EX_UNAVAILABLE).
inline constexpr int kNoDisplayExitCode = 69;

// Whether the environment names a display (or a Qt platform) for the window; otherwise tells
// so on stderr.
bool displayNamed();

// Held while the QApplication is constructed: when Qt cannot open the display it ends the
// process with kNoDisplayExitCode and a message of ours instead of aborting.
class DisplayOpening {
public:
    DisplayOpening();
    ~DisplayOpening();
    DisplayOpening(const DisplayOpening&) = delete;
    DisplayOpening& operator=(const DisplayOpening&) = delete;
};

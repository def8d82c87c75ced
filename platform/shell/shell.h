#pragma once

#include <string>

namespace platform {

// How long openWithDesktop waits for the opener's verdict by default. Openers that fail (no
// application for the type, no desktop session) end within a second; some that succeed wait
// for the application they started.
inline constexpr int kOpenerVerdictMs = 5000;

// Stands for the shell's "open" verb: hands a document path or a URL to the desktop's
// opener ("xdg-open", found through PATH, started detached and inheriting nothing but the
// standard streams) and waits at most `waitMs` for it to end. The target is passed as one
// argument, never through a shell. Returns false when the opener could not be started or
// ended with a non-zero status (nothing on this desktop opens the target, or no desktop
// session runs), or when the target is empty or starts with '-' (it would be read as an
// option); true when it ended with 0 or still runs at the deadline. Blocks the calling thread.
bool openWithDesktop(const std::string& target, int waitMs = kOpenerVerdictMs);

} // namespace platform

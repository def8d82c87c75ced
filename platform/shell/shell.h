#pragma once

#include <string>

namespace platform {

// Stands for the shell's "open" verb: hands a document path or a URL to the desktop's
// opener ("xdg-open", found through PATH, started detached and inheriting nothing but the
// standard streams) and returns without waiting for it. The target is passed as one
// argument, never through a shell. Returns true when the opener was started; false when it
// could not be, or when the target is empty or starts with '-' (it would be read as an
// option).
bool openWithDesktop(const std::string& target);

} // namespace platform

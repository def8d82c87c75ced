#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Starts a program the way the desktop opens one, without a shell and without a terminal:
// `program` is looked for in `workingDirectory` first, then through PATH (a name with a
// slash is taken as it is). It runs detached in a session of its own, in
// `workingDirectory` (the caller's when empty), with its standard streams on /dev/null.
// Returns its process id, or 0 when it was not started (not found, directory missing).
int64_t startProgram(const std::string& program, const std::string& workingDirectory);

// Ends forcibly every process whose image name is `imageName`, together with all of their
// descendants ("taskkill /F /T /IM"), and waits without limit until each is gone. The image
// name is the process name the kernel reports (/proc/<pid>/comm, at most 15 characters).
// Processes this user may not signal, and the calling process itself, are left alone.
// Returns how many processes were ended.
int endProcessesByImageName(const std::string& imageName);

} // namespace platform

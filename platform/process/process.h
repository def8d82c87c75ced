#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Where a started program's standard input, output and error lead.
enum class StandardStreams { Inherited, Null };

// Stands for a detached process start: runs the program at `path` (a path, not looked up)
// with `arguments`, without a shell, in `workingDirectory` (the caller's when empty), in a
// session of its own and not as a child of this process, so nobody waits for it. Nothing of
// this process is inherited beyond standard input, output and error (a closed one is
// replaced by /dev/null). Returns its process id once the program runs, or 0 when it could
// not be started (missing, not executable, directory missing).
int64_t startDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory, StandardStreams streams);

// How a program started by startDetachedAndWait ended, as far as the wait tells.
enum class ProgramEnd { NotStarted, Succeeded, Failed, StillRunning };

// Starts the program as startDetached does and waits at most `waitMs` for its end. A process
// of ours that holds nothing of this process open but a pipe (no lock, no socket) waits for
// the program and reports how it ended. Succeeded: it exited with 0; Failed: with another
// status, or by a signal; StillRunning: it had not ended at the deadline, and goes on on its own.
ProgramEnd startDetachedAndWait(const std::string& path, const std::vector<std::string>& arguments,
                                const std::string& workingDirectory, StandardStreams streams, int waitMs);

// Starts a program the way the desktop opens one, without a shell and without a terminal:
// `program` is looked for in `workingDirectory` first, then through PATH (a name with a
// slash is taken as it is). It runs detached (startDetached) in `workingDirectory` (the
// caller's when empty), with its standard streams on /dev/null.
// Returns its process id, or 0 when it was not started (not found, directory missing).
int64_t startProgram(const std::string& program, const std::string& workingDirectory);

// Ends forcibly every process of the current user whose image name is `imageName`,
// together with all of their descendants of that user ("taskkill /F /T /IM"), and waits
// without limit until each is gone. The image name is the process name the kernel reports
// (/proc/<pid>/comm, at most 15 characters); the user is the real user id. The calling
// process and its own descendants are never touched, and a process id that was taken by
// another process after it was listed is left alone. Returns how many processes were ended.
int endProcessesByImageName(const std::string& imageName);

} // namespace platform

// Starting programs detached: what they get from us, starts that must fail, and how a watched
// start reports the program's end.
#include "platform/process/process.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::StandardStreams;

namespace {

// Reads where the link itself leads. If it cannot be read, the error code is dropped and the
// result is an empty string, so a comparison with a real path fails instead of throwing.
std::string target(const std::string& link)
{
    std::error_code ec;
    return fs::read_symlink(link, ec).string();
}

// The fields of /proc/<pid>/stat after the process name: state, parent, group, session, ...
std::vector<std::string> statFields(int64_t pid)
{
    // The process name stands in parentheses and may itself hold spaces or a ')', so splitting
    // starts two characters after the last one. From "12 (sleep) S 1 12 12" come "S", "1", "12",
    // "12": index 1 is the parent, index 3 the session.
    const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// The entries of /proc/<pid>/fd are named by descriptor number. They are kept as strings in a set,
// so the order of the listing does not matter.
std::set<std::string> descriptorsOf(int64_t pid)
{
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(entry.path().filename().string());
    return fds;
}

TEST(StartDetached, RunsInASessionOfItsOwnWithNothingOfOursButTheStandardStreams)
{
    testutil::TempDir dir;
    // A descriptor of ours without close-on-exec.
    const int ours = ::open((dir.path() / "ours").c_str(), O_CREAT | O_RDWR, 0600);
    // A number below 3 would be one of the standard streams, which the program may have; the check
    // of its descriptors would then not notice that this one was passed on.
    ASSERT_GE(ours, 3);
    for (StandardStreams streams : {StandardStreams::Null, StandardStreams::Inherited}) {
        SCOPED_TRACE(streams == StandardStreams::Null ? "null streams" : "inherited streams");
        // It returns once the program runs.
        const int64_t pid = platform::startDetached("/bin/sleep", {"1000"}, dir.str(), streams);
        ASSERT_GT(pid, 0);
        const std::string proc = "/proc/" + std::to_string(pid);
        // The name changes from the starting process's to the program's at exec, so "sleep" shows
        // that the exec had happened when startDetached returned.
        EXPECT_EQ(testutil::readFile(proc + "/comm"), "sleep\n");
        const std::vector<std::string> stat = statFields(pid);
        ASSERT_GE(stat.size(), 4u);
        EXPECT_NE(stat[1], std::to_string(getpid())) << "a child of ours";
        EXPECT_NE(stat[3], std::to_string(getsid(0))) << "in our session";
        EXPECT_EQ(target(proc + "/cwd"), dir.str());
        // While it starts up, the program may have files of its own open, such as the libraries
        // being loaded. Once it sleeps, its descriptors are settled. The numbers are those of
        // x86-64.
        testutil::waitUntilBlockedIn(pid, {230, 35}); // clock_nanosleep, nanosleep
        EXPECT_EQ(descriptorsOf(pid), (std::set<std::string>{"0", "1", "2"}));
        for (int fd : {0, 1, 2}) {
            const std::string expected =
                streams == StandardStreams::Null ? "/dev/null" : target("/proc/self/fd/" + std::to_string(fd));
            EXPECT_EQ(target(proc + "/fd/" + std::to_string(fd)), expected) << fd;
        }
        // It would sleep on for 1000 seconds. As it is no child of ours, there is nothing to wait
        // for here.
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::close(ours);
}

TEST(StartDetached, StartsThatCannotHappenGiveZero)
{
    testutil::TempDir dir;
    const fs::path notExecutable = dir.path() / "script";
    {
        // Run in the test's folder, the script would leave a file "ran" there. The inner block
        // closes the stream first: a file still open for writing cannot be executed, and the start
        // would fail for that reason instead of the missing permission.
        std::ofstream(notExecutable) << "#!/bin/sh\ntouch ran\n";
    }
    // With no execute bit at all, root is refused too.
    fs::permissions(notExecutable, fs::perms(0644));
    const struct {
        const char* name;
        std::string path;
        std::string directory;
    } cases[] = {
        {"no path", "", ""},
        {"missing program", (dir.path() / "missing").string(), ""},
        {"not executable", notExecutable.string(), dir.str()},
        {"a directory", dir.str(), ""},
        {"missing working directory", "/bin/sh", (dir.path() / "gone").string()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::startDetached(c.path, {}, c.directory, StandardStreams::Null), 0) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(StartDetachedAndWait, TellsHowTheProgramEnded)
{
    testutil::TempDir dir;
    using platform::ProgramEnd;
    // A program that ran and ended badly, by exit code or by signal, is Failed; one that never ran
    // is NotStarted. The limit of 60000 is far more than these need, as reaching it would give
    // StillRunning.
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> arguments;
        ProgramEnd end;
    } cases[] = {
        {"exit 0", "/bin/sh", {"-c", "exit 0"}, ProgramEnd::Succeeded},
        {"exit 3, as xdg-open without any way to open", "/bin/sh", {"-c", "exit 3"}, ProgramEnd::Failed},
        {"ended by a signal", "/bin/sh", {"-c", "kill -9 $$"}, ProgramEnd::Failed},
        {"missing program", (dir.path() / "missing").string(), {}, ProgramEnd::NotStarted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::startDetachedAndWait(c.path, c.arguments, {}, StandardStreams::Null, 60000), c.end) << c.name;
}

// A program still running at the deadline goes on; the process that waits for it holds no lock
// and no file of ours meanwhile.
TEST(StartDetachedAndWait, AProgramThatGoesOnKeepsNothingOfOurs)
{
    testutil::TempDir dir;
    const fs::path lockFile = dir.path() / "lock";
    // Close-on-exec alone is not enough for this test: a process that forks and waits without exec
    // keeps its copy, and a flock lasts until every copy of the descriptor is closed.
    const int lock = ::open(lockFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Runs as long as the test's folder exists.
    const std::string script = "while [ -d '" + dir.str() + "' ]; do sleep 0.05; done";
    EXPECT_EQ(platform::startDetachedAndWait("/bin/sh", {"-c", script}, {}, StandardStreams::Null, 100),
              platform::ProgramEnd::StillRunning);
    ::close(lock);
    // Our lock is free as soon as we let it go, while the program still runs.
    const int again = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    // Opening the file anew gives a separate open file, whose lock conflicts with any copy of the
    // old one. LOCK_NB makes a conflict fail at once instead of hanging.
    ASSERT_GE(again, 0);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the watcher holds our lock";
    ::close(again);
}

} // namespace

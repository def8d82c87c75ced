// Starting programs detached: what they get from us, and starts that must fail.
#include "platform/process/process.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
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

std::string target(const std::string& link)
{
    std::error_code ec;
    return fs::read_symlink(link, ec).string();
}

// The fields of /proc/<pid>/stat after the process name: state, parent, group, session, ...
std::vector<std::string> statFields(int64_t pid)
{
    const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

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
    ASSERT_GE(ours, 3);
    for (StandardStreams streams : {StandardStreams::Null, StandardStreams::Inherited}) {
        SCOPED_TRACE(streams == StandardStreams::Null ? "null streams" : "inherited streams");
        // It returns once the program runs.
        const int64_t pid = platform::startDetached("/bin/sleep", {"1000"}, dir.str(), streams);
        ASSERT_GT(pid, 0);
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_EQ(testutil::readFile(proc + "/comm"), "sleep\n");
        const std::vector<std::string> stat = statFields(pid);
        ASSERT_GE(stat.size(), 4u);
        EXPECT_NE(stat[1], std::to_string(getpid())) << "a child of ours";
        EXPECT_NE(stat[3], std::to_string(getsid(0))) << "in our session";
        EXPECT_EQ(target(proc + "/cwd"), dir.str());
        testutil::waitUntilBlockedIn(pid, {230, 35}); // clock_nanosleep, nanosleep
        EXPECT_EQ(descriptorsOf(pid), (std::set<std::string>{"0", "1", "2"}));
        for (int fd : {0, 1, 2}) {
            const std::string expected =
                streams == StandardStreams::Null ? "/dev/null" : target("/proc/self/fd/" + std::to_string(fd));
            EXPECT_EQ(target(proc + "/fd/" + std::to_string(fd)), expected) << fd;
        }
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::close(ours);
}

TEST(StartDetached, StartsThatCannotHappenGiveZero)
{
    testutil::TempDir dir;
    const fs::path notExecutable = dir.path() / "script";
    {
        std::ofstream(notExecutable) << "#!/bin/sh\ntouch ran\n";
    }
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

} // namespace

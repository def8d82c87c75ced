#include "smartcard/middleware.h"
#include "support/program.h"
#include "support/test_util.h"

#include <QTest>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using testutil::ScopedEnv;

// A machine hive in a temporary directory, and a working directory whose "log" directory
// receives the trace.
class MiddlewareTest : public ::testing::Test {
protected:
    // The hive does not exist until registerPersonal or writeFile makes it, so a test that has
    // called neither sees an empty registry.
    fs::path machineHive() const { return dir.path() / "sys"; }
    fs::path workDir() const { return dir.path() / "work"; }

    // Registers an installed middleware with the command the demo uses.
    void registerPersonal(const fs::path& installDir, const QStringList& versions = {})
    {
        fs::create_directories(machineHive());
        const testutil::ProgramRun run = testutil::runProgram(
            QStringLiteral(KESTROVA_REGISTRY_TOOL),
            QStringList{QStringLiteral("middleware"), QString::fromStdString(machineHive().string()),
                        QString::fromStdString(installDir.string())}
                + versions);
        ASSERT_TRUE(run.succeeded()) << run.report();
    }
    // The trace lines written so far, without their time stamps; the log starts afresh.
    std::vector<std::string> takeTrace()
    {
        std::vector<std::string> lines;
        std::istringstream in(testutil::readFile(workDir() / "log/trace.log"));
        // The time stamp is two words, so the text starts after the second space: in "D T Opening"
        // the inner find gives 1, the outer 3, and substr starts at 4. A line with fewer than two
        // spaces stays whole, because npos + 1 is 0.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
        // With the log removed, the next call returns just what was written since this one, so a
        // test can compare the trace step by step.
        fs::remove(workDir() / "log/trace.log");
        return lines;
    }

    testutil::TempDir dir;
    // A member so that the directories are made after dir exists and before cwd enters workDir();
    // members are initialised in the order they are declared, so these lines must keep theirs.
    bool made = fs::create_directories(workDir() / "log");
    ScopedEnv configDirs{"XDG_CONFIG_DIRS", machineHive().string()};
    testutil::ScopedCwd cwd{workDir()};
};

TEST_F(MiddlewareTest, HighestVersionIsPickedNumericallyAndBadNamesAreSkipped)
{
    // As text 9.9.9 would beat 10.0.0, and leading zeros are dropped from the result. Several of
    // the bad names, such as "1000.0.0", "+9.0.0" and "9.0.0x", would beat 4.5.6 if they were
    // accepted, so a lax parser shows up as a wrong winner.
    struct Case {
        std::vector<std::string> versions;
        std::string highest;
    } cases[] = {
        {{"3.0.5", "3.1.0", "2.12.7"}, "3.1.0"},
        {{"10.0.0", "9.9.9"}, "10.0.0"},
        {{"007.0.999", "7.0.998"}, "7.0.999"},
        {{}, ""},
        {{"4.5.6", "1.2", "1.2.3.4", "a.b.c", "1000.0.0", "1.0.1000", "-1.0.0", "+9.0.0", " 9.0.0",
          "9.0.0 ", "9..0", "9.0.0x", "", "9,0,0"},
         "4.5.6"},
        {{"99", "x.y.z"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pickHighestVersion(c.versions), c.highest) << ::testing::PrintToString(c.versions);
}

TEST_F(MiddlewareTest, VersionsAreListedFromTheRegistryWithTheirTraceLines)
{
    // Without a hive the list is empty, yet both opening lines are still traced.
    EXPECT_TRUE(listPersonalVersions().empty());
    const std::vector<std::string> opening = {"Opening registry key SOFTWARE\\SmartTrust\\SmartTrust Personal...",
                                              "Getting registry sub keys..."};
    EXPECT_EQ(takeTrace(), opening);

    registerPersonal("/opt/personal", {"4.10.2", "3.1.0"});
    EXPECT_EQ(listPersonalVersions(), (std::vector<std::string>{"3.1.0", "4.10.2"}));
    std::vector<std::string> expected = opening;
    expected.push_back("Personal version found: 3.1.0");
    expected.push_back("Personal version found: 4.10.2");
    EXPECT_EQ(takeTrace(), expected);
}

TEST_F(MiddlewareTest, InstallDirectoryIsFoundThroughTheCurrentVersion)
{
    const std::string notInstalled = "Assuming Nexus Personal is NOT INSTALLED";
    EXPECT_EQ(getPersonalInstallDir(), "");
    EXPECT_EQ(takeTrace(), (std::vector<std::string>{
                               "Registry entry HKEY_LOCAL_MACHINE\\SOFTWARE\\Personal\\CurrentVersion not found",
                               notInstalled}));

    // The object under "" holds the key's own values, the others are its sub keys. Here the
    // current version's key exists but names no install directory, which is traced as "not found"
    // and counts as not installed.
    writeFile(machineHive() / "kestrova/registry/SOFTWARE/Personal.json",
              R"({"": {"CurrentVersion": "4.10.2"}, "4.10.2": {"Other": "x"}})");
    EXPECT_EQ(getPersonalInstallDir(), "");
    EXPECT_EQ(takeTrace(), (std::vector<std::string>{
                               "Current Nexus Personal version: 4.10.2",
                               "Registry entry HKEY_LOCAL_MACHINE\\SOFTWARE\\Personal\\4.10.2 not found",
                               notInstalled}));

    registerPersonal("/opt/Nexus Personal", {"5.0.1"});
    EXPECT_EQ(getPersonalInstallDir(), "/opt/Nexus Personal");
    EXPECT_EQ(takeTrace(), (std::vector<std::string>{"Current Nexus Personal version: 5.0.1"}));
}

// ---- restart ----

struct ProcessState {
    // The defaults describe a process that is gone, which is what processState returns when /proc
    // has no entry for the pid.
    bool live = false;
    bool stopped = false;
    pid_t parent = 0;
    std::string name;
    std::string cwd;
};

ProcessState processState(pid_t pid)
{
    ProcessState state;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // The name stands in parentheses and may itself contain spaces or a ")", so the fields after
    // it are counted from the last one.
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
        return state;
    // In "42 (helper) S 7" the last ")" is at 10, so the state letter is at 12, the parent's pid
    // starts at 14 and the name is the 6 characters from 4.
    const char s = stat[stat.rfind(')') + 2];
    // A zombie keeps its pid until its parent collects it, but it no longer runs, so it counts as
    // ended.
    state.live = s != 'Z' && s != 'X';
    state.stopped = s == 'T' || s == 't';
    std::istringstream(stat.substr(stat.rfind(')') + 4)) >> state.parent;
    state.name = stat.substr(stat.find('(') + 1, stat.rfind(')') - stat.find('(') - 1);
    // The link cannot be read once the process is gone or when it belongs to a user we may not
    // inspect; cwd is then empty instead of an exception ending the test.
    std::error_code ec;
    state.cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    return state;
}

// Running as it was: neither ended nor left stopped.
bool untouched(pid_t pid)
{
    const ProcessState state = processState(pid);
    return state.live && !state.stopped;
}

// Live middleware processes running in `dir`.
std::vector<pid_t> personalIn(const fs::path& dir)
{
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; std::stoi below needs a name of
        // digits.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        const ProcessState state = processState(pid);
        // The directory tells a newly started process from others of the same name. It is compared
        // as text with the path the kernel reports.
        if (state.live && state.name == kPersonalImageName && state.cwd == dir.string())
            pids.push_back(pid);
    }
    return pids;
}

// The descriptors a process holds, by number.
std::set<int> descriptorsOf(pid_t pid)
{
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// Ends processes the test started, and waits until they are gone.
void endStarted(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (pid > 0)
            kill(pid, SIGKILL);
    for (pid_t pid : pids)
        if (pid > 0 && !QTest::qWaitFor([pid] { return !processState(pid).live; }, 10000))
            ADD_FAILURE() << "process " << pid << " was still there 10 s after SIGKILL";
}

// The stand-in started as a child of this test process, with or without a child of its own.
class OwnStandin {
public:
    explicit OwnStandin(bool withChild, const fs::path& program = KESTROVA_PERSONAL_STANDIN)
    {
        if (!process_.start(QString::fromStdString(program.string()),
                            withChild ? QStringList{"--with-child"} : QStringList{}))
            ADD_FAILURE() << process_.end().problem;
        else if (const std::string line = process_.readLine(30000); line.empty())
            ADD_FAILURE() << "the stand-in did not print its pids within 30 s";
        else
            std::istringstream(line) >> pid >> childPid;
    }
    ~OwnStandin()
    {
        endStarted({pid, childPid});
        // Already reaped while the test waited for its end is as good.
        if (!process_.waitForEnd(10000, false))
            ADD_FAILURE() << "the stand-in started by the test did not end within 10 s";
    }

    pid_t pid = 0;
    pid_t childPid = 0;

private:
    testutil::Program process_;
};

// A stand-in that is no descendant of this test process, as the middleware is when the
// desktop started it; optionally run as another user through setpriv.
class DetachedStandin {
public:
    DetachedStandin(const fs::path& program, bool withChild, const fs::path& outputDir, const std::string& user = {})
    {
        const fs::path output = outputDir / ("standin-" + std::to_string(++count_) + ".out");
        QStringList arguments;
        QString launcher = QString::fromStdString(program.string());
        if (!user.empty()) {
            arguments << QStringLiteral("--reuid=") + QString::fromStdString(user)
                      << QStringLiteral("--regid=nogroup") << QStringLiteral("--clear-groups") << launcher;
            launcher = QStringLiteral("setpriv");
        }
        if (withChild)
            arguments << QStringLiteral("--with-child");
        // A start that fails here leaves the pids at 0, and the test's own check of them reports
        // it.
        const qint64 started = testutil::startDetached(launcher, arguments, output);
        if (started == 0)
            return;
        // It prints its pids once it runs; a start that failed ends the process instead.
        if (!QTest::qWaitFor(
                [&] {
                    // The line break shows that the line is complete, so a half-written pid is not
                    // read.
                    return testutil::readFile(output).find('\n') != std::string::npos || !processState(pid_t(started)).live;
                },
                30000))
            ADD_FAILURE() << "the detached stand-in neither printed its pids nor ended within 30 s";
        std::istringstream(testutil::readFile(output)) >> pid >> childPid;
    }
    ~DetachedStandin() { endStarted({pid, childPid}); }

    pid_t pid = 0;
    pid_t childPid = 0;

private:
    static inline int count_ = 0;
};

// An install directory registered in the machine hive, holding the stand-in as the
// middleware's program; a directory that tests let restarts start it from.
class RestartTest : public MiddlewareTest {
protected:
    fs::path installDir() const { return dir.path() / "Nexus Personal"; }

    void installPersonal()
    {
        fs::create_directories(installDir());
        // A process started through a link takes the link's name, which is how the restarted
        // program is recognised in /proc.
        fs::create_symlink(KESTROVA_PERSONAL_STANDIN, installDir() / kPersonalImageName);
        registerPersonal(installDir());
    }

    // Restarts and ends what the restart started.
    void restartAndEndTheNewOne()
    {
        restartPersonal();
        // There is no wait here: the new process must already have its name and directory when
        // restartPersonal returns. It is detached, so it would outlive the test if it were not
        // ended.
        const std::vector<pid_t> started = personalIn(installDir());
        EXPECT_EQ(started.size(), 1u);
        endStarted(started);
    }
};

TEST_F(RestartTest, EndsEveryResidentProcessWithItsChildrenAndStartsItAgain)
{
    const fs::path pathDir = dir.path() / "path";
    const fs::path emptyDir = dir.path() / "empty";
    fs::create_directories(installDir());
    fs::create_directories(pathDir);
    fs::create_directories(emptyDir);
    fs::create_symlink(KESTROVA_PERSONAL_STANDIN, installDir() / kPersonalImageName);
    fs::create_symlink(KESTROVA_PERSONAL_STANDIN, pathDir / kPersonalImageName);
    // A descriptor of ours that a careless start would hand on.
    const int open = ::open((dir.path() / "ours").c_str(), O_CREAT | O_RDWR, 0600);
    // Descriptors 0 to 2 are expected in the new process, so ours must lie above them to be
    // noticed there.
    ASSERT_GE(open, 3);

    enum Where { Nowhere, InstallDir, WorkDir };
    struct Case {
        const char* name;
        // No value means nothing is registered, and PATH is then searched. In "install directory
        // missing" PATH does hold the program, yet nothing may start: a registered directory rules
        // PATH out.
        std::optional<fs::path> registered; // the install directory in the registry
        fs::path path;                      // PATH while restarting
        Where startedIn;
    } cases[] = {
        {"installed", installDir(), emptyDir, InstallDir},
        {"not installed, found on PATH", std::nullopt, pathDir, WorkDir},
        {"install directory missing", dir.path() / "gone", pathDir, Nowhere},
        {"program missing", emptyDir, emptyDir, Nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's registration, which would otherwise still hold in the case
        // that registers nothing.
        fs::remove_all(machineHive());
        if (c.registered)
            registerPersonal(*c.registered);
        // Two residents at once, one with a child, show that the restart does not stop at the
        // first it finds.
        DetachedStandin plain(KESTROVA_PERSONAL_STANDIN, false, dir.path()),
            parent(KESTROVA_PERSONAL_STANDIN, true, dir.path());
        ASSERT_GT(plain.pid, 0);
        ASSERT_GT(parent.childPid, 0);
        // The child has another name, so the restart can find it only through its parent.
        ASSERT_EQ(processState(parent.childPid).name, "personal-child");
        {
            // PATH is narrowed for the restart alone; the helper programs above run with the usual
            // one.
            ScopedEnv path("PATH", c.path.string());
            restartPersonal();
        }
        for (pid_t pid : {plain.pid, parent.pid, parent.childPid})
            EXPECT_FALSE(processState(pid).live) << pid;

        // Both directories are counted in each case, so a start in the wrong place fails too.
        const std::vector<pid_t> inInstall = personalIn(installDir()), inWork = personalIn(workDir());
        EXPECT_EQ(inInstall.size(), c.startedIn == InstallDir ? 1u : 0u);
        EXPECT_EQ(inWork.size(), c.startedIn == WorkDir ? 1u : 0u);
        for (pid_t pid : c.startedIn == InstallDir ? inInstall : inWork) {
            // Detached, with no terminal: the standard streams lead nowhere, and nothing
            // else of ours came along.
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec), "/dev/null");
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec), "/dev/null");
            // While it is still starting, a program may briefly hold further descriptors, for
            // instance for its libraries; once it blocks in pause the set is settled.
            testutil::waitUntilBlockedIn(pid, {34}); // pause
            EXPECT_EQ(descriptorsOf(pid), (std::set<int>{0, 1, 2}));
            EXPECT_NE(processState(pid).parent, getpid()) << "left for us to wait for";
        }
        // Must happen before the next case, whose counts would otherwise include these processes.
        endStarted(inInstall);
        endStarted(inWork);
    }
    ::close(open);
}

TEST_F(RestartTest, LeavesItsOwnChildrenAndUnrelatedProcessesAlone)
{
    installPersonal();
    const fs::path unrelatedProgram = dir.path() / "personal-old";
    fs::copy_file(KESTROVA_PERSONAL_STANDIN, unrelatedProgram);

    DetachedStandin resident(KESTROVA_PERSONAL_STANDIN, true, dir.path());
    DetachedStandin unrelated(unrelatedProgram, true, dir.path());
    // It has the resident's name, as asserted below, so what spares it is being our child.
    OwnStandin ownChild(true);
    ASSERT_GT(resident.childPid, 0);
    ASSERT_GT(unrelated.childPid, 0);
    ASSERT_GT(ownChild.childPid, 0);
    ASSERT_EQ(processState(ownChild.pid).name, kPersonalImageName);

    restartAndEndTheNewOne();
    EXPECT_FALSE(processState(resident.pid).live);
    EXPECT_FALSE(processState(resident.childPid).live);
    for (pid_t pid : {unrelated.pid, unrelated.childPid, ownChild.pid, ownChild.childPid})
        EXPECT_TRUE(untouched(pid)) << pid << " " << processState(pid).name;
}

// The program started by the middleware (or renamed like it) must not end its own children.
TEST_F(RestartTest, WhenRunningAsTheResidentProcessItsChildrenSurvive)
{
    installPersonal();
    const fs::path helperProgram = dir.path() / "helper";
    fs::copy_file(KESTROVA_PERSONAL_STANDIN, helperProgram);
    OwnStandin helper(true, helperProgram);
    ASSERT_GT(helper.childPid, 0);

    char ownName[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, ownName), 0);
    // The name belongs to the calling thread, and /proc/<pid>/stat shows the main thread's, so
    // this works from the main thread. This process now looks like a resident one whose child is
    // the helper.
    ASSERT_EQ(prctl(PR_SET_NAME, kPersonalImageName), 0);
    restartPersonal();
    prctl(PR_SET_NAME, ownName);

    const std::vector<pid_t> started = personalIn(installDir());
    EXPECT_EQ(started.size(), 1u);
    endStarted(started);
    EXPECT_TRUE(untouched(helper.pid));
    EXPECT_TRUE(untouched(helper.childPid));
}

TEST_F(RestartTest, AnotherUsersResidentProcessIsLeftAlone)
{
    // As root we could signal the other user's process, so its survival below is due to the
    // restart's choice and not to a refused kill.
    if (geteuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    installPersonal();
    // A program and an output folder the other user can reach.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared / "bin");
    fs::permissions(shared, fs::perms(0755));
    fs::permissions(shared / "bin", fs::perms(0755));
    // A copy, because a link would lead back to a place the other user may not be able to reach.
    fs::copy_file(KESTROVA_PERSONAL_STANDIN, shared / "bin" / kPersonalImageName);

    DetachedStandin theirs(shared / "bin" / kPersonalImageName, true, shared, "nobody");
    // Its end shows that the restart did its work, so the survival of the other user's processes
    // means something.
    DetachedStandin ours(KESTROVA_PERSONAL_STANDIN, false, dir.path());
    ASSERT_GT(theirs.childPid, 0) << "the stand-in did not start as nobody";
    ASSERT_GT(ours.pid, 0);

    restartAndEndTheNewOne();
    EXPECT_TRUE(untouched(theirs.pid));
    EXPECT_TRUE(untouched(theirs.childPid));
    EXPECT_FALSE(processState(ours.pid).live);
}

} // namespace

#include "platform/process/process.h"

#include "platform/files.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// ---- starting ----

// An owned descriptor, closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The same open file on a descriptor above standard error, close-on-exec, so that setting
// up the child's standard streams cannot overwrite it.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// What the forked children need, prepared before the fork: between fork and exec only
// async-signal-safe calls may be made, since other threads of this process may hold locks.
struct Launch {
    char* const* argv;
    const char* directory; // null: stay in the caller's
    int null;              // /dev/null
    int report;            // the pipe's writing end: our pid, then errno if the start fails
    bool silent;
    int status = -1;       // a watched start: the pipe's writing end for the wait status
};

[[noreturn]] void failLaunch(int report, int error)
{
    platform::writeAll(report, &error, sizeof error);
    _exit(127);
}

// Executes the program in this forked process, after reporting its pid.
[[noreturn]] void execLaunch(const Launch& launch)
{
    const pid_t self = getpid();
    platform::writeAll(launch.report, &self, sizeof self);
    for (int stream = 0; stream < 3; ++stream)
        if ((launch.silent || fcntl(stream, F_GETFD) < 0) && dup2(launch.null, stream) < 0)
            failLaunch(launch.report, errno);
    if (launch.directory && chdir(launch.directory) != 0)
        failLaunch(launch.report, errno);
    // This process ignores SIGPIPE for its TLS calls; the program gets the default back.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaultAction, nullptr);
    int report = launch.report;
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels without close_range: the report pipe moves to 3, everything above goes.
        if (report != 3 && dup2(report, 3) < 0)
            failLaunch(report, errno);
        report = 3;
        fcntl(report, F_SETFD, FD_CLOEXEC);
        closefrom(4);
    }
    execv(launch.argv[0], launch.argv);
    failLaunch(report, errno);
}

// Runs in the forked child: detaches through a second fork and executes the program in
// the grandchild, which init (or a subreaper) takes over.
[[noreturn]] void runDetached(const Launch& launch)
{
    if (setsid() < 0)
        _exit(1);
    // _Fork: unlike fork, it runs no atfork handlers, which may wait for locks that threads
    // of the parent held when it forked.
    const pid_t grandchild = _Fork();
    if (grandchild != 0)
        _exit(grandchild < 0 ? 1 : 0);
    execLaunch(launch);
}

// Runs in the forked child: detaches as runDetached does, but the grandchild stays as a
// watcher that executes the program in a child of its own, waits for it and writes its wait
// status into the status pipe. The watcher keeps nothing of ours open but that pipe: a lock
// or a socket it held would otherwise live as long as the program runs.
[[noreturn]] void runWatched(const Launch& launch)
{
    if (setsid() < 0)
        _exit(1);
    const pid_t watcher = _Fork();
    if (watcher != 0)
        _exit(watcher < 0 ? 1 : 0);

    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &defaultAction, nullptr); // no handler of ours reaps the program first
    const pid_t program = _Fork();
    if (program < 0) {
        const int error = errno;
        const pid_t none = 0;
        platform::writeAll(launch.report, &none, sizeof none);
        failLaunch(launch.report, error);
    }
    if (program == 0)
        execLaunch(launch);

    // The report pipe is the program's: its end tells the caller that the program runs.
    ::close(launch.report);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr); // a caller that stopped waiting closed its end
    for (int stream = 0; stream < 3; ++stream)
        dup2(launch.null, stream);
    if (launch.status != 3 && dup2(launch.status, 3) < 0)
        _exit(1);
    if (close_range(4, ~0U, 0) != 0)
        closefrom(4);
    int status = 0;
    while (waitpid(program, &status, 0) < 0) {
        if (errno != EINTR)
            _exit(1);
    }
    platform::writeAll(3, &status, sizeof status);
    _exit(0);
}

// ---- ending ----

// A process as /proc/<pid>/stat and status describe it; the start time tells a reused pid
// apart.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    unsigned long long startTime = 0;
    uid_t user = static_cast<uid_t>(-1); // real user id
    std::string name;
};

bool readUser(pid_t pid, uid_t& user)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        if (!(fields >> real))
            return false;
        user = static_cast<uid_t>(real);
        return true;
    }
    return false;
}

bool readProcess(pid_t pid, ProcessInfo& info)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    // "pid (name) state ppid ..." where the name itself may hold blanks and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    info.pid = pid;
    info.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> info.state >> info.parent;
    std::string skip;
    for (int field = 5; field < 22 && rest; ++field) // fields 5..21, then starttime (22)
        rest >> skip;
    rest >> info.startTime;
    return static_cast<bool>(rest) && readUser(pid, info.user);
}

std::vector<ProcessInfo> listProcesses()
{
    std::vector<ProcessInfo> list;
    DIR* dir = opendir("/proc");
    if (!dir)
        return list;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        ProcessInfo info;
        if (*end == '\0' && pid > 0 && readProcess(static_cast<pid_t>(pid), info))
            list.push_back(info);
    }
    closedir(dir);
    return list;
}

bool isLive(const ProcessInfo& info) { return info.state != 'Z' && info.state != 'X'; }

// Whether `pid` is the calling process or one of its descendants, by the parents listed.
bool inOwnTree(pid_t pid, const std::map<pid_t, pid_t>& parents)
{
    const pid_t self = getpid();
    for (std::size_t step = 0; pid > 0 && step <= parents.size(); ++step) {
        if (pid == self)
            return true;
        const auto it = parents.find(pid);
        if (it == parents.end())
            return false;
        pid = it->second;
    }
    return false;
}

// Takes hold of the listed process through a pidfd, so that every later signal reaches
// this very process even if its pid is given to another one, and stops it. Null (and
// nothing done) when the pid now belongs to another process, or to one no longer the user's.
std::unique_ptr<Descriptor> holdAndStop(const ProcessInfo& listed, uid_t user)
{
    auto pidfd = std::make_unique<Descriptor>(pidfd_open(listed.pid, 0));
    if (pidfd->get() < 0)
        return nullptr;
    // The pidfd names whatever process had the pid when it was opened. If that process still
    // exists when it is signalled, it held the pid all along, so the /proc read in between
    // described it.
    ProcessInfo now;
    if (!readProcess(listed.pid, now) || now.startTime != listed.startTime || now.user != user || !isLive(now))
        return nullptr;
    if (pidfd_send_signal(pidfd->get(), SIGSTOP, nullptr, 0) != 0)
        return nullptr;
    return pidfd;
}

void waitUntilGone(int pidfd)
{
    // A pidfd becomes readable when its process has ended.
    pollfd wait{pidfd, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace

namespace {

// Starts the program detached, or watched when `watch` is given: the status pipe's reading
// end is returned there. Returns the program's pid, 0 when it could not be started.
int64_t startProgramProcess(const std::string& path, const std::vector<std::string>& arguments,
                            const std::string& workingDirectory, StandardStreams streams, Descriptor* watch)
{
    if (path.empty())
        return 0;
    std::vector<std::string> texts{path};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    const Descriptor null(aboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    int ends[2];
    if (null.get() < 0 || pipe2(ends, O_CLOEXEC) != 0)
        return 0;
    Descriptor reading(aboveStandardStreams(ends[0]));
    Descriptor writing(aboveStandardStreams(ends[1]));
    if (reading.get() < 0 || writing.get() < 0)
        return 0;

    Descriptor statusWriting;
    if (watch) {
        int statusEnds[2];
        if (pipe2(statusEnds, O_CLOEXEC) != 0)
            return 0;
        watch->reset(aboveStandardStreams(statusEnds[0]));
        statusWriting.reset(aboveStandardStreams(statusEnds[1]));
        if (watch->get() < 0 || statusWriting.get() < 0)
            return 0;
    }

    const Launch launch{argv.data(), workingDirectory.empty() ? nullptr : workingDirectory.c_str(), null.get(),
                        writing.get(), streams == StandardStreams::Null, statusWriting.get()};
    const pid_t child = fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        if (watch)
            runWatched(launch);
        runDetached(launch);
    }
    writing.reset();
    statusWriting.reset();
    int childStatus = 0;
    while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }

    // The grandchild's pid, then nothing when the program runs (the pipe closes on exec)
    // or the errno of the failed step.
    pid_t started = 0;
    int error = 0;
    if (!platform::readAll(reading.get(), &started, sizeof started)
        || platform::readAll(reading.get(), &error, sizeof error))
        return 0;
    return started;
}

} // namespace

int64_t startDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory, StandardStreams streams)
{
    return startProgramProcess(path, arguments, workingDirectory, streams, nullptr);
}

ProgramEnd startDetachedAndWait(const std::string& path, const std::vector<std::string>& arguments,
                                const std::string& workingDirectory, StandardStreams streams, int waitMs)
{
    Descriptor status;
    if (startProgramProcess(path, arguments, workingDirectory, streams, &status) == 0)
        return ProgramEnd::NotStarted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{status.get(), POLLIN, 0};
        const int ready = poll(&wait, 1, int(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ProgramEnd::StillRunning;
        break;
    }
    int wait = 0;
    // No status: the watcher itself was ended, and with it what is known of the program.
    if (!platform::readAll(status.get(), &wait, sizeof wait))
        return ProgramEnd::StillRunning;
    return WIFEXITED(wait) && WEXITSTATUS(wait) == 0 ? ProgramEnd::Succeeded : ProgramEnd::Failed;
}

int64_t startProgram(const std::string& program, const std::string& workingDirectory)
{
    const QString name = QString::fromStdString(program);
    const QString dir = QString::fromStdString(workingDirectory);
    if (name.isEmpty() || (!dir.isEmpty() && !QFileInfo(dir).isDir()))
        return 0;
    QString path;
    if (name.contains(QLatin1Char('/'))) {
        path = name;
    } else {
        if (!dir.isEmpty()) {
            const QFileInfo local(QDir(dir).filePath(name));
            if (local.isFile() && local.isExecutable())
                path = local.absoluteFilePath();
        }
        if (path.isEmpty())
            path = QStandardPaths::findExecutable(name);
    }
    if (path.isEmpty())
        return 0;
    return startDetached(path.toStdString(), {}, workingDirectory, StandardStreams::Null);
}

int endProcessesByImageName(const std::string& imageName)
{
    // The kernel keeps the first 15 bytes of a process name.
    const std::string name = imageName.substr(0, 15);
    const uid_t user = getuid();
    std::map<pid_t, std::unique_ptr<Descriptor>> stopped; // pidfds

    // Stop the matching processes and their descendants first, until a fresh look finds
    // no new one: a stopped process cannot start children that would escape.
    for (;;) {
        const std::vector<ProcessInfo> all = listProcesses();
        std::map<pid_t, pid_t> parents;
        std::multimap<pid_t, const ProcessInfo*> children;
        for (const ProcessInfo& info : all) {
            parents.emplace(info.pid, info.parent);
            children.emplace(info.parent, &info);
        }
        const auto ours = [&](const ProcessInfo& info) {
            return isLive(info) && info.user == user && !inOwnTree(info.pid, parents);
        };
        std::vector<const ProcessInfo*> pending;
        for (const ProcessInfo& info : all)
            if (info.name == name && ours(info))
                pending.push_back(&info);
        std::set<pid_t> seen;
        bool found = false;
        while (!pending.empty()) {
            const ProcessInfo* info = pending.back();
            pending.pop_back();
            if (!seen.insert(info->pid).second)
                continue;
            auto range = children.equal_range(info->pid);
            for (auto it = range.first; it != range.second; ++it)
                if (ours(*it->second))
                    pending.push_back(it->second);
            if (stopped.count(info->pid))
                continue;
            if (auto pidfd = holdAndStop(*info, user)) {
                stopped.emplace(info->pid, std::move(pidfd));
                found = true;
            }
        }
        if (!found)
            break;
    }

    for (const auto& [pid, pidfd] : stopped)
        pidfd_send_signal(pidfd->get(), SIGKILL, nullptr, 0);
    for (const auto& [pid, pidfd] : stopped)
        waitUntilGone(pidfd->get());
    return static_cast<int>(stopped.size());
}

} // namespace platform

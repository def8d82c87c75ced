#include "platform/process/process.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// A process as /proc/<pid>/stat describes it; the start time tells a reused pid apart.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    unsigned long long startTime = 0;
    std::string name;
};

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
    return static_cast<bool>(rest);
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

// Gone: no such process any more, only its exit status left, or its pid taken by another.
bool isGone(pid_t pid, unsigned long long startTime)
{
    ProcessInfo info;
    return !readProcess(pid, info) || !isLive(info) || info.startTime != startTime;
}

} // namespace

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
    QProcess process;
    process.setProgram(path);
    process.setWorkingDirectory(dir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    return process.startDetached(&pid) ? pid : 0;
}

int endProcessesByImageName(const std::string& imageName)
{
    // The kernel keeps the first 15 bytes of a process name.
    const std::string name = imageName.substr(0, 15);
    const pid_t self = getpid();
    std::map<pid_t, unsigned long long> stopped;

    // Stop the matching processes and their descendants first, until a fresh look finds
    // no new one: a stopped process cannot start children that would escape.
    for (;;) {
        const std::vector<ProcessInfo> all = listProcesses();
        std::multimap<pid_t, const ProcessInfo*> children;
        for (const ProcessInfo& info : all)
            children.emplace(info.parent, &info);
        std::vector<const ProcessInfo*> pending;
        for (const ProcessInfo& info : all)
            if (isLive(info) && info.name == name)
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
                if (isLive(*it->second))
                    pending.push_back(it->second);
            if (info->pid == self || stopped.count(info->pid))
                continue;
            if (kill(info->pid, SIGSTOP) == 0) {
                stopped.emplace(info->pid, info->startTime);
                found = true;
            }
        }
        if (!found)
            break;
    }

    for (const auto& [pid, startTime] : stopped)
        if (!isGone(pid, startTime))
            kill(pid, SIGKILL);
    for (const auto& [pid, startTime] : stopped) {
        while (!isGone(pid, startTime)) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    return static_cast<int>(stopped.size());
}

} // namespace platform

/*
 * Runs a private pcscd and one emulator process per card, and watches them through the PC/SC
 * client library. start() makes the run's folder, then picks ports, writes the configuration,
 * forks pcscd and the emulators and waits until the cards are present; that part is repeated on
 * other ports if the readers stay away. cards_ and readers_ share their index, which is also the
 * offset from port_, so their order must be kept. Children report a failed exec through a pipe,
 * and the process ids kept here are reset once a child has been reaped.
 */
#include "stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace cardstack {

namespace {

constexpr const char* readerName = "Kestrova Virtual PCD";

// Reads errno as it is now, so call it before any cleanup that may change it.
std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// In a child between fork and exec: reports `message` to the parent through `fd` and ends.
[[noreturn]] void childFail(int fd, const std::string& message)
{
    // errno is left out when it is 0, which is why the children clear it right after the fork.
    const std::string text = message + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());
    // _exit skips the exit handlers and the stdio buffers inherited from the launcher, which would
    // otherwise be flushed twice.
    _exit(127);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The child's part common to every process of the stack: it dies with the launcher, sees
// no blocked signals, reads nothing and writes to `log`.
void prepareChild(int errorFd, pid_t parent, const std::string& log)
{
    // The signal mask survives exec. The launcher blocks SIGTERM, and a child that kept it blocked
    // would not end when stopProcess asks it to.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    // If the launcher died between the fork and this call, the death signal would not come any
    // more; the changed parent id shows that case.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
        childFail(errorFd, "cannot tie the child to the launcher");
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null < 0 || out < 0)
        childFail(errorFd, "cannot open " + log);
    // The copies made by dup2 lose the close-on-exec flag, so descriptors 0 to 2 stay open in the
    // new program while the originals close.
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
}

// Waits for the exec of a child: the error pipe closes on exec, or carries the reason.
std::string execResult(int readFd)
{
    std::string message;
    char buffer[512];
    for (;;) {
        // Blocks until the last write end is closed. The caller must have closed its own copy
        // first, or this would not end after a successful exec.
        const ssize_t n = read(readFd, buffer, sizeof buffer);
        if (n > 0)
            message.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(readFd);
    return message;
}

// Asks with SIGTERM, looks every 5 ms whether the process has ended, and kills it when the grace
// time is over. The result is false only if SIGKILL was used. In each case the child is reaped, so
// its id must not be used again.
bool stopProcess(pid_t pid, std::chrono::milliseconds grace)
{
    // Ids of 0 or below must not reach kill: 0 addresses the launcher's own process group and -1
    // nearly every process it may signal.
    if (pid <= 0)
        return true;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means that the process has been reaped already, which counts as stopped.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Expects a status filled in by waitpid.
std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    return "stopped";
}

} // namespace

Stack::Stack(Options options) : o_(std::move(options)) {}

Stack::~Stack()
{
    stop();
}

// Returns false so that a caller can record the reason and leave in one statement. A later message
// replaces an earlier one.
bool Stack::fail(const std::string& message)
{
    error_ = message;
    return false;
}

// Leaves either a complete stack or no running process. The checks that no retry can help come
// first, each with a message that says what to install or build.
bool Stack::start()
{
    if (o_.cardStates.size() > 2)
        return fail("at most two cards: the stack's vpcd entry has two readers");
    if (o_.emulator.empty() || access(o_.emulator.c_str(), X_OK) != 0)
        return fail("card emulator not found or not executable: '" + o_.emulator + "' (build kestrova-cardemu)");
    if (access(o_.pcscd.c_str(), X_OK) != 0)
        return fail("pcscd not found: " + o_.pcscd + " (install the pcscd package)");
    if (access(o_.vpcdDriver.c_str(), R_OK) != 0)
        return fail("vpcd reader driver not found: " + o_.vpcdDriver + " (install vsmartcard-vpcd)");
    if (!makeDir())
        return false;
    // Two stacks started at once may pick the same ports; the loser's readers fail to come
    // up, and it tries again on others.
    for (int attempt = 0;; ++attempt) {
        if (pickPorts() && writeConfig() && startPcscd()) {
            bool cards = true;
            // Started in index order, because startCard appends to cards_ and the position has to
            // match the reader.
            for (std::size_t i = 0; cards && i < o_.cardStates.size(); ++i)
                cards = startCard(i);
            if (cards && waitReady())
                return true;
        }
        // Only missing readers hint at a port conflict; any other failure is final. With attempt
        // counting from 0 there are at most three tries.
        const bool again = readersMissing_ && attempt < 2;
        stopProcesses();
        // stopProcesses has ended the children, and stop() now also removes a temporary folder.
        // error_ keeps the reason of the last try.
        if (!again) {
            stop();
            return false;
        }
    }
}

bool Stack::makeDir()
{
    std::error_code ec;
    if (o_.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-cardstack-XXXXXX";
        // mkdtemp replaces the six X in place and creates the folder for this user alone.
        if (!mkdtemp(pattern.data()))
            return fail(errnoText("cannot make a folder like " + pattern));
        dir_ = pattern;
        // Tells stop() to delete the folder; one named with --dir is left with its logs.
        ownDir_ = true;
    } else {
        fs::create_directories(o_.dir, ec);
        if (ec)
            return fail("cannot make " + o_.dir + ": " + ec.message());
        // Symbolic links are resolved, so that the /run check below compares the real location.
        dir_ = fs::canonical(o_.dir, ec).string();
        if (ec)
            return fail("cannot resolve " + o_.dir + ": " + ec.message());
    }
    // pcscd's pid file goes to a tmpfs over /run when the system has no /run/pcscd; the run's
    // folder must then stay visible to pcscd.
    if (!fs::exists("/run/pcscd") && dir_.rfind("/run/", 0) == 0)
        return fail("the run's folder " + dir_ + " lies below /run, which pcscd does not see here; use --dir or TMPDIR");
    const std::string socket = dir_ + "/pcscd.comm";
    // sun_path must also hold the terminating zero, hence >=: with its 108 bytes on Linux a path
    // of 107 characters still fits.
    if (socket.size() >= sizeof(sockaddr_un::sun_path))
        return fail("the socket path is too long for a unix socket: " + socket);
    fs::create_directories(dir_ + "/ifd", ec);
    fs::create_directories(dir_ + "/opensc-cache", ec);
    fs::create_directories(dir_ + "/cache", ec);
    if (ec)
        return fail("cannot fill " + dir_ + ": " + ec.message());
    return true;
}

bool Stack::pickPorts()
{
    // vpcd listens on every address at P (reader 0) and P+1 (reader 1).
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The
        // port is 0 because address is zeroed and sin_port is not set.
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (probe >= 0)
                close(probe);
            return fail(errnoText("cannot find a free port"));
        }
        // The probe must be closed before the loop below binds the same port again.
        close(probe);
        const int port = ntohs(address.sin_port);
        // Port 65535 has no neighbour above it.
        if (port + 1 > 65535)
            continue;
        bool free = true;
        for (int p : {port, port + 1}) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_ANY);
            any.sin_port = htons(static_cast<uint16_t>(p));
            // Tests the same wildcard address vpcd will listen on. If the kernel offered 40001,
            // both 40001 and 40002 must bind. The sockets are closed again, so the ports are only
            // likely, not certain, to be free later.
            free = free && s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
            if (s >= 0)
                close(s);
        }
        if (free) {
            port_ = port;
            return true;
        }
    }
    return fail("no two free neighbouring ports for the vpcd readers");
}

bool Stack::writeConfig()
{
    // pcscd reads every file of its configuration folder: only the one entry may be there.
    const std::string conf = dir_ + "/reader.conf.d";
    std::error_code ec;
    // A given --dir may hold the entry of an earlier run with other ports.
    fs::remove_all(conf, ec);
    fs::create_directories(conf, ec);
    if (ec)
        return fail("cannot make " + conf + ": " + ec.message());
    const std::string port = std::to_string(port_);
    // The port appears twice in the entry, and LIBPATH names the place in the run's folder over
    // which startPcscd mounts the real driver.
    writeFile(conf + "/vpcd", std::string("FRIENDLYNAME \"") + readerName + "\"\nDEVICENAME   /dev/null:" + port
                                  + "\nLIBPATH      " + dir_ + "/ifd/libifdvpcd.so\nCHANNELID    " + port + "\n");
    // The driver is bind-mounted here for pcscd alone, since its own folder is hidden from it.
    writeFile(dir_ + "/ifd/libifdvpcd.so", "");
    // OpenSC's file cache stays in the run's folder, never in the user's cache.
    writeFile(dir_ + "/opensc.conf", "app default {\n\tfile_cache_dir = \"" + dir_
                                          + "/opensc-cache\";\n\tframework pkcs15 {\n\t}\n}\n");
    return true;
}

// Opens the client socket itself and passes it to a forked pcscd, so clients can connect and queue
// before pcscd is ready. The child sets up its namespace step by step and reports the first
// failure through the pipe; the launcher returns once the exec has succeeded or failed.
bool Stack::startPcscd()
{
    const std::string socketPath = dir_ + "/pcscd.comm";
    // A socket file left by an earlier try or run would make bind fail.
    unlink(socketPath.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 64) != 0) {
        // The text is built before close() can change errno.
        const std::string reason = errnoText("cannot listen on " + socketPath);
        if (listener >= 0)
            close(listener);
        return fail(reason);
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        close(listener);
        return fail(errnoText("pipe"));
    }
    // Taken before the fork, so that the child can tell whether its parent is still the launcher.
    const pid_t parent = getpid();
    const std::string log = dir_ + "/pcscd.log";
    const bool runDirExists = fs::exists("/run/pcscd");
    // The ids are read before unshare: in a new user namespace they have no mapping until the
    // files below are written, and getuid would not return the real one.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(listener);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return fail(errnoText("fork"));
    }
    if (pid == 0) {
        errno = 0;
        // Both descriptors are copied to 10 or above, out of the way of the dup2 calls that fill 0
        // to 2 and later 3.
        const int errorFd = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
        const int socketFd = fcntl(listener, F_DUPFD_CLOEXEC, 10);
        prepareChild(errorFd, parent, log);
        // A mount namespace of its own: pcscd's pid file lands on a private tmpfs instead of
        // the system's /run/pcscd, and an empty USB driver folder keeps every USB reader away
        // (pcscd then disables its USB hotplug). Unprivileged, a user namespace allows the same.
        if (unshare(CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0)
            childFail(errorFd, "cannot give pcscd a mount namespace of its own");
        if (uid != 0) {
            // Without privileges the kernel accepts a gid_map only after setgroups has been
            // denied, so this line has to come before it.
            std::ofstream("/proc/self/setgroups") << "deny";
            // Maps one id: for uid 1000 the line reads "0 1000 1", so pcscd is root inside its
            // namespace and still uid 1000 outside.
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        const std::string driver = dir_ + "/ifd/libifdvpcd.so";
        // On a shared root the mounts below would spread to the rest of the system; this comes
        // before any of them.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            childFail(errorFd, "cannot make pcscd's mounts private");
        // Bound before the next mount, which would cover a driver lying in usbDropDir. The target
        // is the empty file made by writeConfig, as a file can only be bound over an existing
        // file.
        if (mount(o_.vpcdDriver.c_str(), driver.c_str(), nullptr, MS_BIND, nullptr) != 0)
            childFail(errorFd, "cannot bind the vpcd driver to " + driver);
        if (mount("tmpfs", o_.usbDropDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=755") != 0)
            childFail(errorFd, "cannot hide " + o_.usbDropDir + " from pcscd");
        // A mount needs an existing folder, and /run is the nearest one without /run/pcscd. In
        // that case all of /run is hidden from pcscd, which is why makeDir refuses a folder below
        // it.
        const char* run = runDirExists ? "/run/pcscd" : "/run";
        if (mount("tmpfs", run, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=1m,mode=755") != 0)
            childFail(errorFd, std::string("cannot give pcscd a private ") + run);
        // Socket activation: the bound socket as descriptor 3, for this process alone.
        if (dup2(socketFd, 3) != 3)
            childFail(errorFd, "cannot pass the socket to pcscd");
        setenv("LISTEN_FDS", "1", 1);
        // LISTEN_PID must name the process that takes the socket. exec keeps the process id, so
        // the child's own is right.
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        unsetenv("LISTEN_FDNAMES");
        std::vector<std::string> args{o_.pcscd, "--foreground", "-c", dir_ + "/reader.conf.d"};
        if (o_.debug) {
            args.emplace_back("--debug");
            args.emplace_back("--apdu");
        }
        // The pointers lead into args, which must not change between here and the exec.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Returns only on failure, so the line after it needs no condition.
        execv(o_.pcscd.c_str(), argv.data());
        childFail(errorFd, "cannot start " + o_.pcscd);
    }
    // The launcher's write end has to go before execResult reads, or the end of the pipe would not
    // come.
    close(pipeFds[1]);
    // pcscd holds the socket now; without our copy a dead pcscd refuses clients at once.
    close(listener);
    pcscd_ = pid;
    const std::string problem = execResult(pipeFds[0]);
    if (!problem.empty()) {
        // The child has already left through childFail. Reaping it here and resetting pcscd_ keeps
        // a dead id from being signalled later.
        waitpid(pid, nullptr, 0);
        pcscd_ = -1;
        return fail("pcscd: " + problem);
    }
    return true;
}

// Reader i listens on port_ + i, so with port_ at 40000 card 1 connects to 40001. The emulator
// retries until vpcd listens, so pcscd need not have loaded its readers yet.
bool Stack::startCard(std::size_t index)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return fail(errnoText("pipe"));
    const pid_t parent = getpid();
    const std::string log = dir_ + "/card" + std::to_string(index) + ".err";
    std::vector<std::string> args{o_.emulator, "--port", std::to_string(port_ + static_cast<int>(index)),
                                  "--host",    "127.0.0.1", "--state", o_.cardStates[index],
                                  "--log",     dir_ + "/card" + std::to_string(index) + ".log"};
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return fail(errnoText("fork"));
    }
    if (pid == 0) {
        errno = 0;
        prepareChild(pipeFds[1], parent, log);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(o_.emulator.c_str(), argv.data());
        childFail(pipeFds[1], "cannot start " + o_.emulator);
    }
    close(pipeFds[1]);
    // Recorded before the result is known, so that stopProcesses reaps the child even if its exec
    // failed.
    cards_.push_back(pid);
    const std::string problem = execResult(pipeFds[0]);
    if (!problem.empty())
        return fail("card " + std::to_string(index) + ": " + problem);
    return true;
}

// Gives the last eight lines, indented for an error message. A missing or empty log gives an empty
// text, so callers can append the result without checking.
std::string Stack::logTail(const std::string& path) const
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        // Dropping the oldest line keeps at most eight in memory, however long the log is.
        if (lines.size() > 8)
            lines.erase(lines.begin());
    }
    std::string text;
    for (const auto& line : lines)
        text += "\n  | " + line;
    return text.empty() ? std::string() : "\n" + path + ":" + text;
}

// Reports one dead child per call and an empty text when none has ended. WNOHANG keeps it from
// blocking, so it can be called from polling loops.
std::string Stack::reapUnexpected()
{
    int status = 0;
    if (pcscd_ > 0 && waitpid(pcscd_, &status, WNOHANG) == pcscd_) {
        pcscd_ = -1;
        return "pcscd " + describeStatus(status) + logTail(dir_ + "/pcscd.log");
    }
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i] > 0 && waitpid(cards_[i], &status, WNOHANG) == cards_[i]) {
            // The slot stays in place with -1: removing it would shift the cards behind it away
            // from their readers.
            cards_[i] = -1;
            return "the emulator of card " + std::to_string(i) + " " + describeStatus(status)
                 + logTail(dir_ + "/card" + std::to_string(i) + ".err");
        }
    }
    return {};
}

// index must lie within readers_, which waitReady fills. With SCARD_STATE_UNAWARE and a timeout of
// 0 the call returns the present state at once and does not wait for a change.
bool Stack::readerState(std::size_t index, DWORD* state)
{
    SCARD_READERSTATE reader{};
    reader.szReader = readers_[index].c_str();
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context_, 0, &reader, 1) != SCARD_S_SUCCESS)
        return false;
    *state = reader.dwEventState;
    return true;
}

bool Stack::waitReady()
{
    // Clients of this process (the readiness check) reach the private pcscd.
    setenv("PCSCLITE_CSOCK_NAME", (dir_ + "/pcscd.comm").c_str(), 1);
    // One deadline covers all three stages: the context, the reader list and the cards. waitingFor
    // names the stage reached, for the timeout message.
    const auto deadline = Clock::now() + o_.timeout;
    std::string waitingFor = "pcscd to answer";
    readersMissing_ = false;
    while (Clock::now() < deadline) {
        // A dead child ends the wait early, with the tail of its log as the reason.
        if (const std::string gone = reapUnexpected(); !gone.empty())
            return fail(gone);
        if (!contextOpen_) {
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) == SCARD_S_SUCCESS)
                contextOpen_ = true;
        }
        if (contextOpen_ && readers_.size() < 2) {
            waitingFor = "pcscd's two vpcd readers";
            // Stays true until both readers are listed; start() takes it as the sign to try other
            // ports.
            readersMissing_ = true;
            DWORD length = 0;
            // The first call only asks for the size. If the list grows before the second call,
            // that one fails and the next pass asks again.
            if (SCardListReaders(context_, nullptr, nullptr, &length) == SCARD_S_SUCCESS && length > 0) {
                std::string names(length, '\0');
                if (SCardListReaders(context_, nullptr, names.data(), &length) == SCARD_S_SUCCESS) {
                    std::vector<std::string> found;
                    // The names lie one after another, each ended by a zero, and an empty name
                    // ends the list: "A\0B\0\0" gives A and B.
                    for (const char* name = names.c_str(); *name; name += std::strlen(name) + 1)
                        found.emplace_back(name);
                    // Sorting fixes the order, so that the first name is taken for the reader of
                    // card 0.
                    std::sort(found.begin(), found.end());
                    if (found.size() >= 2) {
                        readers_ = found;
                        readersMissing_ = false;
                    }
                }
            }
        }
        if (readers_.size() >= 2) {
            bool all = true;
            for (std::size_t i = 0; all && i < cards_.size(); ++i) {
                DWORD state = 0;
                // Stops at the first card that is not present, and the message then names that
                // reader.
                all = readerState(i, &state) && (state & SCARD_STATE_PRESENT);
                if (!all)
                    waitingFor = "the card in reader " + std::to_string(i) + " (" + readers_[i] + ")"
                               + logTail(dir_ + "/card" + std::to_string(i) + ".err");
            }
            if (all)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail("timed out after " + std::to_string(o_.timeout.count()) + " ms waiting for " + waitingFor
                + logTail(dir_ + "/pcscd.log"));
}

// Signals the emulator and waits until pcscd reports the wanted state. Asking for the state a card
// is already in succeeds, because the emulator ignores the repeated signal and the first check
// finds a match.
bool Stack::setPresent(std::size_t index, bool present)
{
    // Also refuses a card whose emulator has been reaped, as its slot then holds -1.
    if (index >= cards_.size() || cards_[index] <= 0)
        return fail("no card in reader " + std::to_string(index));
    if (kill(cards_[index], present ? SIGUSR2 : SIGUSR1) != 0)
        return fail(errnoText("cannot signal the emulator of card " + std::to_string(index)));
    const auto deadline = Clock::now() + o_.timeout;
    while (Clock::now() < deadline) {
        DWORD state = 0;
        // The comparison with present serves both directions: the bit must be set after an insert
        // and clear after a pull.
        if (readerState(index, &state) && bool(state & SCARD_STATE_PRESENT) == present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fail(std::string("pcscd did not see the card in reader ") + std::to_string(index)
                + (present ? " come back" : " go"));
}

// Meant for a started stack: before that pcscd_ holds no process, and readers_.at(i) throws if a
// card has no reader name.
std::vector<std::pair<std::string, std::string>> Stack::environment() const
{
    std::vector<std::pair<std::string, std::string>> env{
        {"PCSCLITE_CSOCK_NAME", dir_ + "/pcscd.comm"},
        {"OPENSC_CONF", dir_ + "/opensc.conf"},
        // OpenSC's module registers for desktop notifications through GIO, whose runtime-dir
        // fallback makes the user's ~/.cache when XDG_RUNTIME_DIR is unset.
        {"XDG_CACHE_HOME", dir_ + "/cache"},
        {"KESTROVA_OPENSC_MODULE", o_.openscModule},
        {"KESTROVA_CARDSTACK_DIR", dir_},
        {"KESTROVA_CARDSTACK_PCSCD_PID", std::to_string(pcscd_)},
    };
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        env.emplace_back("KESTROVA_CARD" + std::to_string(i) + "_PID", std::to_string(cards_[i]));
        env.emplace_back("KESTROVA_CARD" + std::to_string(i) + "_READER", readers_.at(i));
    }
    return env;
}

// The processes go first, since they have their logs and state in the folder that is removed next.
// Calling it again does nothing, so main and the destructor may both do so.
void Stack::stop()
{
    stopProcesses();
    if (ownDir_) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ownDir_ = false;
    }
}

// Leaves the object as it was before pickPorts, which lets start() use it between two tries.
void Stack::stopProcesses()
{
    if (contextOpen_) {
        // Released while pcscd is still running to receive it.
        SCardReleaseContext(context_);
        contextOpen_ = false;
    }
    // All are told first, then each is waited for.
    for (pid_t pid : cards_)
        if (pid > 0)
            kill(pid, SIGTERM);
    if (pcscd_ > 0)
        kill(pcscd_, SIGTERM);
    for (pid_t& pid : cards_) {
        // Sends SIGTERM a second time, which does no harm, and then allows up to 3 seconds before
        // SIGKILL. Slots holding -1 are passed over.
        stopProcess(pid, std::chrono::milliseconds(3000));
        pid = -1;
    }
    cards_.clear();
    stopProcess(pcscd_, std::chrono::milliseconds(3000));
    pcscd_ = -1;
    // Cleared so that waitReady lists the readers of the next pcscd and does not trust old names.
    readers_.clear();
}

} // namespace cardstack

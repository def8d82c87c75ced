// kestrova-cardstack: the card stack holders have (pcscd, the vpcd reader, OpenSC), with the
// project's card emulator as the card, private to one run for the tests and the demo.
#include "stack.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char* const usage =
    "Usage: kestrova-cardstack [options] --card STATE [--card STATE]\n"
    "\n"
    "Starts pcscd on a socket of its own with a vpcd reader entry (two readers) and one\n"
    "kestrova-cardemu per card (reader 0 first), waits until the cards are present, prints\n"
    "the clients' environment as shell assignments ending in '# ready', and runs until\n"
    "SIGTERM/SIGINT/SIGHUP or until its standard input closes; then it stops them all.\n"
    "\n"
    "  --card FILE       a card's state file (a blank card when missing); up to two\n"
    "  --dir DIR         the run's folder (socket, configuration, logs); default: a\n"
    "                    temporary one, removed at the end\n"
    "  --emulator PATH   kestrova-cardemu (default: the build's)\n"
    "  --pcscd PATH      pcscd (default /usr/sbin/pcscd)\n"
    "  --vpcd PATH       the vpcd reader driver (default\n"
    "                    /usr/lib/pcsc/drivers/serial/libifdvpcd.so)\n"
    "  --module PATH     OpenSC's PKCS#11 module named in the environment\n"
    "  --timeout SECONDS how long to wait for pcscd and the cards (default 10)\n"
    "  --debug           pcscd logs every APDU to DIR/pcscd.log\n"
    "  --help            this text\n"
    "\n"
    "Commands on standard input, each answered by a line 'ok ...' or 'error ...':\n"
    "  pull N      pulls the card of reader N and waits until pcscd sees it gone\n"
    "  insert N    puts it back and waits until pcscd sees it\n"
    "  stop        stops everything and ends\n";

// Status 2 is for a bad command line; main passes 1 when the stack cannot be set up. std::exit
// does not run the destructors of main's locals, so a Stack is not stopped by calling this.
[[noreturn]] void fail(const std::string& message, int code = 2)
{
    std::fprintf(stderr, "kestrova-cardstack: %s\n", message.c_str());
    std::exit(code);
}

// Makes one shell word of any value. Nothing is special inside single quotes except the quote
// itself, which is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quoted(const std::string& value)
{
    std::string text = "'";
    for (char c : value) {
        if (c == '\'')
            text += "'\\''";
        else
            text += c;
    }
    return text + "'";
}

// Looks beside the running program first, so a build folder that was moved still finds its own
// emulator: /b/cardstack/kestrova-cardstack leads to /b/cardemu/kestrova-cardemu. The path
// compiled in is the fallback.
std::string defaultEmulator()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto sibling = self.parent_path().parent_path() / "cardemu/kestrova-cardemu";
        if (std::filesystem::exists(sibling))
            return sibling.string();
    }
    return KESTROVA_CARDEMU;
}

cardstack::Options parse(int argc, char** argv)
{
    cardstack::Options o;
    // Set before the loop, so that --emulator overrides it.
    o.emulator = defaultEmulator();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i over the value it returns, which the loop would otherwise read as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(arg + " needs a value (see --help)");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--card") {
            // The path is made absolute without asking whether the file exists, since a blank card
            // has none yet.
            o.cardStates.push_back(std::filesystem::absolute(value()).string());
        } else if (arg == "--dir") {
            o.dir = value();
        } else if (arg == "--emulator") {
            o.emulator = value();
        } else if (arg == "--pcscd") {
            o.pcscd = value();
        } else if (arg == "--vpcd") {
            o.vpcdDriver = value();
        } else if (arg == "--module") {
            o.openscModule = value();
        } else if (arg == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end || seconds <= 0 || seconds > 600)
                fail("--timeout wants seconds (0 to 600), not '" + text + "'");
            // Fractions of a second count: 2.5 becomes 2500 ms.
            o.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        } else if (arg == "--debug") {
            o.debug = true;
        } else {
            fail("unknown argument '" + arg + "' (see --help)");
        }
    }
    // Only the lower bound is checked here; Stack::start refuses more than two cards.
    if (o.cardStates.empty())
        fail("no card: give --card STATE once or twice (see --help)");
    return o;
}

// One command line from standard input; false when the launcher is to end.
bool command(cardstack::Stack& stack, const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    // A verb with no number after it leaves index at -1, so "pull" alone is answered as an unknown
    // command.
    long index = -1;
    in >> verb >> index;
    // A blank line gets no answer at all, so a client must not wait for one.
    if (verb.empty())
        return true;
    if (verb == "stop")
        return false;
    if ((verb == "pull" || verb == "insert") && index >= 0) {
        // setPresent returns once pcscd has seen the change or the timeout has run out, so "ok"
        // means that clients already see the new state. std::endl flushes, or the answer would sit
        // in the buffer of a piped output.
        if (stack.setPresent(static_cast<std::size_t>(index), verb == "insert"))
            std::cout << "ok " << verb << ' ' << index << std::endl;
        else
            std::cout << "error " << verb << ' ' << index << ": " << stack.error() << std::endl;
        return true;
    }
    std::cout << "error unknown command: " << line << std::endl;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    cardstack::Options options = parse(argc, argv);
    // A launcher whose parent is gone stops as if told to.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the reader of standard output goes away, writing must fail and not end the launcher
    // before it has stopped its children. Ignored signals survive exec, so prepareChild sets the
    // default again.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&mask, s);
    // Blocked before the stack starts: a SIGTERM during the start is held until the loop below
    // sees it, and the children are then stopped in order.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signals < 0)
        fail(std::string("signalfd: ") + std::strerror(errno), 1);

    cardstack::Stack stack(std::move(options));
    // By the time start returns false it has stopped any process it had started, which matters
    // because fail leaves without running the Stack's destructor.
    if (!stack.start())
        fail(stack.error(), 1);
    for (const auto& [name, value] : stack.environment())
        std::cout << "export " << name << '=' << quoted(value) << '\n';
    // The marker is a shell comment, so the whole output can be evaluated as it stands. The flush
    // releases the assignments above along with it.
    std::cout << "# ready" << std::endl;

    // Holds input until its newline arrives, since a read may end in the middle of a line: after
    // "pull 0\npu" the pull runs and "pu" waits for the rest.
    std::string pending;
    bool running = true;
    int status = 0;
    while (running) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A child that ends by itself ends the stack: checked every half second.
        const int ready = poll(fds, 2, 500);
        if (ready < 0 && errno != EINTR)
            break;
        // Checked in each pass, also when poll merely timed out. A child that ended by itself
        // makes the exit status 1.
        if (const std::string gone = stack.reapUnexpected(); !gone.empty()) {
            std::fprintf(stderr, "kestrova-cardstack: %s\n", gone.c_str());
            status = 1;
            break;
        }
        // The signal is not read from the descriptor, as any of the three ends the program.
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            // End of input counts as a request to stop, so the stack ends with the program that
            // holds the other end of the pipe.
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            // Several commands may arrive in one read. Those after a "stop" are not run.
            for (std::size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
                running = command(stack, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    stack.stop();
    return status;
}

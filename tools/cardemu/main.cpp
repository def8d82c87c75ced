// kestrova-cardemu: a PKCS#15 smart card for tests and the demo, inserted into pcscd's vpcd
// reader. SIGUSR1 pulls the card, SIGUSR2 puts it back, SIGTERM/SIGINT end the program.
#include "cardemu/card.h"
#include "cardemu/state_file.h"
#include "cardemu/vpcd_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace cardemu;

namespace {

const char *const usage =
    "Usage: kestrova-cardemu --port P [--host 127.0.0.1] [--state FILE] [--log FILE]\n"
    "\n"
    "Emulates a PKCS#15 smart card (OpenSC isoApplet driver) in pcscd's vpcd reader.\n"
    "  --port P      vpcd's TCP port for the reader (from pcscd's reader configuration)\n"
    "  --host ADDR   vpcd's address; loopback only (default 127.0.0.1)\n"
    "  --state FILE  load the card from FILE (blank when missing) and rewrite it (0600)\n"
    "                after every change\n"
    "  --log FILE    append one line per APDU (command, P1P2, Lc, Le, SW; never data)\n"
    "  --help        this text\n"
    "Signals: SIGUSR1 pulls the card, SIGUSR2 puts it back, SIGTERM/SIGINT exit.\n";

// port stays -1 until --port is read, which is how parse notices that it is missing. An empty
// statePath keeps the card in memory only, and an empty logPath turns logging off.
struct Options {
    std::string host = "127.0.0.1";
    long port = -1;
    std::string statePath, logPath;
};

// Exit status 2 marks a bad command line; failures after parsing make main return 1.
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "kestrova-cardemu: %s\n", message.c_str());
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on to the value it returns, so the loop does not take that value for an option
        // of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(arg + " needs a value (see --help)");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--port") {
            std::string v = value();
            char *end = nullptr;
            // strtol reports overflow through errno and does not clear it first. The test below
            // also needs v.empty(), because an empty text leaves end on the terminating zero just
            // as a complete number does; "80x" leaves it on the x.
            errno = 0;
            o.port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || o.port < 1 || o.port > 65535)
                fail("--port wants a number from 1 to 65535, not '" + v + "'");
        } else if (arg == "--host") {
            o.host = value();
            // inet_pton takes numeric addresses only, so the name is replaced before the check.
            if (o.host == "localhost")
                o.host = "127.0.0.1";
            in_addr a{};
            if (inet_pton(AF_INET, o.host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
                fail("--host must be a loopback IPv4 address (127.x.x.x), not '" + o.host + "'");
        } else if (arg == "--state") {
            o.statePath = value();
        } else if (arg == "--log") {
            o.logPath = value();
        } else {
            fail("unknown argument '" + arg + "' (see --help)");
        }
    }
    if (o.port < 0)
        fail("--port is required (see --help)");
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt = parse(argc, argv);

    CardState initial;
    if (!opt.statePath.empty()) {
        std::string error;
        // A missing file gives a blank card here. An unreadable or malformed one ends the program,
        // because starting blank would let the first change overwrite it.
        auto loaded = loadStateFile(opt.statePath, error);
        if (!loaded) {
            std::fprintf(stderr, "kestrova-cardemu: cannot load the card: %s\n", error.c_str());
            return 1;
        }
        initial = std::move(*loaded);
    }

    FILE *logFile = nullptr;
    if (!opt.logPath.empty()) {
        logFile = std::fopen(opt.logPath.c_str(), "a");
        if (!logFile) {
            std::fprintf(stderr, "kestrova-cardemu: %s: %s\n", opt.logPath.c_str(), std::strerror(errno));
            return 1;
        }
        // Line buffering hands each entry to the file as soon as it is complete, so the log can be
        // followed while the card runs.
        std::setvbuf(logFile, nullptr, _IOLBF, 0);
    }
    auto note = [&](const std::string &line) {
        if (!logFile)
            return;
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm t{};
        localtime_r(&ts.tv_sec, &t);
        // Nanoseconds are cut down to milliseconds: 45678901 prints as 045.
        std::fprintf(logFile, "%02d:%02d:%02d.%03ld %s\n", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
                     line.c_str());
    };

    Card card(std::move(initial));
    card.onLog = note;
    if (!opt.statePath.empty()) {
        // Each call rewrites the whole file. A failed save is only reported, and the card goes on
        // with its state in memory.
        card.onChange = [&](const CardState &s) {
            std::string error;
            if (!saveStateFile(opt.statePath, s, error))
                std::fprintf(stderr, "kestrova-cardemu: cannot save the card: %s\n", error.c_str());
        };
    }

    // Signals arrive through a descriptor, so the loop sees them between messages.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaddset(&mask, s);
    // signalfd delivers signals that are blocked; left unblocked, SIGUSR1 would take its default
    // action and end the process.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("kestrova-cardemu: signalfd");
        return 1;
    }

    VpcdLink link(opt.host, static_cast<std::uint16_t>(opt.port));
    // inserted is what the user asked for and link.connected() what is so: an open connection is
    // the card's presence in the reader. waitingNoted keeps the retries from printing the waiting
    // message more than once per outage.
    bool inserted = true, running = true, waitingNoted = false;
    while (running) {
        if (inserted && !link.connected()) {
            if (link.connect()) {
                card.resetSession();
                note("card inserted");
                std::fprintf(stderr, "kestrova-cardemu: card in the reader at %s:%ld\n", opt.host.c_str(), opt.port);
                waitingNoted = false;
            } else if (!waitingNoted) {
                std::fprintf(stderr, "kestrova-cardemu: waiting for vpcd at %s:%ld\n", opt.host.c_str(), opt.port);
                waitingNoted = true;
            }
        }
        // With no connection only the first entry is polled. The second keeps the revents of 0 set
        // here, so the checks below see nothing on it.
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {link.fd(), POLLIN, 0}};
        int timeout = inserted && !link.connected() ? 50 : -1; // retry connecting every 50 ms
        int n = poll(fds, link.connected() ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) {
            std::perror("kestrova-cardemu: poll");
            return 1;
        }
        // Signals go first and end the pass, since a pull closes the link whose poll result is
        // still in fds[1]. Further signals stay queued in the descriptor and wake the next poll.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sigfd, &si, sizeof si) == sizeof si) {
                switch (si.ssi_signo) {
                case SIGUSR1:
                    if (inserted) {
                        inserted = false;
                        link.close();
                        card.resetSession();
                        note("card pulled");
                        std::fprintf(stderr, "kestrova-cardemu: card pulled\n");
                    }
                    break;
                case SIGUSR2:
                    // Connecting is left to the top of the loop, so putting back a card that is
                    // already in changes nothing.
                    inserted = true;
                    break;
                default:
                    running = false;
                }
            }
            continue;
        }
        // A hang-up or an error also goes to receive(), whose failure leads to the cleanup.
        if (link.connected() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            auto msg = link.receive();
            if (!msg) {
                link.close(); // vpcd went away: connect again as soon as it listens
                card.resetSession();
                note("vpcd closed the connection");
                continue;
            }
            // Length alone tells a control code from an APDU. The power codes and the reset start
            // a new session and get no answer; the ATR request gets one.
            if (msg->size() == 1) {
                switch ((*msg)[0]) {
                case vpcd::powerOff:
                case vpcd::powerOn:
                case vpcd::reset:
                    card.resetSession();
                    break;
                case vpcd::atrRequest:
                    link.send(Card::atr());
                    break;
                default:
                    break;
                }
            } else if (!link.send(card.transmit(*msg))) {
                // inserted stays true, so the next pass connects again with a fresh session.
                link.close();
                card.resetSession();
            }
        }
    }
    link.close();
    if (logFile)
        std::fclose(logFile);
    return 0;
}

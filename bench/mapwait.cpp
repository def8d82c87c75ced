// Starts a program and tells how long it took until its first top-level window was mapped,
// and how much memory the program held by then: one line
//   <microseconds> <peak resident KiB> <resident KiB>
// The program is ended (SIGTERM, then SIGKILL) once its window shows. Needs an X server with
// no window manager (each top-level window is then a child of the root window).
//   kestrova-mapwait [--timeout SECONDS] -- PROGRAM [ARGUMENTS...]
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Start, deadline and elapsed time all come from this monotonic clock, so setting the system time
// during a run can't distort them; 2 s and 500000 ns give 2000500.
long long nowMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// The colon is part of the match, so a longer field name with the same beginning doesn't count.
// strtol skips the blanks after it and stops before the unit. The result is -1 when the process or
// the field is gone.
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// Call it only for a child not yet reaped, since a reaped pid may be reused. SIGTERM gets about 2
// s (200 waits of 10 ms) before SIGKILL.
void endChild(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    int timeoutSeconds = 60;
    int first = 1;
    // With "--timeout 5 -- prog a", first goes from 1 to 3, then to 4, the index of prog.
    if (first + 1 < argc && std::strcmp(argv[first], "--timeout") == 0) {
        timeoutSeconds = std::atoi(argv[first + 1]);
        first += 2;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: kestrova-mapwait [--timeout SECONDS] -- PROGRAM [ARGUMENTS...]\n");
        return 2;
    }

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "kestrova-mapwait: no X display\n");
        return 1;
    }
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> closing(connection, xcb_disconnect);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Selected before the fork, and the check waits for the server's reply, so even a very quick
    // window is noticed.
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* error = xcb_request_check(connection, selected)) {
        std::free(error);
        std::fprintf(stderr, "kestrova-mapwait: cannot watch the root window\n");
        return 1;
    }

    const long long start = nowMicroseconds();
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        execvp(argv[first], argv + first);
        std::fprintf(stderr, "kestrova-mapwait: cannot start %s: %s\n", argv[first], std::strerror(errno));
        // _exit keeps the child from running exit handlers copied from the parent, which then sees
        // it end through waitpid.
        _exit(127);
    }

    const long long deadline = start + timeoutSeconds * 1000000LL;
    pollfd watched{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (nowMicroseconds() < deadline) {
        // Empty the queue before poll: events xcb has already read no longer make the descriptor
        // readable.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The mask drops the bit that marks events sent by clients. Override-redirect windows,
            // such as menus and tooltips, don't count.
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY
                                && !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
            std::free(event);
            if (mapped) {
                const long long elapsed = nowMicroseconds() - start;
                // Read while the child still runs, because ending it removes these figures.
                const long peak = statusKiB(child, "VmHWM"), resident = statusKiB(child, "VmRSS");
                endChild(child);
                std::printf("%lld %ld %ld\n", elapsed, peak, resident);
                return 0;
            }
        }
        if (xcb_connection_has_error(connection))
            break;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "kestrova-mapwait: %s ended before it showed a window\n", argv[first]);
            return 1;
        }
        // The 20 ms limit lets the loop notice an ended child or the deadline, neither of which
        // wakes poll.
        poll(&watched, 1, 20);
    }
    endChild(child);
    std::fprintf(stderr, "kestrova-mapwait: no window within %d s\n", timeoutSeconds);
    return 1;
}

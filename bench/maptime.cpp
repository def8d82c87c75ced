// Starts a program and waits for its first top-level window to be mapped on the X display
// ($DISPLAY); prints the time from the start to the map in milliseconds and the program's
// resident memory then (VmRSS, KiB), ends the program and exits 0. Exit 1 when it does not map
// a window within 60 s or ends before, or, with --title, when the first window it maps has
// another title (an error box instead of the main dialog, say).
//
//   kestrova-map-time [--title TITLE] PROGRAM [ARGUMENTS...]
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

long residentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The window's title as the window manager reads it (_NET_WM_NAME, else WM_NAME).
std::string titleOf(xcb_connection_t* x, xcb_window_t window)
{
    const auto atom = [x](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    };
    for (const xcb_atom_t name : {atom("_NET_WM_NAME"), xcb_atom_t(XCB_ATOM_WM_NAME)}) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(x, xcb_get_property(x, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        std::string title;
        if (reply)
            title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        if (!title.empty())
            return title;
    }
    return {};
}

// Ends the program: asked first, killed when it has not gone within 10 s.
void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    const char* expectedTitle = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--title") == 0) {
        expectedTitle = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: kestrova-map-time [--title TITLE] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_request_check(x, xcb_change_window_attributes_checked(x, root, XCB_CW_EVENT_MASK, &events));

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto until = start + std::chrono::seconds(60);
    int result = 1;
    bool reaped = false;
    xcb_window_t shown = XCB_WINDOW_NONE;
    double ms = 0;
    long rss = -1;
    pollfd descriptor{xcb_get_file_descriptor(x), POLLIN, 0};
    while (shown == XCB_WINDOW_NONE && std::chrono::steady_clock::now() < until) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if ((event->response_type & ~0x80) == XCB_MAP_NOTIFY && !map->override_redirect && shown == XCB_WINDOW_NONE) {
                ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                shown = map->window;
                rss = residentKib(pid);
            }
            std::free(event);
        }
        if (shown != XCB_WINDOW_NONE)
            break;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            reaped = true;
            break;
        }
        poll(&descriptor, 1, 100);
    }
    if (shown != XCB_WINDOW_NONE) {
        result = 0;
        if (expectedTitle) {
            const std::string title = titleOf(x, shown);
            if (title != expectedTitle) {
                std::fprintf(stderr, "%s mapped \"%s\" first, not \"%s\"\n", argv[1], title.c_str(), expectedTitle);
                result = 1;
            }
        }
        if (result == 0)
            std::printf("%.1f %ld\n", ms, rss);
    }
    if (!reaped)
        stop(pid);
    xcb_disconnect(x);
    if (shown == XCB_WINDOW_NONE)
        std::fprintf(stderr, "%s mapped no window\n", argv[1]);
    return result;
}

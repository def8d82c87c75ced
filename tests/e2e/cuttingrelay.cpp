/*
 * Forwards loopback connections to another port from a thread of its own and breaks one off at a
 * chosen point of the TLS exchange. start() opens the listener and launches run(), which serves
 * one client at a time and hands it to relay(). There every chunk goes through the RecordReader of
 * its direction, which says how much may still pass. The waits are short, so that stop() can end
 * the thread by setting a flag and joining it.
 */
#include "cuttingrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace e2e {

namespace {

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kApplicationData = 23;

// Follows the TLS records of one direction and says where, in its byte stream, to break off.
class RecordReader {
public:
    // `cutInFirstOf`: break halfway into the first record of this type (0: never);
    // `cutAfterFirst`: break where the first record ends.
    RecordReader(unsigned char cutInFirstOf, bool cutAfterFirst) : cutInFirstOf_(cutInFirstOf), cutAfterFirst_(cutAfterFirst) {}

    // How many of the next `n` bytes may pass; fewer than `n` means break off after them.
    std::size_t passable(const unsigned char* data, std::size_t n)
    {
        // Records may be split over chunks anywhere, so the header bytes and the remaining body
        // length carry over between calls. Once the cut is known the parsing stops.
        for (std::size_t i = 0; i < n && !cutAt_; ++i) {
            if (bodyLeft_ > 0) {
                --bodyLeft_;
            } else {
                header_[headerHave_++] = data[i];
                if (headerHave_ == 5) {
                    headerHave_ = 0;
                    // Big-endian length: bytes 01 2C give 300. If that record opens the stream,
                    // its body starts at 5, so a halfway cut falls at 155 and a cut at its end at
                    // 305.
                    bodyLeft_ = std::size_t(header_[3]) << 8 | header_[4];
                    const std::size_t bodyStart = position_ + i + 1;
                    if (cutInFirstOf_ && header_[0] == cutInFirstOf_)
                        cutAt_ = bodyStart + bodyLeft_ / 2;
                    else if (cutAfterFirst_)
                        cutAt_ = bodyStart + bodyLeft_;
                }
            }
        }
        const std::size_t start = position_;
        position_ += n;
        // Positions count from the start of the stream. With the cut at 155, a first chunk of 200
        // bytes gives 155. A cut exactly at the end of a chunk lets all of it pass, and the next
        // chunk gives 0.
        if (cutAt_ && *cutAt_ < start + n)
            return *cutAt_ > start ? *cutAt_ - start : 0;
        return n;
    }

private:
    unsigned char cutInFirstOf_;
    bool cutAfterFirst_;
    unsigned char header_[5] = {};
    std::size_t headerHave_ = 0;
    std::size_t bodyLeft_ = 0;
    std::size_t position_ = 0;
    std::optional<std::size_t> cutAt_;
};

bool sendAll(int fd, const unsigned char* data, std::size_t n)
{
    while (n > 0) {
        // send() may take only a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that would end the test program.
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        n -= std::size_t(sent);
    }
    return true;
}

// The caller owns the returned socket; -1 means that nothing is left open.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

CuttingRelay::~CuttingRelay()
{
    stop();
}

bool CuttingRelay::start(int targetPort, Cut cut, std::string& error, int spare)
{
    // Set before the thread starts, which then reads them without a lock; from there on only the
    // thread changes spare_.
    cut_ = cut;
    spare_ = spare;
    targetPort_ = targetPort;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, so the system picks a free one and getsockname() tells which.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_, 4) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("relay cannot listen: ") + std::strerror(errno);
        return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void CuttingRelay::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, because run() polls this descriptor until it ends.
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

void CuttingRelay::run()
{
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (spare_ > 0) {
            // A client that leaves without sending does not use up a spare.
            if (clientSpeaks(client)) {
                --spare_;
                relay(client, Cut::None);
            }
            ::close(client);
            continue;
        }
        if (cut_ == Cut::AtConnect) {
            // Set before the close, so that a test woken by the broken connection already finds it
            // true.
            cutDone_ = true;
            ::close(client);
            continue;
        }
        relay(client, cut_);
        ::close(client);
    }
}

bool CuttingRelay::clientSpeaks(int client)
{
    while (!stopping_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        unsigned char byte;
        // Peeking leaves the byte for relay() to forward. A client that closed is readable too,
        // but recv() then gives 0.
        return ::recv(client, &byte, 1, MSG_PEEK) > 0;
    }
    return false;
}

void CuttingRelay::relay(int client, Cut cut)
{
    if (cut == Cut::Hold) {
        cutDone_ = true;
        while (!released_ && !stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A held client reaches the target only from here on, after the release.
    const int server = connectTo(targetPort_);
    if (server < 0)
        return;
    RecordReader up(cut == Cut::WhileSending ? kApplicationData : 0, false);
    RecordReader down(cut == Cut::WhileReceiving ? kApplicationData : 0, cut == Cut::InHandshake);
    unsigned char buffer[16384];
    bool open = true;
    while (open && !stopping_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0)
            continue;
        for (int side = 0; side < 2 && open; ++side) {
            if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = side == 0 ? client : server;
            const int to = side == 0 ? server : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // The end or failure of either side ends both directions.
            if (n <= 0) {
                open = false;
                break;
            }
            RecordReader& reader = side == 0 ? up : down;
            const std::size_t pass = reader.passable(buffer, std::size_t(n));
            if (!sendAll(to, buffer, pass))
                open = false;
            // The bytes before the cut have been sent by now.
            if (pass < std::size_t(n)) {
                cutDone_ = true;
                open = false;
            }
        }
    }
    ::close(server);
}

} // namespace e2e

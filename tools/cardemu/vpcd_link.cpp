/*
 * Carries messages over one TCP connection, each behind a two-byte length. connect() must succeed
 * before receive() or send() is used, and both of these block until a whole message has passed or
 * the connection fails. A failure is only returned: fd_ stays open, and connected() true, until
 * the caller calls close().
 */
#include "cardemu/vpcd_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cardemu {

bool VpcdLink::connect()
{
    close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1)
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // vpcd writes the length and the data separately: without these every APDU waits for a
    // delayed ACK (about 40 ms).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set only after success, so a failed attempt leaves connected() false.
    fd_ = fd;
    quickAck();
    return true;
}

// May be called again at any time: fd_ is -1 afterwards, so a descriptor is not closed twice.
void VpcdLink::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void VpcdLink::quickAck()
{
    // The kernel drops quick-ACK mode on its own, so it is re-armed after every read.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool VpcdLink::readFully(std::uint8_t *buf, std::size_t n)
{
    // TCP may deliver a message in pieces. A result of 0 means the peer has closed, and bytes
    // already read are then of no use to the caller.
    while (n > 0) {
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        quickAck();
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<Bytes> VpcdLink::receive()
{
    std::uint8_t head[2];
    if (!readFully(head, 2))
        return std::nullopt;
    // A head of 01 04 announces 260 bytes. A length of zero is refused like a lost connection.
    Bytes data(std::size_t(head[0]) << 8 | head[1]);
    if (data.empty() || !readFully(data.data(), data.size()))
        return std::nullopt;
    return data;
}

bool VpcdLink::send(const Bytes &message)
{
    if (message.size() > 0xFFFF)
        return false;
    // Length and data go out from one buffer; 258 bytes are announced as 01 02.
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    for (std::size_t done = 0; done < out.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the process.
        ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace cardemu

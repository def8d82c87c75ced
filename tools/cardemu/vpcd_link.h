#pragma once
// The connection to vpcd, the virtual reader driver in pcscd: the emulator is the TCP client,
// each message is a 2-byte big-endian length and the data. A 1-byte message is a control code.
#include "cardemu/bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cardemu {

namespace vpcd {
constexpr std::uint8_t powerOff = 0, powerOn = 1, reset = 2, atrRequest = 4;
}

class VpcdLink {
public:
    VpcdLink(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    ~VpcdLink() { close(); }
    VpcdLink(const VpcdLink &) = delete;
    VpcdLink &operator=(const VpcdLink &) = delete;

    // One attempt; false while vpcd is not listening.
    bool connect();
    void close();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Nothing when vpcd closed the connection or sent garbage.
    std::optional<Bytes> receive();
    bool send(const Bytes &message);

private:
    bool readFully(std::uint8_t *buf, std::size_t n);
    void quickAck();

    std::string host_;
    std::uint16_t port_;
    int fd_ = -1;
};

} // namespace cardemu

#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace e2e {

// A TCP relay on 127.0.0.1 between the program and the test CA that breaks the connection at
// one point of the exchange. It reads the TLS records that pass (the CA must offer TLS 1.2 at
// most: then the handshake, the request and the answer travel in records of their own types)
// and closes both sides:
//   AtConnect       as soon as the client is connected, before a byte passes;
//   InHandshake     after the server's first handshake record (its hello) reached the client;
//   WhileSending    halfway through the client's first application-data record (the request);
//   WhileReceiving  halfway through the server's first application-data record (the answer);
// or, with Hold, keeps the client connected but passes nothing on until release().
// The first `spare` connections on which the client sends something pass untouched: a renewal
// tests its connection before it signs (a TLS handshake, then a TLS close), and the break is
// meant for the call. Connections closed without a byte are not counted.
class CuttingRelay {
public:
    enum class Cut { None, Hold, AtConnect, InHandshake, WhileSending, WhileReceiving };

    CuttingRelay() = default;
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    // Listens and relays to 127.0.0.1:targetPort; false with `error` set when it cannot.
    bool start(int targetPort, Cut cut, std::string& error, int spare = 0);
    int port() const { return port_; }
    // With Hold: the held connection goes on to the CA from now on.
    void release() { released_ = true; }
    // Whether the connection was broken as asked (or, with Hold, a client was held).
    bool cutDone() const { return cutDone_; }
    void stop();

private:
    void run();
    bool clientSpeaks(int client);
    void relay(int client, Cut cut);

    Cut cut_ = Cut::None;
    int spare_ = 0;
    int targetPort_ = 0;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> cutDone_{false};
    std::thread thread_;
};

} // namespace e2e

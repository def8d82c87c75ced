#pragma once

#include "service/serviceclient.h"

#include <functional>
#include <mutex>
#include <string>

class CConfiguration;

// How far a test connection to the certificate service got; the first stage that failed.
enum class ConnectionStage {
    Connected,           // the service answered over the connection a renewal would use, or
                         // (ConnectionCheck::Handshake) took it and its TLS close
    Address,             // the service address is not an https address: nothing is tried
    Credentials,         // the client key, its password or the CA file cannot be used
    Port,                // the port of the proxy or of the service address is not one of 1 to 65535
    Resolve,             // the name of the proxy or of the service does not resolve
    Connect,             // the TCP connection was refused or timed out
    Proxy,               // the proxy refused to pass the connection on
    ProxyAuthentication, // the proxy asked for credentials, or refused the ones given
    Tls,                 // the TLS handshake failed, or the server dropped it (client certificate)
    Certificate,         // the server's certificate is not trusted, or names another host
    NoAnswer,            // connected, but the service sent no HTTP answer
    Cancelled,
};

struct ConnectionTestResult {
    ConnectionStage stage = ConnectionStage::Cancelled;
    bool atProxy = false;  // the failing stage concerns the proxy, not the service
    std::string host;      // host and port of the failing stage (of the service when Connected)
    long long port = 0;    // as given, also when it is out of range (Port)
    std::string detail;    // English technical account, for the trace and on request
    std::string refusal;   // Address: why, for the user (serviceAddressProblem)
};

// The first stage of every test, and the check a renewal makes before anything else: true, with
// `result` at the stage Address, when `endpoint` is not an https address that names a host.
bool addressRefused(const std::string& endpoint, ConnectionTestResult& result);

// What a test sends once the TLS connection to the service stands.
enum class ConnectionCheck {
    Request,   // an HTTP GET of the endpoint: the user's own test, which shows the service answers
    Handshake, // nothing: the connection is ended with a TLS close (close_notify), and the
               // server's reply to it shows whether it took the client certificate. The renewal's
               // check, so that the service sees no request but the renewal's one call.
};

// One test of the connection to the service at `endpoint`, made the way the renewal makes its
// call (setupServiceContext with `transport`: the client key, the CA file, the host-name check,
// the proxy with its credentials and the timeouts, within callService): the address, the TCP
// connection to the first hop, the proxy's tunnel, the TLS handshake, and (Request) an HTTP GET
// of the endpoint whose answer, whatever its status, shows that the service is reached, or
// (Handshake) a TLS close. Nothing is sent to the service's operations.
class ConnectionTest {
public:
    ConnectionTest(std::string endpoint, ServiceTransport transport, ConnectionCheck check = ConnectionCheck::Request);
    ~ConnectionTest();
    ConnectionTest(const ConnectionTest&) = delete;
    ConnectionTest& operator=(const ConnectionTest&) = delete;

    // Runs the test; blocks for at most the transport's timeouts per stage (plus the name
    // lookup). Call it on one thread at a time.
    ConnectionTestResult run();
    // From any thread: makes a running or later run() stop and return Cancelled. A name
    // lookup under way is waited for; every other wait ends at once, but for the TCP connect of
    // a Handshake check, which the runtime makes (within its connect timeout): a connection made
    // beforehand, to be cancellable, would reach the service as one more connection.
    void cancel();

private:
    friend struct ConnectionProbe;

    std::string endpoint_;
    ServiceTransport transport_;
    ConnectionCheck check_;
    std::mutex mutex_;
    bool cancelled_ = false; // guarded by mutex_
    int socket_ = -1;        // the socket in use, shut down by cancel(); guarded by mutex_
    int wake_ = -1;          // eventfd, readable once cancelled
};

// Tests the connection a renewal with `settings` would make: its address, its proxy and its
// client credentials, the key's password from the secret store; credentials that cannot be
// used fail before anything is connected. `run` runs the test (it may hand it to another
// thread and wait); `running` names the test meanwhile, for cancel(). The passwords are
// wiped afterwards.
ConnectionTestResult testServiceConnection(const CConfiguration& settings,
                                           const std::function<void(const std::function<void()>&)>& run,
                                           ConnectionTest** running = nullptr,
                                           ConnectionCheck check = ConnectionCheck::Request);

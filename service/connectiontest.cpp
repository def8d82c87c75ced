#include "service/connectiontest.h"

#include "config/configuration.h"
#include "service/callwatch.h"
#include "service/credentials.h"
#include "service/soapfault.h"

#include "soapH.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: ::1 and 443 give [::1]:443.
std::string hostPort(const std::string& host, int port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The port that `endpoint` (an https address) names, as written (capped far above any port);
// https's own when it names none.
long long addressPort(const std::string& endpoint)
{
    const std::size_t scheme = endpoint.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string authority = endpoint.substr(start, endpoint.find_first_of("/?#", start) - start);
    // Without an '@', npos + 1 wraps to 0 and nothing is erased. With one, user:pw@host:8443
    // becomes host:8443, so a colon in the user part is not taken for the port's.
    authority.erase(0, authority.rfind('@') + 1);
    const std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    // In [::1] the last colon lies inside the brackets and names no port, so the default applies;
    // in [::1]:8443 it follows the bracket.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return 443;
    // An address that ends in a bare colon yields 0 and a non-digit yields -1, both of which
    // isTcpPort refuses. The cap in the loop keeps a long row of digits from overflowing.
    long long port = 0;
    for (const char c : authority.substr(colon + 1)) {
        if (c < '0' || c > '9')
            return -1;
        port = std::min(port * 10 + (c - '0'), 99999999999LL);
    }
    return port;
}

bool isTcpPort(long long port)
{
    return port >= 1 && port <= 65535;
}

// Milliseconds for poll() from the runtime's timeout convention: seconds when positive,
// microseconds when negative, none when zero.
int timeoutMs(int timeout)
{
    // 15 gives 15000 ms and -500000 gives 500 ms. A value such as -200 would divide to 0, which
    // makes poll() return at once, so it is raised to 1; -1 makes poll() wait without limit.
    if (timeout > 0)
        return timeout * 1000;
    if (timeout < 0)
        return std::max(1, -timeout / 1000);
    return -1;
}

} // namespace

// What one run saw, reached from the runtime's and the TLS library's callbacks on the
// thread that runs the test.
struct ConnectionProbe {
    explicit ConnectionProbe(ConnectionTest& owner) : test(owner) {}

    ConnectionTest& test;
    int (*closeSocket)(struct soap*, SOAP_SOCKET) = nullptr;
    int (*postHeader)(struct soap*, const char*, const char*) = nullptr;
    int (*parseHeader)(struct soap*, const char*, const char*) = nullptr;
    CallWatch watch;
    std::string proxyChallenge;     // what a Proxy-Authenticate header asks for

    // Makes `fd` the socket that cancel() shuts down; shuts it down at once when cancelled.
    void track(int fd)
    {
        std::lock_guard lock(test.mutex_);
        test.socket_ = fd;
        // Covers a cancel that came before this socket was known, when cancel() had nothing to
        // shut down.
        if (test.cancelled_ && fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }

    void untrack()
    {
        std::lock_guard lock(test.mutex_);
        test.socket_ = -1;
    }

    bool cancelled()
    {
        std::lock_guard lock(test.mutex_);
        return test.cancelled_;
    }

    // Closed under the lock, so that cancel() never shuts down a number that has been closed
    // and handed out again.
    int close(struct soap* soap, SOAP_SOCKET fd)
    {
        std::lock_guard lock(test.mutex_);
        // The runtime may close a socket other than the tracked one, which then stays tracked.
        if (test.socket_ == fd)
            test.socket_ = -1;
        return closeSocket(soap, fd);
    }
};

namespace {

ConnectionProbe& probeOf(struct soap* soap)
{
    return *static_cast<ConnectionProbe*>(soap->user);
}

int closeSocketHook(struct soap* soap, SOAP_SOCKET fd)
{
    return probeOf(soap).close(soap, fd);
}

// Headers go out once the socket is connected: the proxy's CONNECT, or the GET itself.
int postHeaderHook(struct soap* soap, const char* key, const char* value)
{
    ConnectionProbe& probe = probeOf(soap);
    // A key without a value is the request line, the first thing sent on a connection, so the
    // socket is tracked before an answer is waited for.
    if (key && !value && soap_valid_socket(soap->socket))
        probe.track(soap->socket);
    return probe.postHeader(soap, key, value);
}

int parseHeaderHook(struct soap* soap, const char* key, const char* value)
{
    ConnectionProbe& probe = probeOf(soap);
    // Header names ignore case. The first challenge is kept when the proxy sends several.
    if (key && value && strcasecmp(key, "Proxy-Authenticate") == 0 && probe.proxyChallenge.empty())
        probe.proxyChallenge = value;
    return probe.parseHeader(soap, key, value);
}

// Whether the peer has closed or reset the connection, or left bytes unread, as opposed to
// keeping it open without a word.
bool peerEnded(SOAP_SOCKET fd)
{
    if (!soap_valid_socket(fd))
        return false;
    char byte;
    // Peeking leaves the byte in place and does not wait. A result of 0 is an orderly close and 1
    // is unread data; an error counts as an end unless it only says that nothing has arrived or
    // that a signal interrupted the call.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string faultText(struct soap* soap)
{
    std::string text;
    formatSoapFault(soap, text);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

ConnectionTest::ConnectionTest(std::string endpoint, ServiceTransport transport, ConnectionCheck check)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)), check_(check),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ConnectionTest::~ConnectionTest()
{
    if (wake_ >= 0)
        ::close(wake_);
}

// Can be called before, during or after run(). The flag is never reset and the eventfd is never
// read, so a cancelled test stays cancelled and a later wait in reachFirstHop ends at once.
void ConnectionTest::cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // Shut down rather than closed: this ends a blocked read or write, while the number stays in
    // use until the running thread closes it.
    if (socket_ >= 0)
        ::shutdown(socket_, SHUT_RDWR);
}

namespace {

// The name lookup and, with `connect`, a TCP connection to the first hop (the proxy, or the
// service), made here so that cancel() can end a connect that hangs, as behind a firewall that
// drops it. The runtime then connects again, at once when this worked. False with `result` set
// when the stage failed or was cancelled.
bool reachFirstHop(ConnectionProbe& probe, int wake, const std::string& host, int port, int timeout, bool connect,
                   ConnectionTestResult& result)
{
    result.host = host;
    result.port = port;
    if (host.empty()) {
        result.stage = ConnectionStage::Resolve;
        result.detail = result.atProxy ? "No proxy server name is given." : "The service address names no host.";
        return false;
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (probe.cancelled()) {
        if (addresses)
            freeaddrinfo(addresses);
        result.stage = ConnectionStage::Cancelled;
        return false;
    }
    if (lookup != 0) {
        result.stage = ConnectionStage::Resolve;
        result.detail = "The name " + host + " cannot be resolved: "
            + (lookup == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup)) + ".";
        return false;
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(addresses, &freeaddrinfo);
    if (!connect)
        return true;

    std::string attempts;
    for (const addrinfo* a = addresses; a; a = a->ai_next) {
        char number[NI_MAXHOST] = "?";
        getnameinfo(a->ai_addr, a->ai_addrlen, number, sizeof number, nullptr, 0, NI_NUMERICHOST);
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            attempts += std::string("\n") + number + ": " + std::strerror(errno);
            continue;
        }
        int error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd waits[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            int ready;
            do
                ready = ::poll(waits, wake >= 0 ? 2 : 1, timeoutMs(timeout));
            while (ready < 0 && errno == EINTR);
            if (ready < 0) {
                error = errno;
            } else if (ready == 0) {
                error = ETIMEDOUT;
            } else if (waits[1].revents) {
                ::close(fd);
                result.stage = ConnectionStage::Cancelled;
                return false;
            } else {
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
        ::close(fd);
        if (error == 0)
            return true;
        attempts += std::string("\n") + number + ": " + std::strerror(error);
    }
    result.stage = ConnectionStage::Connect;
    result.detail = "No TCP connection to " + hostPort(host, port) + " could be made:" + attempts;
    return false;
}

// How the server took the TLS close of a connection that sent nothing.
enum class TlsClose {
    Closed,     // it closed too (close_notify): it kept the connection until then
    Hung,       // it closed the TCP connection without a TLS close
    Silent,     // nothing came within the receive timeout
    Refused,    // it sent an alert or reset the connection: it took the handshake back
    Cancelled,
};

// Sends close_notify on the runtime's TLS connection and reads the server's reply. Under TLS 1.3
// a server judges the client certificate after the client's side of the handshake is done, so
// only its reply shows whether it took it. `why` says what came when it was refused.
TlsClose closeTls(struct soap* soap, int wake, std::string& why)
{
    SSL* ssl = soap->ssl;
    const int fd = soap->socket;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        why = std::string("The socket could not be read without blocking: ") + std::strerror(errno) + ".";
        return TlsClose::Refused;
    }
    bool sent = false;
    for (;;) {
        short events = POLLIN;
        if (!sent) {
            ERR_clear_error();
            const int r = SSL_shutdown(ssl);
            if (r >= 0) {
                sent = true;
            } else if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else {
                why = "The TLS close could not be sent: " + std::string(std::strerror(errno)) + ".";
                return TlsClose::Refused;
            }
        }
        if (sent) {
            char buffer[256];
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0)
                continue; // nothing was asked; what the server sends unasked is dropped
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN)
                return TlsClose::Closed;
            // OpenSSL 3 reports an end without close_notify as an error of its own.
            if ((error == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)
                || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
                return TlsClose::Hung;
            if (error == SSL_ERROR_SYSCALL) {
                why = std::string("The connection was reset: ") + std::strerror(errno ? errno : ECONNRESET) + ".";
                return TlsClose::Refused;
            }
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                char text[256] = "";
                ERR_error_string_n(ERR_peek_error(), text, sizeof text);
                why = std::string("The TLS connection failed: ") + text + ".";
                return TlsClose::Refused;
            }
            if (error == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
        }
        pollfd waits[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int ready;
        do
            ready = ::poll(waits, wake >= 0 ? 2 : 1, timeoutMs(soap->recv_timeout));
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return TlsClose::Silent;
        if (ready < 0) {
            why = std::string("Waiting for the server failed: ") + std::strerror(errno) + ".";
            return TlsClose::Refused;
        }
        if (waits[1].revents)
            return TlsClose::Cancelled;
    }
}

} // namespace

bool addressRefused(const std::string& endpoint, ConnectionTestResult& result)
{
    result.refusal = serviceAddressProblem(endpoint);
    if (result.refusal.empty())
        return false;
    result.stage = ConnectionStage::Address;
    result.atProxy = false;
    result.host.clear();
    result.port = 0;
    result.detail = "The service address \"" + shownAddress(endpoint)
        + "\" is not an https address that names a host: the service is called over https only. Nothing was tried.";
    return true;
}

ConnectionTestResult ConnectionTest::run()
{
    ConnectionTestResult result;
    if (addressRefused(endpoint_, result))
        return result;
    SoapContextPtr soap(soap_new());
    if (!soap) {
        result.stage = ConnectionStage::Tls;
        result.detail = "The SOAP runtime could not be initialised.";
        return result;
    }
    ConnectionProbe probe(*this);
    TlsWatch& tls = probe.watch.tls;
    tls.onHandshakeStart = [&probe](int fd) { probe.track(fd); };
    const TlsWatch::Active watching(tls);

    if (probe.cancelled())
        return result;

    // Ours sees every certificate the runtime's check sees, and hands on its verdict.
    tls.attachToVerify(soap.get());
    if (setupServiceContext(soap.get(), transport_) != SOAP_OK) {
        result.stage = ConnectionStage::Credentials;
        result.detail =
            "The TLS client set-up failed (client key, its password or the CA file):\n" + faultText(soap.get());
        return result;
    }
    probe.watch.attach(soap.get());
    soap->user = &probe;
    probe.closeSocket = soap->fclosesocket;
    soap->fclosesocket = closeSocketHook;
    probe.postHeader = soap->fposthdr;
    soap->fposthdr = postHeaderHook;
    probe.parseHeader = soap->fparsehdr;
    soap->fparsehdr = parseHeaderHook;

    soap_set_endpoint(soap.get(), endpoint_.c_str());
    const std::string serviceHost = soap->host;
    const int servicePort = soap->port;
    tls.host = serviceHost;

    const bool viaProxy = transport_.useProxy;
    // Ports are 16 bits wide: the name lookup and the runtime would take 99999 as 34463.
    const long long addressPortNumber = addressPort(endpoint_);
    if (viaProxy && !isTcpPort(transport_.proxyPort)) {
        result.stage = ConnectionStage::Port;
        result.atProxy = true;
        result.host = transport_.proxyHost;
        result.port = transport_.proxyPort;
        result.detail = "The proxy port " + std::to_string(transport_.proxyPort) + " is not a TCP port (1 to 65535).";
        return result;
    }
    if (!isTcpPort(addressPortNumber)) {
        result.stage = ConnectionStage::Port;
        result.host = serviceHost;
        result.port = addressPortNumber;
        result.detail = "The service address " + shownAddress(endpoint_) + " names the port " + std::to_string(addressPortNumber)
            + ", which is not a TCP port (1 to 65535).";
        return result;
    }
    result.atProxy = viaProxy;
    const bool request = check_ == ConnectionCheck::Request;
    // Without a request, no connection of our own either: the service would see it.
    if (!reachFirstHop(probe, wake_, viaProxy ? transport_.proxyHost : serviceHost,
                       viaProxy ? transport_.proxyPort : servicePort, soap->connect_timeout, request, result))
        return result;

    TlsClose close = TlsClose::Closed;
    std::string closeWhy;
    callService(soap.get(), endpoint_, [&] {
        if (request) {
            if (soap_GET(soap.get(), endpoint_.c_str(), nullptr) == SOAP_OK)
                soap_begin_recv(soap.get());
            return;
        }
        // What soap_GET does up to its request: the TCP connection, the proxy's tunnel and the
        // TLS handshake.
        soap->error = SOAP_OK;
        soap->socket = soap->fopen(soap.get(), endpoint_.c_str(), soap->host, soap->port);
        if (!soap_valid_socket(soap->socket)) {
            if (soap->error == SOAP_OK)
                soap->error = SOAP_TCP_ERROR;
            return;
        }
        if (soap->error != SOAP_OK || !soap->ssl)
            return;
        close = closeTls(soap.get(), wake_, closeWhy);
        // Closed on our side already: the runtime's close must not wait for the server again.
        SSL_set_quiet_shutdown(soap->ssl, 1);
        if (close == TlsClose::Refused)
            soap_set_receiver_error(soap.get(), "The server refused the TLS connection", closeWhy.c_str(), SOAP_SSL_ERROR);
    });
    const int error = soap->error;
    // The status line's code: the runtime takes a 500 answer holding a SOAP fault without error.
    const int answerStatus = soap->status;
    const std::string fault = error == SOAP_OK ? std::string() : faultText(soap.get());
    const bool ended = error != SOAP_OK && (close == TlsClose::Refused || peerEnded(soap->socket));
    soap_force_closesock(soap.get());
    probe.untrack();

    result.atProxy = false;
    result.host = serviceHost;
    result.port = servicePort;
    if (probe.cancelled() || close == TlsClose::Cancelled) {
        result.stage = ConnectionStage::Cancelled;
        result.detail.clear();
        return result;
    }

    const ConnectionTestResult reached = whereTheExchangeFailed(soap.get(), probe.watch, transport_, ended);
    result.stage = reached.stage;
    result.atProxy = reached.atProxy;
    result.host = reached.host;
    result.port = reached.port;
    const std::string proxy = viaProxy ? hostPort(transport_.proxyHost, transport_.proxyPort) : std::string();
    const std::string service = hostPort(serviceHost, servicePort);
    const int status = error == SOAP_OK ? answerStatus : error;
    const std::string tlsUsed = "\nTLS: " + tls.tlsVersion + ", " + tls.cipher + ".\nServer certificate: "
        + tls.peerSubject + ", issued by " + tls.peerIssuer + ".";

    switch (result.stage) {
    case ConnectionStage::ProxyAuthentication:
    case ConnectionStage::Proxy:
        if (httpStatusOf(error) == 0) {
            result.detail = "The proxy " + proxy + " ended the connection without opening a tunnel to " + service
                + ".\n" + fault;
            break;
        }
        result.detail = "The proxy " + proxy + " answered the tunnel request (CONNECT " + service
            + ") with HTTP status " + std::to_string(status)
            + (result.stage == ConnectionStage::ProxyAuthentication
                   ? (transport_.proxyUser.empty() && transport_.proxyPassword.empty()
                          ? "; the user name and password given are empty."
                          : "; it did not accept the user name and password given.")
                   : ".")
            + (probe.proxyChallenge.empty() ? std::string() : " It asks for: " + probe.proxyChallenge + ".") + "\n"
            + fault;
        break;
    case ConnectionStage::Resolve:
    case ConnectionStage::Connect:
        result.detail = (result.atProxy ? "The connection to the proxy " + proxy : "The connection to " + service)
            + " failed.\n" + fault;
        break;
    case ConnectionStage::Connected:
        if (!request) {
            result.detail = "The TLS connection to the service at " + shownAddress(endpoint_)
                + " was made with the client certificate and closed again; no request was sent. The server "
                + (close == TlsClose::Closed ? "answered the TLS close with its own."
                   : close == TlsClose::Hung ? "closed the connection without a TLS close."
                                             : "did not answer the TLS close within the receive timeout.");
        } else {
            // The test asks with a plain GET, which a SOAP service refuses (405): any answer is a success.
            result.detail = "The service at " + shownAddress(endpoint_) + " answered: the connection works. (The test sends a plain "
                "GET request, not a renewal; HTTP status " + std::to_string(status) + " is the service's answer to it.)";
        }
        if (viaProxy)
            result.detail += "\nThrough the proxy " + proxy + ".";
        if (tls.handshakeDone)
            result.detail += tlsUsed;
        break;
    case ConnectionStage::Certificate:
        if (tls.verifyError == X509_V_ERR_HOSTNAME_MISMATCH || tls.verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH)
            result.detail = "The server's certificate (" + tls.verifySubject + ") does not name the host " + serviceHost
                + "; the TLS handshake was ended before the client certificate was sent.\n" + fault;
        else if (tls.verifyError != X509_V_OK)
            result.detail = std::string("The server's certificate is not trusted: ")
                + X509_verify_cert_error_string(tls.verifyError) + " (at depth " + std::to_string(tls.verifyDepth)
                + ": " + tls.verifySubject + ", issued by " + tls.verifyIssuer
                + ").\nOnly the CAs of the CA file are trusted.\n" + fault;
        else if (!tls.peerNamesHost)
            result.detail = "The server's certificate (" + tls.peerSubject + ") does not name the host " + serviceHost
                + ".\n" + fault;
        else
            result.detail = "The server's certificate (" + tls.peerSubject + ") was not accepted.\n" + fault;
        break;
    case ConnectionStage::Tls: {
        const std::string alert = tls.alert.empty() ? std::string() : " with the alert \"" + tls.alert + "\"";
        result.detail = tls.handshakeDone
            ? "The server ended the TLS connection" + alert
                  + " right after the handshake, without an answer; most likely it does not accept the client "
                    "certificate.\n"
                  + fault
            : "The TLS handshake with " + service + " failed" + alert + ".\n" + fault;
        break;
    }
    case ConnectionStage::NoAnswer:
    default:
        result.detail = "The connection to " + service + " was made, but the service sent no HTTP answer.\n" + fault;
        break;
    }
    return result;
}

ConnectionTestResult testServiceConnection(const CConfiguration& settings,
                                           const std::function<void(const std::function<void()>&)>& run,
                                           ConnectionTest** running, ConnectionCheck check)
{
    ConnectionTestResult result;
    const std::string address = serviceAddress(settings);
    // An address that is not https is refused first, before the key password is even read.
    if (addressRefused(address, result))
        return result;
    ServiceTransport transport = transportFromSettings(settings);
    transport.keyPassword = readKeyPasswordText();
    const std::string problem =
        checkServiceCredentials(transport.keyFile, transport.caFile, transport.keyPassword.c_str());
    if (!problem.empty()) {
        result.stage = ConnectionStage::Credentials;
        result.detail = problem;
    } else {
        ConnectionTest test(address, transport, check);
        if (running)
            *running = &test;
        run([&] { result = test.run(); });
        if (running)
            *running = nullptr;
    }
    transport.keyPassword.clear();
    transport.proxyPassword.clear();
    return result;
}

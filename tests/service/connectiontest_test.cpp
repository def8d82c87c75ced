// The connection test against the real test CA service, tinyproxy and sockets that misbehave
// on purpose: every stage it tells apart, and its cancellation.

#include "support/testca.h"

#include "platform/certificate/opensslptr.h"
#include "service/connectiontest.h"
#include "support/test_util.h"

#include <QTest>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

// Has no default case, so a compiler that warns about switches can point at a stage added to the
// enum but not here.
const char* stageName(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::Connected: return "Connected";
    case ConnectionStage::Address: return "Address";
    case ConnectionStage::Credentials: return "Credentials";
    case ConnectionStage::Port: return "Port";
    case ConnectionStage::Resolve: return "Resolve";
    case ConnectionStage::Connect: return "Connect";
    case ConnectionStage::Proxy: return "Proxy";
    case ConnectionStage::ProxyAuthentication: return "ProxyAuthentication";
    case ConnectionStage::Tls: return "Tls";
    case ConnectionStage::Certificate: return "Certificate";
    case ConnectionStage::NoAnswer: return "NoAnswer";
    case ConnectionStage::Cancelled: return "Cancelled";
    }
    // Reached only by a value that is none of the stages above.
    return "?";
}

// Takes the handshake and then never says a word; the connection ends when the client closes it.
void silentSession(SSL* ssl)
{
    char buffer[512];
    // What the client sends is thrown away. SSL_read gives 0 or less once the client has closed or
    // the connection fails, and that ends the session.
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
}

// Whether this process has a TCP connection to 127.0.0.1:port waiting for the peer's SYN-ACK.
bool synSentTo(int port)
{
    // Linux only, and the IPv4 table only. If it cannot be opened, the loop reads no line and the
    // answer is false.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        // The first four columns are the slot, the local address, the remote address and the
        // state. The heading line goes through here too, but its third word never equals an
        // address.
        fields >> slot >> local >> peer >> state;
        // State 02 is SYN_SENT: the request to connect is out and no reply has come.
        if (peer == remote && state == "02")
            return true;
    }
    return false;
}

// The PKI and the unrelated CA's files are made once and shared by all tests through the static
// members. The temporary directory and the proxy are ordinary members, and since googletest builds
// a new fixture object for each test, every test has its own.
class ConnectionTestTest : public ::testing::Test {
protected:
    // Runs once, before the first test. It only records how things went; SetUp() turns a missing
    // PKI or missing files into a failure of each test.
    static void SetUpTestSuite()
    {
        std::string whyNot;
        pki = testPki(&whyNot);
        if (!pki)
            return;
        // A server certificate for localhost and a client bundle, both from the unrelated CA.
        const std::string dir = pki->dir.string();
        const std::string command = "cd '" + dir + "' && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out othercaserver.key 2>/dev/null && "
            "openssl req -new -key othercaserver.key -subj /CN=localhost -out othercaserver.csr && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > othercaserver.ext && "
            "openssl x509 -req -in othercaserver.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial "
            "-days 30 -extfile othercaserver.ext -out othercaserver.pem 2>/dev/null && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out otherclient.key 2>/dev/null && "
            "openssl req -new -key otherclient.key -subj /CN=Stranger -out otherclient.csr && "
            "printf 'extendedKeyUsage=clientAuth\\n' > otherclient.ext && "
            "openssl x509 -req -in otherclient.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial "
            "-days 30 -extfile otherclient.ext -out otherclient.pem 2>/dev/null && "
            "cat otherclient.key otherclient.pem > otherclient-bundle.pem";
        otherCaFiles = testutil::runProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromStdString(command)})
                           .succeeded();
    }

    // A fatal failure here keeps the test's body from running, so the tests may use pki without
    // checking it.
    void SetUp() override
    {
        // Asked first: without a PKI otherCaFiles is false as well, and the second message would
        // name the wrong cause.
        if (!pki)
            FAIL() << "no test PKI";
        ASSERT_TRUE(otherCaFiles) << "the certificates of the unrelated CA could not be made";
    }

    // The ASSERT inside leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. The caller owns the service and must keep
    // it alive for as long as its endpoint is in use.
    void startCa(TestCa& ca, const std::string& serverCert = "server", bool plainHttp = false,
                 const std::string& mode = "status0")
    {
        TestCa::Settings settings;
        settings.serverCert = serverCert;
        settings.plainHttp = plainHttp;
        settings.mode = mode;
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    }

    // connectPort is the one port for which the tests expect a tunnel; a CONNECT to another is
    // expected to be refused with 403. The service therefore has to be started first, so that its
    // port is known.
    void startProxy(int connectPort)
    {
        if (access(TinyProxy::path, X_OK) != 0)
            FAIL() << "tinyproxy is not installed (Debian package tinyproxy; scripts/setup installs it)";
        std::string error;
        ASSERT_TRUE(proxy.start(dir.path(), connectPort, error)) << error;
    }

    // A port of 0 stands for the fixture's own proxy, whose port is read at the time of the call,
    // so startProxy() has to come first. It also means that a proxy port of 0 cannot be asked for
    // through this parameter.
    ServiceTransport viaProxy(const std::string& user, const std::string& password, int port = 0) const
    {
        ServiceTransport t = tlsTransport(*pki);
        t.useProxy = true;
        t.proxyHost = "127.0.0.1";
        t.proxyPort = port ? port : proxy.port();
        t.proxyUser = user;
        t.proxyPassword = password;
        return t;
    }

    // The port is a plain int and is written as it stands, so a test can also build an address
    // with an impossible port such as 99999.
    static std::string endpoint(const std::string& host, int port, const char* scheme = "https")
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port)
            + "/caBA/CertificateServer/services/cserverSOAP";
    }

    static inline const TestPki* pki = nullptr;
    static inline bool otherCaFiles = false;
    // Declared before the proxy, which is started with this directory: members are destroyed in
    // reverse order, so the proxy goes first and the directory after it.
    testutil::TempDir dir;
    TinyProxy proxy;
};

struct Expected {
    ConnectionStage stage;
    bool atProxy;
    std::string detail; // a piece of the detail
};

// Uses EXPECT throughout, so one run shows every field that differs, each with the full detail. An
// empty expected detail would match anything, so each row should give a telling piece.
void expectResult(const ConnectionTestResult& result, const Expected& expected)
{
    // One side is made a std::string so that the names are compared by content and not as
    // pointers.
    EXPECT_EQ(stageName(result.stage), std::string(stageName(expected.stage))) << result.detail;
    EXPECT_EQ(result.atProxy, expected.atProxy) << result.detail;
    EXPECT_NE(result.detail.find(expected.detail), std::string::npos) << result.detail;
}

TEST_F(ConnectionTestTest, ServiceAndItsServers)
{
    TestCa ca, otherCa, wrongHost, plain;
    // The servers have to be running before the table below is built, since its rows take their
    // endpoints and ports at that moment.
    ASSERT_NO_FATAL_FAILURE(startCa(ca));
    ASSERT_NO_FATAL_FAILURE(startCa(otherCa, "othercaserver"));
    ASSERT_NO_FATAL_FAILURE(startCa(wrongHost, "wronghost"));
    ASSERT_NO_FATAL_FAILURE(startCa(plain, "server", true));
    // A client whose certificate comes from the unrelated CA. Its key was generated without
    // encryption, hence the cleared password.
    ServiceTransport stranger = tlsTransport(*pki);
    stranger.keyFile = pki->file("otherclient-bundle.pem");
    stranger.keyPassword.clear();
    ServiceTransport wrongKeyPassword = tlsTransport(*pki);
    wrongKeyPassword.keyPassword = "not the password";
    // No server is started on this port, so a connection to it is refused.
    const int nobody = freePort();

    // The plain HTTP server appears twice. Addressed as https it is reached and fails at the
    // handshake (Tls); by its own http address it is turned away before anything is tried
    // (Address). The wrong key password likewise ends as Credentials, ahead of any connection
    // stage.
    struct Case {
        const char* name;
        std::string endpoint;
        ServiceTransport transport;
        Expected expected;
    } cases[] = {
        {"direct", ca.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Connected, false, "Server certificate: /O=Kestrova Test/CN=localhost"}},
        {"by address", ca.endpoint("127.0.0.1"), tlsTransport(*pki), {ConnectionStage::Connected, false, "TLS: TLSv1"}},
        {"unresolvable host", endpoint("kestrova-test.invalid", 443), tlsTransport(*pki),
         {ConnectionStage::Resolve, false, "The name kestrova-test.invalid cannot be resolved"}},
        {"nothing listens", endpoint("127.0.0.1", nobody), tlsTransport(*pki),
         {ConnectionStage::Connect, false, "127.0.0.1: Connection refused"}},
        {"certificate from another CA", otherCa.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Certificate, false, "unable to get local issuer certificate"}},
        {"certificate for another host", wrongHost.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Certificate, false, "does not name the host localhost; the TLS handshake was ended"}},
        {"no TLS on the port", endpoint("localhost", plain.port()), tlsTransport(*pki),
         {ConnectionStage::Tls, false, "The TLS handshake with localhost:" + std::to_string(plain.port()) + " failed"}},
        {"client certificate refused", ca.endpoint(), stranger,
         {ConnectionStage::Tls, false, "most likely it does not accept the client certificate"}},
        {"key password wrong", ca.endpoint(), wrongKeyPassword,
         {ConnectionStage::Credentials, false, "TLS client set-up failed"}},
        {"plain http", plain.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Address, false, "is not an https address that names a host"}},
        {"https without a host", "https://:" + std::to_string(ca.port()) + "/caBA", tlsTransport(*pki),
         {ConnectionStage::Address, false, "Nothing was tried"}},
        // 99999 would be taken as 34463 by the name lookup and the runtime.
        {"port above 65535", endpoint("localhost", 99999), tlsTransport(*pki),
         {ConnectionStage::Port, false, "names the port 99999, which is not a TCP port (1 to 65535)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new test object for each row. Without a third argument the check is the one that sends
        // a GET.
        ConnectionTest test(c.endpoint, c.transport);
        const ConnectionTestResult result = test.run();
        expectResult(result, c.expected);
    }
    // The GETs reach none of the service's operations.
    EXPECT_EQ(ca.logged(1, "txt"), "");
}

// The renewal's check: the same stages, told apart without a request. The service sees one
// connection and, when it comes so far, one handshake per check, and no request at all.
TEST_F(ConnectionTestTest, TheHandshakeCheckSendsNoRequest)
{
    TestCa ca, ca12, otherCa, wrongHost, plain;
    ASSERT_NO_FATAL_FAILURE(startCa(ca));
    // Filled in by hand because startCa() has no parameter for the TLS version.
    TestCa::Settings tls12;
    tls12.tls12 = true;
    std::string error;
    ASSERT_TRUE(ca12.start(*pki, tls12, error)) << error;
    ASSERT_NO_FATAL_FAILURE(startCa(otherCa, "othercaserver"));
    ASSERT_NO_FATAL_FAILURE(startCa(wrongHost, "wronghost"));
    ASSERT_NO_FATAL_FAILURE(startCa(plain, "server", true));
    ServiceTransport stranger = tlsTransport(*pki);
    stranger.keyFile = pki->file("otherclient-bundle.pem");
    stranger.keyPassword.clear();
    const int nobody = freePort();

    // The stranger is refused in two places. In TLS 1.2 the server judges the client's certificate
    // before the handshake is complete, so the handshake itself fails. In TLS 1.3 the client has
    // finished its side by then, and the refusal shows only when it reads again; hence the two
    // different details for the same stage.
    struct Case {
        const char* name;
        std::string endpoint;
        ServiceTransport transport;
        Expected expected;
    } cases[] = {
        {"direct", ca.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Connected, false, "closed again; no request was sent. The server answered the TLS close"}},
        {"by address", ca.endpoint("127.0.0.1"), tlsTransport(*pki),
         {ConnectionStage::Connected, false, "Server certificate: /O=Kestrova Test/CN=localhost"}},
        {"unresolvable host", endpoint("kestrova-test.invalid", 443), tlsTransport(*pki),
         {ConnectionStage::Resolve, false, "The name kestrova-test.invalid cannot be resolved"}},
        {"nothing listens", endpoint("127.0.0.1", nobody), tlsTransport(*pki),
         {ConnectionStage::Connect, false, "The connection to 127.0.0.1:" + std::to_string(nobody) + " failed"}},
        {"certificate from another CA", otherCa.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Certificate, false, "unable to get local issuer certificate"}},
        {"certificate for another host", wrongHost.endpoint(), tlsTransport(*pki),
         {ConnectionStage::Certificate, false, "does not name the host localhost; the TLS handshake was ended"}},
        {"no TLS on the port", endpoint("localhost", plain.port()), tlsTransport(*pki),
         {ConnectionStage::Tls, false, "The TLS handshake with localhost:" + std::to_string(plain.port()) + " failed"}},
        // Under TLS 1.3 only the server's reply to the close shows the refusal.
        {"client certificate refused", ca.endpoint(), stranger,
         {ConnectionStage::Tls, false, "most likely it does not accept the client certificate"}},
        {"client certificate refused in TLS 1.2", ca12.endpoint(), stranger,
         {ConnectionStage::Tls, false, "The TLS handshake with localhost:" + std::to_string(ca12.port()) + " failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTest test(c.endpoint, c.transport, ConnectionCheck::Handshake);
        expectResult(test.run(), c.expected);
    }

    // Direct, by address and the stranger: three connections, the stranger's without a handshake.
    const TestCa::Counts counts = ca.counts();
    EXPECT_EQ(counts.connections, 3);
    EXPECT_EQ(counts.handshakes, 2);
    EXPECT_EQ(counts.requests, 0) << ca.requestsLog();
    EXPECT_EQ(ca.requestsLog(), "");
    // The stranger's row alone goes to this server: it connects, and the handshake is never
    // completed.
    EXPECT_EQ(ca12.counts().connections, 1);
    EXPECT_EQ(ca12.counts().handshakes, 0);
    // These servers were reached with a wrong certificate, without TLS or by the stranger. None of
    // them may have seen a request either.
    for (const TestCa* server : {&ca12, &otherCa, &wrongHost, &plain})
        EXPECT_EQ(server->counts().requests, 0) << server->requestsLog();
}

// The user's own test, by contrast, asks with a GET, after a TCP connection of its own.
TEST_F(ConnectionTestTest, TheRequestCheckSendsAGet)
{
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca));
    ConnectionTest test(ca.endpoint(), tlsTransport(*pki));
    // A 405 counts as Connected: the service refuses the GET, but its answer shows that the whole
    // way to it works.
    expectResult(test.run(), {ConnectionStage::Connected, false, "HTTP status 405"});
    const TestCa::Counts counts = ca.counts();
    // The first connection is TCP only and is closed again; the second carries the handshake and
    // the GET. That is why there are two connections but one handshake.
    EXPECT_EQ(counts.connections, 2);
    EXPECT_EQ(counts.handshakes, 1);
    EXPECT_EQ(counts.requests, 1);
    EXPECT_EQ(counts.posts, 0);
    // The whole log is compared, so a second request of any kind would fail this too.
    EXPECT_EQ(ca.requestsLog(), "1: GET /caBA/CertificateServer/services/cserverSOAP HTTP/1.1\n");
    EXPECT_EQ(ca.logged(1, "txt"), "");
}

TEST_F(ConnectionTestTest, TheHandshakeCheckThroughTheProxy)
{
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca));
    ASSERT_NO_FATAL_FAILURE(startProxy(ca.port()));
    // Serves two rows: as a tunnel target that the proxy refuses, and as a proxy address where
    // nothing listens.
    const int nobody = freePort();
    // atProxy is true for each failure that lies between the client and the proxy or in the
    // proxy's own answer. With the right credentials the result speaks of the service, so it is
    // false.
    struct Case {
        const char* name;
        std::string endpoint;
        ServiceTransport transport;
        Expected expected;
    } cases[] = {
        {"right credentials", ca.endpoint(), viaProxy(TinyProxy::user, TinyProxy::password),
         {ConnectionStage::Connected, false, "no request was sent"}},
        {"wrong password", ca.endpoint(), viaProxy(TinyProxy::user, "wrong"),
         {ConnectionStage::ProxyAuthentication, true, "did not accept the user name and password"}},
        {"tunnel to a port the proxy refuses", endpoint("localhost", nobody), viaProxy(TinyProxy::user, TinyProxy::password),
         {ConnectionStage::Proxy, true, "CONNECT localhost:" + std::to_string(nobody) + ") with HTTP status 403"}},
        {"proxy not listening", ca.endpoint(), viaProxy(TinyProxy::user, TinyProxy::password, nobody),
         {ConnectionStage::Connect, true, "The connection to the proxy 127.0.0.1:" + std::to_string(nobody) + " failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTest test(c.endpoint, c.transport, ConnectionCheck::Handshake);
        expectResult(test.run(), c.expected);
    }
    // Only the tunnel with the right credentials reached the service.
    const TestCa::Counts counts = ca.counts();
    EXPECT_EQ(counts.connections, 1);
    EXPECT_EQ(counts.handshakes, 1);
    EXPECT_EQ(counts.requests, 0) << ca.requestsLog();
    // Shows that the one connection counted above really came through the tunnel and not directly.
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(ca.port())), std::string::npos) << proxy.log();
}

TEST_F(ConnectionTestTest, ThroughTheProxy)
{
    TestCa ca, plain;
    ASSERT_NO_FATAL_FAILURE(startCa(ca));
    ASSERT_NO_FATAL_FAILURE(startCa(plain, "server", true));
    ASSERT_NO_FATAL_FAILURE(startProxy(ca.port()));
    const int nobody = freePort();
    ServiceTransport unresolvable = viaProxy(TinyProxy::user, TinyProxy::password);
    // Names under .invalid are reserved and do not resolve, so this row depends on no real host.
    unresolvable.proxyHost = "kestrova-proxy.invalid";
    ServiceTransport emptyHost = viaProxy(TinyProxy::user, TinyProxy::password);
    emptyHost.proxyHost.clear();
    // Sets the port after viaProxy(), which would replace a 0 with the running proxy's port. The
    // parameter is unsigned because 2147483648 does not fit the int that viaProxy() takes.
    const auto withProxyPort = [this](std::uint32_t port) {
        ServiceTransport t = viaProxy(TinyProxy::user, TinyProxy::password);
        t.proxyPort = port;
        return t;
    };

    // The plain http row expects atProxy to be false although a proxy is set: the service's
    // address is judged before the proxy comes into play. The three port rows cover both ends of
    // the range, 0 below it and 99999 and 2^31 above it.
    struct Case {
        const char* name;
        std::string endpoint;
        ServiceTransport transport;
        Expected expected;
    } cases[] = {
        {"right credentials", ca.endpoint(), viaProxy(TinyProxy::user, TinyProxy::password),
         {ConnectionStage::Connected, false, "Through the proxy 127.0.0.1:" + std::to_string(proxy.port())}},
        {"wrong password", ca.endpoint(), viaProxy(TinyProxy::user, "wrong"),
         {ConnectionStage::ProxyAuthentication, true, "did not accept the user name and password"}},
        {"no credentials", ca.endpoint(), viaProxy("", ""),
         {ConnectionStage::ProxyAuthentication, true, "HTTP status 401; the user name and password given are empty"}},
        {"tunnel to a port the proxy refuses", endpoint("localhost", nobody), viaProxy(TinyProxy::user, TinyProxy::password),
         {ConnectionStage::Proxy, true, "CONNECT localhost:" + std::to_string(nobody) + ") with HTTP status 403"}},
        {"proxy not listening", ca.endpoint(), viaProxy(TinyProxy::user, TinyProxy::password, nobody),
         {ConnectionStage::Connect, true, "No TCP connection to 127.0.0.1:" + std::to_string(nobody)}},
        {"proxy name unresolvable", ca.endpoint(), unresolvable,
         {ConnectionStage::Resolve, true, "kestrova-proxy.invalid cannot be resolved"}},
        {"proxy name empty", ca.endpoint(), emptyHost, {ConnectionStage::Resolve, true, "No proxy server name is given."}},
        {"plain http", plain.endpoint(), viaProxy(TinyProxy::user, TinyProxy::password),
         {ConnectionStage::Address, false, "is not an https address"}},
        {"proxy port above 65535", ca.endpoint(), withProxyPort(99999),
         {ConnectionStage::Port, true, "The proxy port 99999 is not a TCP port (1 to 65535)."}},
        {"proxy port of 2^31", ca.endpoint(), withProxyPort(2147483648u),
         {ConnectionStage::Port, true, "The proxy port 2147483648 is not a TCP port"}},
        {"proxy port 0", ca.endpoint(), withProxyPort(0), {ConnectionStage::Port, true, "The proxy port 0 is not"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTest test(c.endpoint, c.transport);
        expectResult(test.run(), c.expected);
    }
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(ca.port())), std::string::npos) << proxy.log();
}

TEST_F(ConnectionTestTest, ServiceThatNeverAnswersTimesOut)
{
    TlsServer silent;
    ASSERT_TRUE(silent.start(*pki, silentSession));
    ServiceTransport t = tlsTransport(*pki);
    // Keeps the wait for the missing answer short; the server itself would stay silent until the
    // client closes.
    t.timeoutSeconds = 1;
    ConnectionTest test(endpoint("localhost", silent.port()), t);
    expectResult(test.run(), {ConnectionStage::NoAnswer, false, "the service sent no HTTP answer"});
    // The TLS part had succeeded, so the silence came after it. The first, TCP-only connection
    // adds no handshake to the count.
    EXPECT_EQ(silent.handshakes(), 1);
}

// Reads the request's head, then answers with `answer`, status line and all.
TlsServer::Session answering(const std::string& answer)
{
    // The answer is captured by value: the session runs later, when the string passed in may be
    // gone.
    return [answer](SSL* ssl) {
        std::string request;
        char buffer[512];
        // The whole text gathered so far is searched, so the blank line is found even when its
        // four bytes arrive in two reads. A GET has no body, so the head is all there is to wait
        // for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                return;
            // Appended by length, because SSL_read does not end the buffer with a zero byte.
            request.append(buffer, static_cast<std::size_t>(n));
        }
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        // Sends the TLS close, so the client sees a proper end and not a connection cut off.
        SSL_shutdown(ssl);
    };
}

// statusLine is the code and the reason without the HTTP version. The length is counted from the
// body in bytes: "<html>service</html>\n" gives 21.
std::string httpAnswer(const std::string& statusLine, const std::string& contentType, const std::string& body)
{
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType + "\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The success detail names the status of the server's status line, also for an answer the
// runtime reads as a SOAP message (500 with a fault).
TEST_F(ConnectionTestTest, SuccessNamesTheStatusOfTheAnswer)
{
    // Complete and well formed, so that the runtime reads it as a fault. The error it then reports
    // is a fault code and not 500, which is why the status has to come from the status line.
    const std::string fault =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
        "<faultcode>SOAP-ENV:Server</faultcode><faultstring>Out of order</faultstring></SOAP-ENV:Fault>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca));
    TlsServer faulting, ok;
    ASSERT_TRUE(faulting.start(*pki, answering(httpAnswer("500 Internal Server Error", "text/xml; charset=utf-8", fault))));
    ASSERT_TRUE(ok.start(*pki, answering(httpAnswer("200 OK", "text/html", "<html>service</html>\n"))));
    const struct {
        const char* name;
        std::string endpoint;
        int status;
    } cases[] = {
        {"test CA, which refuses a GET", ca.endpoint(), 405},
        {"SOAP fault", endpoint("localhost", faulting.port()), 500},
        {"plain page", endpoint("localhost", ok.port()), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTest test(c.endpoint, tlsTransport(*pki));
        // The expected piece runs from the status to the end of the sentence, so a number that
        // merely appears elsewhere in the detail does not satisfy it.
        expectResult(test.run(), {ConnectionStage::Connected, false,
                                  "HTTP status " + std::to_string(c.status) + " is the service's answer to it."});
    }
}

// Without a request there is nothing to answer: a server that takes the handshake and leaves
// the TLS close unanswered (this one keeps the socket open) has refused nothing.
TEST_F(ConnectionTestTest, TheHandshakeCheckPassesAServerThatLeavesTheCloseUnanswered)
{
    TlsServer silent;
    ASSERT_TRUE(silent.start(*pki, silentSession));
    ServiceTransport t = tlsTransport(*pki);
    // Bounds the wait for the server's close. The same silent server is a NoAnswer failure for the
    // check that sends a GET; here the wait runs out and the result is still Connected.
    t.timeoutSeconds = 1;
    ConnectionTest test(endpoint("localhost", silent.port()), t, ConnectionCheck::Handshake);
    expectResult(test.run(), {ConnectionStage::Connected, false, "did not answer the TLS close within the receive timeout"});
    EXPECT_EQ(silent.handshakes(), 1);
}

// Servers that end the connection when the client closes it, with or without a TLS close.
TEST_F(ConnectionTestTest, TheHandshakeCheckTellsHowTheServerClosed)
{
    // Within this test the name hides the function answering() above.
    TlsServer answering, hangingUp;
    // silentSession() returns when the client's close arrives, and only then does the server send
    // its own.
    ASSERT_TRUE(answering.start(*pki, [](SSL* ssl) {
        silentSession(ssl);
        SSL_shutdown(ssl);
    }));
    // The socket is shut without SSL_shutdown, so the client meets the end of the stream with no
    // TLS close before it.
    ASSERT_TRUE(hangingUp.start(*pki, [](SSL* ssl) {
        silentSession(ssl);
        shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    }));
    ConnectionTest answered(endpoint("localhost", answering.port()), tlsTransport(*pki), ConnectionCheck::Handshake);
    expectResult(answered.run(), {ConnectionStage::Connected, false, "The server answered the TLS close with its own."});
    ConnectionTest hungUp(endpoint("localhost", hangingUp.port()), tlsTransport(*pki), ConnectionCheck::Handshake);
    expectResult(hungUp.run(), {ConnectionStage::Connected, false, "closed the connection without a TLS close"});
    EXPECT_EQ(answering.handshakes(), 1);
    EXPECT_EQ(hangingUp.handshakes(), 1);
}

// Connects once to a listener with a backlog of one, so that the kernel drops further
// connection attempts unanswered; the connected socket, or -1.
int takeTheBacklog(int port)
{
    // SOCK_CLOEXEC keeps programs started by the tests from inheriting the socket and holding the
    // connection open.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // The caller owns the socket: the backlog stays taken only while it is open.
    return filler;
}

// A listener whose backlog is taken: a connection attempt to it waits unanswered.
class FullListener {
public:
    // The body runs before the members are destroyed, so the filling connection is closed while
    // the listener still exists.
    ~FullListener()
    {
        if (filler_ >= 0)
            close(filler_);
    }
    // Covers both steps, the listener and the connection that fills it. Tests ask this first,
    // because with a free backlog the attempt would be accepted and they would measure something
    // else.
    bool ready() const { return listener_.port() > 0 && filler_ >= 0; }
    int port() const { return listener_.port(); }

private:
    RawListener listener_{0};
    // Has to stay below listener_: members are initialised in order of declaration, and this one
    // asks the listener for its port.
    int filler_ = takeTheBacklog(listener_.port());
};

TEST_F(ConnectionTestTest, ConnectionThatIsNeverAcceptedTimesOut)
{
    FullListener listener;
    ASSERT_TRUE(listener.ready());

    ServiceTransport t = tlsTransport(*pki);
    // The kernel would go on repeating its connection request for far longer; one second makes the
    // test's own limit the one that ends the wait.
    t.timeoutSeconds = 1;
    ConnectionTest test(endpoint("127.0.0.1", listener.port()), t);
    expectResult(test.run(), {ConnectionStage::Connect, false, "127.0.0.1: Connection timed out"});
}

// Cancels a run that would otherwise wait for ever (no timeouts) once `waiting` says it waits.
ConnectionTestResult runCancelledWhile(ConnectionTest& test, const std::function<void()>& waiting)
{
    // Written by the worker and read here only after join(), so it needs no lock.
    ConnectionTestResult result;
    std::thread worker([&] { result = test.run(); });
    // Runs on the calling thread. A failed ASSERT inside `waiting` leaves only that function, so
    // the cancel and the join below still happen and the worker is not left behind.
    waiting();
    // Has to come before join(): without timeouts nothing else ends the run, and join() would wait
    // for ever.
    test.cancel();
    worker.join();
    return result;
}

TEST_F(ConnectionTestTest, CancelEndsAWaitForTheTcpConnection)
{
    FullListener listener;
    ASSERT_TRUE(listener.ready());

    ServiceTransport t = tlsTransport(*pki);
    t.timeoutSeconds = 0;
    ConnectionTest test(endpoint("127.0.0.1", listener.port()), t);
    const ConnectionTestResult result = runCancelledWhile(test, [&] {
        // Looks again and again until the request is seen, for at most 30 seconds. The attempt
        // stays in that state because the full listener lets it go unanswered, so it cannot be
        // missed between two looks.
        EXPECT_TRUE(QTest::qWaitFor([&] { return synSentTo(listener.port()); }, 30000))
            << "the connection test sent no connection request within 30 s";
    });
    EXPECT_STREQ(stageName(result.stage), "Cancelled") << result.detail;
}

TEST_F(ConnectionTestTest, CancelEndsAWaitForTheTlsHandshake)
{
    // This listener takes the TCP connection but never speaks TLS, so the client gets as far as
    // its hello and waits there.
    RawListener listener(4);
    ASSERT_GT(listener.port(), 0);
    ServiceTransport t = tlsTransport(*pki);
    t.timeoutSeconds = 0;
    ConnectionTest test(endpoint("127.0.0.1", listener.port()), t);
    const ConnectionTestResult result = runCancelledWhile(test, [&] {
        // The first connection only tries the way; the TLS hello comes on the next.
        for (;;) {
            const int fd = listener.accept(30000);
            ASSERT_GE(fd, 0) << "the connection test did not connect within 30 s";
            char hello[16];
            // A connection closed without data gives 0 here, and the loop goes on to the next one.
            // A first byte means that the handshake has begun. Nothing here closes the socket, so
            // the client is still waiting when the cancel comes.
            if (recv(fd, hello, sizeof hello, 0) > 0)
                return;
        }
    });
    EXPECT_STREQ(stageName(result.stage), "Cancelled") << result.detail;
}

TEST_F(ConnectionTestTest, CancelEndsTheHandshakeChecksWaitForTheServersClose)
{
    TlsServer silent;
    ASSERT_TRUE(silent.start(*pki, silentSession));
    ServiceTransport t = tlsTransport(*pki);
    t.timeoutSeconds = 0;
    ConnectionTest test(endpoint("localhost", silent.port()), t, ConnectionCheck::Handshake);
    const ConnectionTestResult result = runCancelledWhile(test, [&] {
        // Once the server has counted the handshake, the check has only the close left to wait
        // for, and this server does not send one.
        EXPECT_TRUE(QTest::qWaitFor([&] { return silent.handshakes() == 1; }, 30000))
            << "the check made no handshake within 30 s";
    });
    EXPECT_STREQ(stageName(result.stage), "Cancelled") << result.detail;
}

TEST_F(ConnectionTestTest, CancelBeforeTheRunEndsItAtOnce)
{
    // Nothing listens on this port, so a run that ignored the earlier cancel would end as Connect
    // and fail the check.
    ConnectionTest test(endpoint("127.0.0.1", freePort()), tlsTransport(*pki));
    test.cancel();
    EXPECT_STREQ(stageName(test.run().stage), "Cancelled");
}

} // namespace

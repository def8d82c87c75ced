/*
 * Gives tests the servers a certificate client talks to, and the requests and client contexts to
 * use against them. The test CA and tinyproxy run as child processes, configured by command line
 * or file; they count as up once an output line or an accepted connection says so, and what they
 * saw is read back from files in their folder. RecordingProxy and TlsServer run in this process,
 * each with a thread looping on a RawListener that owns the sockets. Shutting that listener down
 * is what ends the thread, so it has to come before the join.
 */
#include "support/testca.h"

#include "platform/certificate/der.h"
#include "platform/certificate/opensslptr.h"
#include "service/soapfault.h"
#include "support/test_util.h"

#include "soapH.h"

#include <poll.h>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace servicetest {

// The port comes from the line the service prints, not from the settings, whose default is 0. On
// failure `error` holds the start problem or the unexpected line.
bool TestCa::start(const testutil::TestPki& pki, const Settings& settings, std::string& error)
{
    // Counts the starts in this process, so several services in one test get separate folders: the
    // third start in process 4711 uses testca-4711-3.
    static int started = 0;
    // Test programs may share one PKI (death tests hand theirs on): one folder per process and run.
    logDir_ = pki.dir.parent_path() / ("testca-" + std::to_string(getpid()) + "-" + std::to_string(++started));
    std::filesystem::create_directories(logDir_);
    https_ = !settings.plainHttp;
    std::vector<std::string> argv = {"--port", std::to_string(settings.port),
        "--host", settings.host, "--mode", settings.mode, "--log-dir", logDir_.string(), "--pki", pki.dir.string()};
    // The name "server" adds no option. Another name, say "other", passes other.pem and other.key
    // from the PKI. Over plain HTTP the certificate setting is ignored.
    if (settings.plainHttp)
        argv.push_back("--plain-http");
    else if (settings.serverCert != "server")
        for (const std::string& a : {std::string("--cert"), pki.file((settings.serverCert + ".pem").c_str()),
                                     std::string("--key"), pki.file((settings.serverCert + ".key").c_str())})
            argv.push_back(a);
    if (!settings.responseBody.empty()) {
        const std::string file = (logDir_ / "response.xml").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the service starts. Binary mode keeps the body byte for byte.
        std::ofstream(file, std::ios::binary) << settings.responseBody;
        argv.push_back("--response-file");
        argv.push_back(file);
    }
    // Negative means not set, which leaves 0 free to be passed on as a real value; `size` below
    // follows the same rule.
    if (settings.delay >= 0) {
        argv.push_back("--delay");
        argv.push_back(std::to_string(settings.delay));
    }
    if (settings.tls12)
        argv.push_back("--tls12");
    if (settings.tls10)
        argv.push_back("--tls10");
    if (!settings.ciphers.empty()) {
        argv.push_back("--ciphers");
        argv.push_back(settings.ciphers);
    }
    if (settings.size >= 0) {
        argv.push_back("--size");
        argv.push_back(std::to_string(settings.size));
    }
    for (const std::string& file : settings.holderCas) {
        argv.push_back("--holder-ca");
        argv.push_back(file);
    }
    QStringList arguments;
    for (const std::string& a : argv)
        arguments << QString::fromStdString(a);
    testutil::ProgramOptions options;
    // Only standard error is forwarded to the test's own; standard output stays with process_,
    // where the listening line is read.
    options.channels = QProcess::ForwardedErrorChannel;
    if (!process_.start(QStringLiteral(KESTROVA_TESTCA), arguments, options)) {
        error = process_.end().problem;
        return false;
    }
    const std::string line = process_.readLine(15000);
    const std::string prefix = "kestrova-testca: listening on " + settings.host + ":";
    if (line.rfind(prefix, 0) != 0) {
        error = "the test CA did not come up (it said: \"" + line + "\")";
        process_.stop();
        return false;
    }
    port_ = std::atoi(line.c_str() + prefix.size());
    return true;
}

TestCa::~TestCa()
{
    // The service writes its logs into the folder, so it is stopped before the folder goes. The
    // error_code overload reports a failed removal without throwing out of the destructor.
    process_.stop();
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
}

// `host` only goes into the URL and is independent of the address the service listens on, so a
// test can pick the name the client will check against the certificate.
std::string TestCa::endpoint(const char* host) const
{
    return std::string(https_ ? "https://" : "http://") + host + ":" + std::to_string(port_)
        + "/caBA/CertificateServer/services/cserverSOAP";
}

std::string TestCa::logged(int n, const char* extension) const
{
    char name[40];
    // Pads to three digits: n = 7 with "http" gives request-007.http.
    std::snprintf(name, sizeof name, "request-%03d.%s", n, extension);
    return testutil::readFile(logDir_ / name);
}

std::string TestCa::tlsLog() const
{
    // The service writes its line when the handshake is over on its side, which the client does
    // not wait for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log = testutil::readFile(logDir_ / "tls.log");
    // A missing, empty or half-written line lacks the final newline and is read again every 20 ms.
    // After the deadline the text is returned as it stands, possibly empty.
    while ((log.empty() || log.back() != '\n') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = testutil::readFile(logDir_ / "tls.log");
    }
    return log;
}

TestCa::Counts TestCa::counts() const
{
    Counts counts;
    std::istringstream text(testutil::readFile(logDir_ / "counts"));
    std::string name;
    int value = 0;
    // Reads "name value" pairs and stops at the first that does not parse. Unknown names are
    // skipped, and a count the file does not give stays 0.
    while (text >> name >> value) {
        if (name == "connections")
            counts.connections = value;
        else if (name == "handshakes")
            counts.handshakes = value;
        else if (name == "requests")
            counts.requests = value;
        else if (name == "posts")
            counts.posts = value;
    }
    return counts;
}

std::string TestCa::requestsLog() const
{
    return testutil::readFile(logDir_ / "requests.log");
}

bool makeServerCertificate(const TestPki& pki, const std::string& name, const std::string& names)
{
    const std::string dir = pki.dir.string();
    // The steps are joined with &&, so the exit status is 0 only if each succeeded. For the name
    // "other" this leaves other.key, a copy of server.key, and other.pem. The extensions go
    // through a file because `openssl x509 -req` does not by default take them from the request.
    const std::string command = "cd '" + dir + "' && cp server.key '" + name + ".key' && "
        "openssl req -new -key server.key -subj '/O=Kestrova Test/CN=" + name + "' -out '" + name + ".csr' && "
        "printf 'subjectAltName=" + names + "\\nextendedKeyUsage=serverAuth\\n' > '" + name + ".ext' && "
        "openssl x509 -req -in '" + name + ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
        "-extfile '" + name + ".ext' -out '" + name + ".pem' 2>/dev/null && rm -f '" + name + ".csr' '" + name + ".ext'";
    return std::system(command.c_str()) == 0;
}

namespace {

using Der = std::vector<unsigned char>;

// One DER element: tag, definite length, content.
Der derElement(unsigned char tag, const Der& content)
{
    Der out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        Der length;
        // Collects the length bytes from the low end, each put in front, so they end up
        // big-endian. 300 bytes of content give 01 2c, and the prefix 0x80 | 2 makes the length
        // field 82 01 2c.
        for (size_t n = content.size(); n; n >>= 8)
            length.insert(length.begin(), static_cast<unsigned char>(n & 0xff));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

} // namespace

// Assembles the request from the inside out: the info block first, then a signature over its
// finished bytes, then both with the algorithm in an outer SEQUENCE. Returns an empty vector when
// signing fails.
std::vector<unsigned char> cardRequest(X509* certificate, EVP_PKEY* key, const RequestShape& shape)
{
    // CertificationRequestInfo ::= SEQUENCE { version, subject, subjectPKInfo, [0] attributes }
    Der info = derElement(0x02, {static_cast<unsigned char>(shape.version)});
    const Der subject =
        platform::toDer(shape.subject ? shape.subject : X509_get_subject_name(certificate), i2d_X509_NAME);
    const Der publicKey = platform::toDer(X509_get_X509_PUBKEY(certificate), i2d_X509_PUBKEY);
    info.insert(info.end(), subject.begin(), subject.end());
    info.insert(info.end(), publicKey.begin(), publicKey.end());
    // Tag [0] with length 0: the attributes field is present but empty.
    info.push_back(0xa0);
    info.push_back(0x00);
    // The wrapping has to come before signing, since the signature covers the SEQUENCE's tag and
    // length too.
    info = derElement(0x30, info);

    platform::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    size_t length = 0;
    // With no buffer, EVP_DigestSign only reports the greatest signature length. The second call
    // signs and sets the length really used, hence the resize after it.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length, info.data(), info.size()) != 1)
        return {};
    Der signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, info.data(), info.size()) != 1)
        return {};
    signature.resize(length);
    // Changes one bit and leaves the length alone, so the request still parses but its signature
    // does not verify.
    if (shape.spoilSignature)
        signature.back() ^= 0x01;
    signature.insert(signature.begin(), 0x00);   // no unused bits

    // Already a complete DER element, so it is only wrapped in a SEQUENCE below, followed by NULL
    // or by nothing as `nullParameters` says.
    const Der sha1WithRsa = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05};
    Der algorithm = sha1WithRsa;
    if (shape.nullParameters)
        algorithm.insert(algorithm.end(), {0x05, 0x00});
    Der request = info;
    for (const Der& part : {derElement(0x30, algorithm), derElement(0x03, signature)})
        request.insert(request.end(), part.begin(), part.end());
    return derElement(0x30, request);
}

// Binds to port 0, so the kernel picks a free port and getsockname reads it back. If a step fails
// port_ stays 0, which is how callers can tell.
RawListener::RawListener(int backlog)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, backlog) == 0
        && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

RawListener::~RawListener()
{
    // Accepted descriptors belong to the listener. A caller may shut one down but must not close
    // it, or its number would be closed a second time here.
    for (int fd : accepted_)
        close(fd);
    if (fd_ >= 0)
        close(fd_);
}

// On Linux this makes an accept() blocked in another thread return with an error. The descriptor
// stays open until the destructor, so its number cannot be reused while that thread still holds
// it.
void RawListener::shutdown()
{
    ::shutdown(fd_, SHUT_RDWR);
}

int RawListener::accept(int timeoutMs)
{
    // Polling first bounds the wait; the blocking overload then picks up the connection. A timeout
    // gives -1, just as a failed accept does.
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, timeoutMs) == 1 ? accept() : -1;
}

int RawListener::accept()
{
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0)
        accepted_.push_back(fd);
    return fd;
}

RecordingProxy::RecordingProxy(std::string answer) : answer_(std::move(answer))
{
    // The thread uses the listener, the answer and received_, which are all constructed before
    // this body runs because they are declared ahead of thread_.
    thread_ = std::thread([this] {
        for (int fd; (fd = listener_.accept()) >= 0;) {
            // A client that connects and sends nothing holds the thread for 10 s per read at most;
            // without the limit finish() could wait for it forever.
            const timeval limit {10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[1024];
            // Searches the whole head after each read, as the blank line may be split between two.
            // If the client closes or times out first, the partial head is still recorded and
            // answered.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            received_.push_back(std::move(head));
            // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
            // SIGPIPE, which would end the test program.
            send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
        }
    });
}

// received_ has no lock, so it may be read only after the join. A second call, such as the
// destructor's after an explicit one, finds nothing to join and returns the same list.
const std::vector<std::string>& RecordingProxy::finish()
{
    listener_.shutdown();
    if (thread_.joinable())
        thread_.join();
    return received_;
}

bool TlsServer::start(const TestPki& pki, Session session, const std::function<void(SSL_CTX*)>& configure)
{
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_.get(), pki.file("server.pem").c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context_.get(), pki.file("server.key").c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_load_verify_locations(context_.get(), pki.file("ca.pem").c_str(), nullptr) != 1)
        return false;
    // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
    // makes that handshake fail.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Runs after the defaults, so it can override them, and before the thread starts using the
    // context.
    if (configure)
        configure(context_.get());
    if (listener_.port() <= 0)
        return false;
    session_ = std::move(session);
    thread_ = std::thread([this] {
        // Connections are served one at a time: a session that blocks holds up the next client and
        // also the join in the destructor.
        for (;;) {
            const int fd = listener_.accept();
            if (fd < 0)
                return;
            platform::OpenSslPtr<SSL, SSL_free> ssl(SSL_new(context_.get()));
            // SSL_set_fd does not take ownership, so freeing the SSL object leaves the descriptor
            // open for the listener to close.
            SSL_set_fd(ssl.get(), fd);
            if (SSL_accept(ssl.get()) == 1) {
                // Atomic because the test reads the count from its own thread.
                ++handshakes_;
                session_(ssl.get());
            }
        }
    });
    return true;
}

TlsServer::~TlsServer()
{
    listener_.shutdown();
    if (thread_.joinable())
        thread_.join();
}

// Returns -1 when no port could be bound. The socket never listens, so closing it leaves no
// connection state that would keep a server from binding the port.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool waitForListener(int port, int timeoutMs)
{
    // qWaitFor keeps the event loop running between tries. Each try is a real connection on a new
    // socket, so the server being waited for sees the successful one as a client.
    return QTest::qWaitFor(
        [port] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            return up;
        },
        timeoutMs);
}

Client::Client() : soap_(soap_new()) {}

Client::~Client()
{
    // The order matters: the first two release what the context manages and so need it alive;
    // soap_free then ends the context itself.
    soap_destroy(soap_);
    soap_end(soap_);
    soap_free(soap_);
}

bool TinyProxy::start(const std::filesystem::path& dir, int connectPort, std::string& error)
{
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    // Picked beforehand because the configuration file has to name it.
    port_ = freePort();
    const std::string conf = (dir_ / "tinyproxy.conf").string();
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                        << "BasicAuth " << user << " " << password << "\nConnectPort " << connectPort << "\n"
                        << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    testutil::ProgramOptions options;
    options.channels = QProcess::ForwardedChannels;
    // -d keeps tinyproxy in the foreground, so process_ stays in charge of the server itself and
    // can stop it.
    if (port_ <= 0
        || !process_.start(QString::fromLatin1(path), {QStringLiteral("-d"), QStringLiteral("-c"), QString::fromStdString(conf)},
                           options)
        || !waitForListener(port_, 10000)) {
        error = "tinyproxy did not start: " + log();
        return false;
    }
    return true;
}

std::string TinyProxy::log() const
{
    return testutil::readFile(dir_ / "tinyproxy.log");
}

ServiceTransport tlsTransport(const testutil::TestPki& pki)
{
    ServiceTransport t;
    t.keyFile = pki.file("client-bundle.pem");
    t.keyPassword = pki.clientPassword;
    t.caFile = pki.file("ca.pem");
    t.timeoutSeconds = 10;
    return t;
}

int Client::setup(ServiceTransport transport)
{
    // Stored first, and the member passed on, so that the settings live as long as the context set
    // up from them.
    transport_ = std::move(transport);
    return setupServiceContext(soap_, transport_);
}

int Client::renew(const std::string& endpoint)
{
    // Owns the entries that the request holds only as raw pointers, so it has to outlive the call.
    PropertyList properties;
    properties.add("email", "ana@example.org");
    ns2__RenewCertificateRequestType request;
    request.property = properties.pointers();
    ns2__RenewCertificateResponseType response;
    return callService(soap_, endpoint, [&] {
        soap_call___ns1__renewCertificate(soap_, endpoint.c_str(), nullptr, &request, response);
    });
}

std::string Client::fault()
{
    std::string text;
    formatSoapFault(soap_, text);
    return text;
}

// Defaulted here because the header only declares ns2__PropertyType, and destroying the
// unique_ptrs needs the complete type.
PropertyList::PropertyList() = default;
PropertyList::PropertyList(PropertyList&&) noexcept = default;
PropertyList& PropertyList::operator=(PropertyList&&) noexcept = default;
PropertyList::~PropertyList() = default;

PropertyList& PropertyList::add(const std::string& name, const std::string& value)
{
    // Each entry is allocated on its own, so the raw pointers stay valid when the vectors grow or
    // the list is moved.
    owned_.push_back(std::make_unique<ns2__PropertyType>());
    owned_.back()->name = name;
    owned_.back()->__item = value;
    pointers_.push_back(owned_.back().get());
    return *this;
}

PropertyList& PropertyList::addNull()
{
    // Nothing is owned for a null entry, so the two vectors can differ in length: add, addNull,
    // add gives three pointers and two owned entries.
    pointers_.push_back(nullptr);
    return *this;
}

} // namespace servicetest

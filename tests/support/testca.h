#pragma once

#include "service/serviceclient.h"
#include "support/program.h"
#include "support/testpki.h"

#include "platform/certificate/opensslptr.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct soap;
class ns2__PropertyType;

namespace servicetest {

using testutil::TestPki;

// A TLS server certificate from the PKI's CA with the key of server.pem, whose subject
// alternative names are `names` ("DNS:..., IP:..."), as `name`.pem and `name`.key in the PKI;
// false when it could not be made.
bool makeServerCertificate(const TestPki& pki, const std::string& name, const std::string& names);

// One running test CA service.
class TestCa {
public:
    struct Settings {
        std::string mode = "status0";
        bool plainHttp = false;
        std::string serverCert = "server";   // PKI name of the TLS server certificate
        int port = 0;
        std::string host = "127.0.0.1";
        std::string responseBody;            // for mode raw
        int delay = -1;
        std::vector<std::string> holderCas;  // --holder-ca files; none: the issuing CA alone
        bool tls12 = false;                  // --tls12: TLS 1.2 at most
        bool tls10 = false;                  // --tls10: TLS 1.0 only
        std::string ciphers;                 // --ciphers
        long long size = -1;                 // --size, for the hostile modes
    };
    // Starts the service; false with `error` set when it did not come up.
    bool start(const testutil::TestPki& pki, const Settings& settings, std::string& error);
    int port() const { return port_; }
    std::string endpoint(const char* host = "localhost") const;
    const std::filesystem::path& logDir() const { return logDir_; }
    // request-NNN.http or .txt of the n-th request (from 1); empty when missing.
    std::string logged(int n, const char* extension) const;
    // One line per TLS connection: how the handshake ended and the client's certificate. Waits
    // (10 s at most) for the first line.
    std::string tlsLog() const;
    // What the service has seen since it started (its counts). It writes them before it
    // answers, so a client that has had its answer, or its TLS close answered, finds its
    // connection counted.
    struct Counts {
        int connections = 0; // accepted TCP connections
        int handshakes = 0;  // completed TLS handshakes
        int requests = 0;    // HTTP requests whose header was read, any method
        int posts = 0;       // of those, POSTs
    };
    Counts counts() const;
    // One line per request, whatever its method: its number and request line.
    std::string requestsLog() const;
    void stop() { process_.stop(); }
    ~TestCa();

private:
    testutil::Program process_;
    std::filesystem::path logDir_;
    bool https_ = true;
    int port_ = 0;
};

// How a test request departs from the one the card makes.
struct RequestShape {
    long version = 1;                    // 0 to 127
    bool nullParameters = true;          // false: sha1WithRSAEncryption without parameters
    bool spoilSignature = false;
    const X509_NAME* subject = nullptr;  // null: the certificate's subject
};
// A PKCS#10 request made as the card makes it: version 1, `certificate`'s subject and
// public-key info byte for byte, no attributes, sha1WithRSAEncryption with NULL parameters,
// signed with `key`. OpenSSL's own request writer cannot make version 1.
std::vector<unsigned char> cardRequest(X509* certificate, EVP_PKEY* key, const RequestShape& shape = {});

// tinyproxy on 127.0.0.1, demanding Basic authentication and tunnelling CONNECT only to one
// port; stopped on destruction.
class TinyProxy {
public:
    static constexpr const char* path = "/usr/bin/tinyproxy";
    static constexpr const char* user = "kestrova";
    static constexpr const char* password = "proxy-secret";
    // Configures it in `dir` and starts it; false with `error` set when it did not come up.
    bool start(const std::filesystem::path& dir, int connectPort, std::string& error);
    int port() const { return port_; }
    std::string log() const;
    // Stops it: nothing listens on its port any more.
    void stop() { process_.stop(); }

private:
    testutil::Program process_;
    std::filesystem::path dir_;
    int port_ = 0;
};

// A listening socket on 127.0.0.1 that the test drives by hand; closed on destruction.
class RawListener {
public:
    explicit RawListener(int backlog);
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    int port() const { return port_; }
    // Ends a wait in accept().
    void shutdown();
    // The next connection, waiting for it; closed with the listener.
    int accept();
    // The next connection, waiting for it at most `timeoutMs`; -1 when none came.
    int accept(int timeoutMs);

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// A listener that takes each connection's request head as a proxy would and answers it with
// `answer`, a whole HTTP response, until finish().
class RecordingProxy {
public:
    explicit RecordingProxy(std::string answer);
    ~RecordingProxy() { finish(); }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;
    int port() const { return listener_.port(); }
    // The request heads it received, one a connection; waits for its thread, which ends at
    // once when no connection is open.
    const std::vector<std::string>& finish();

private:
    const std::string answer_;
    RawListener listener_{8};
    std::vector<std::string> received_;
    std::thread thread_;
};

// A TLS server on 127.0.0.1 with the test PKI's server certificate, requiring a client
// certificate from its CA, that runs `session` on each connection whose handshake succeeded.
class TlsServer {
public:
    using Session = std::function<void(SSL*)>;
    // `configure` may narrow the context (versions, suites) before it serves.
    bool start(const TestPki& pki, Session session, const std::function<void(SSL_CTX*)>& configure = {});
    ~TlsServer();
    int port() const { return listener_.port(); }
    int handshakes() const { return handshakes_; }

private:
    platform::OpenSslPtr<SSL_CTX, SSL_CTX_free> context_;
    RawListener listener_{4};
    Session session_;
    std::thread thread_;
    std::atomic<int> handshakes_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of asking.
int freePort();
// Waits until something accepts connections on 127.0.0.1:port, at most `timeoutMs`.
bool waitForListener(int port, int timeoutMs);

// Mutual TLS with the test PKI's client bundle, its password and CA file; 10 s timeouts.
ServiceTransport tlsTransport(const testutil::TestPki& pki);

// One client context as the renewal workflow sets it up; ended with soap_destroy, soap_end
// and soap_free.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    struct soap* soap() const { return soap_; }
    int setup(ServiceTransport transport);
    std::string fault();   // formatSoapFault of the last call
    // A renewCertificate call with one "email" property through callService; its error code.
    int renew(const std::string& endpoint);

private:
    struct soap* soap_;
    ServiceTransport transport_;
};

// A request property list that owns its entries; entries may be null.
class PropertyList {
public:
    PropertyList& add(const std::string& name, const std::string& value);
    PropertyList& addNull();
    const std::vector<ns2__PropertyType*>& pointers() const { return pointers_; }
    PropertyList();
    PropertyList(PropertyList&&) noexcept;
    PropertyList& operator=(PropertyList&&) noexcept;
    ~PropertyList();

private:
    std::vector<std::unique_ptr<ns2__PropertyType>> owned_;
    std::vector<ns2__PropertyType*> pointers_;
};

} // namespace servicetest

#pragma once

#include "service/serviceclient.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct soap;
class ns2__PropertyType;

namespace servicetest {

// A child process, stopped (SIGTERM, then waited for) on destruction and ended with the test
// process if that dies first.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts `argv`; with `captureStdout` its standard output comes back through readLine.
    bool start(const std::vector<std::string>& argv, bool captureStdout);
    // One line of the child's standard output, waiting at most `timeoutMs`; empty on failure.
    std::string readLine(int timeoutMs);
    void stop();
    bool running() const { return pid_ > 0; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// The throwaway PKI of tools/testca/make-test-pki, made once per test program.
struct TestPki {
    std::filesystem::path dir;
    std::string clientPassword;
    std::string file(const char* name) const { return (dir / name).string(); }
};
// Null (with `whyNot` set) when the PKI cannot be made here.
const TestPki* testPki(std::string* whyNot);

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
    };
    // Starts the service; false with `error` set when it did not come up.
    bool start(const TestPki& pki, const Settings& settings, std::string& error);
    int port() const { return port_; }
    std::string endpoint(const char* host = "localhost") const;
    const std::filesystem::path& logDir() const { return logDir_; }
    // request-NNN.http or .txt of the n-th request (from 1); empty when missing.
    std::string logged(int n, const char* extension) const;
    void stop() { process_.stop(); }
    ~TestCa();

private:
    ChildProcess process_;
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
    ChildProcess process_;
    std::filesystem::path dir_;
    int port_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of asking.
int freePort();
// Waits until something accepts connections on 127.0.0.1:port, at most `timeoutMs`.
bool waitForListener(int port, int timeoutMs);

// Mutual TLS with the test PKI's client bundle, its password and CA file; 10 s timeouts.
ServiceTransport tlsTransport(const TestPki& pki);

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

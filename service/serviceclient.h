#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct soap;

// Ends a context made by soap_new with everything it read: soap_destroy, soap_end, soap_free.
struct SoapContextDeleter {
    void operator()(struct soap* soap) const;
};
using SoapContextPtr = std::unique_ptr<struct soap, SoapContextDeleter>;

// Transport settings for calls to the certificate service.
struct ServiceTransport {
    std::string keyFile;       // PEM: the client's private key (may be encrypted) and certificate
    std::string keyPassword;   // password of that key; never copied into the context
    const char* keyPasswordBuffer = nullptr; // when set, used in place of keyPassword
    std::string caFile;        // PEM: the CAs the server's certificate must chain to
    bool useProxy = false;     // false: connect directly
    std::string proxyHost;     // may be empty: the call then fails to reach a proxy
    std::uint32_t proxyPort = 0; // as the settings hold it; only 1–65535 can be used
    std::string proxyUser;     // given to the proxy, both also when empty, when the host is not empty
    std::string proxyPassword;
    int timeoutSeconds = 30;   // connect, accept, send and receive
};

// Prepares an initialised `soap` for calls to the certificate service: the four timeouts; TLS
// that accepts only a server whose certificate chains to `caFile` and names the endpoint's host,
// TLS 1.0 to 1.3 as the TLS library allows, with the client key; and the HTTP proxy with Basic
// authentication. The proxy is applied also when the TLS set-up fails, which then shows in
// the call. The context keeps pointers into `transport`, which must outlive every call made
// with it. Also makes the process ignore SIGPIPE. Returns the runtime's error code of the TLS
// set-up, 0 on success.
int setupServiceContext(struct soap* soap, const ServiceTransport& transport);

// How `soap` reads the service's answers (setupServiceContext sets it too): as plain XML trees.
// The contract's messages are document/literal and never point at one another, so id and href
// attributes are not followed; the runtime's handling of them writes past a list's end when two
// elements of an answer share an id.
void setServiceInputMode(struct soap* soap);

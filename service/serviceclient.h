#pragma once

#include <string>

struct soap;

// Transport settings for calls to the certificate service.
struct ServiceTransport {
    std::string keyFile;       // PEM: the client's private key (may be encrypted) and certificate
    std::string keyPassword;   // password of that key; never copied into the context
    std::string caFile;        // PEM: the CAs the server's certificate must chain to
    std::string proxyHost;     // empty: connect directly
    int proxyPort = 0;
    std::string proxyUser;     // with a proxy, user and password are always both given
    std::string proxyPassword;
    int timeoutSeconds = 30;   // connect, accept, send and receive
};

// Prepares an initialised `soap` for calls to the certificate service: the four timeouts; TLS
// that accepts only a server whose certificate chains to `caFile` and names the endpoint's host,
// TLS 1.0 to 1.3 as the TLS library allows, with the client key; and the HTTP proxy with Basic
// authentication. The context keeps pointers into `transport`, which must outlive every call
// made with it. Also makes the process ignore SIGPIPE. Returns the runtime's error code, 0 on
// success.
int setupServiceContext(struct soap* soap, const ServiceTransport& transport);

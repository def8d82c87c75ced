#pragma once

#include "platform/memory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct soap;
struct CallWatch;

// Ends a context made by soap_new with everything it read: soap_destroy, soap_end, soap_free.
struct SoapContextDeleter {
    void operator()(struct soap* soap) const;
};
using SoapContextPtr = std::unique_ptr<struct soap, SoapContextDeleter>;

// What is read from the service at most. Its answer holds a few properties of a few kilobytes
// each (two certificates in base64 and a message); anything far beyond is refused, not read.
inline constexpr std::uint64_t kMaxAnswerBytes = 1024 * 1024; // a whole answer, after decompression
inline constexpr long kMaxValueBytes = 128 * 1024;            // one element's text
inline constexpr std::size_t kMaxListItems = 100;             // entries of one list (properties)
inline constexpr unsigned kMaxNesting = 64;                   // depth of nested elements
// One call from its start to its answer, whatever the service does with the per-read timeouts.
inline constexpr int kCallDeadlineSeconds = 120;

// Transport settings for calls to the certificate service.
struct ServiceTransport {
    std::string keyFile;       // PEM: the client's private key (may be encrypted) and certificate
    platform::SecretText keyPassword; // password of that key; never copied into the context
    std::string caFile;        // PEM: the CAs the server's certificate must chain to
    bool useProxy = false;     // false: connect directly
    std::string proxyHost;     // may be empty: the call then fails to reach a proxy
    std::uint32_t proxyPort = 0; // as the settings hold it; only 1–65535 can be used
    std::string proxyUser;     // given to the proxy, both also when empty, when the host is not empty
    platform::SecretText proxyPassword; // wipes itself, as the key's
    int timeoutSeconds = 30;   // connect, accept, send and receive
    int deadlineSeconds = kCallDeadlineSeconds; // the whole of one callService
    std::uint64_t maxAnswerBytes = kMaxAnswerBytes;
    long maxValueBytes = kMaxValueBytes;
    std::size_t maxListItems = kMaxListItems;
};

// Prepares an initialised `soap` for calls to the certificate service: the four timeouts and the
// bounds of what is read (the transport's); TLS 1.2 or 1.3 with forward-secret AEAD suites only,
// no renegotiation, accepting only a server whose certificate chains to `caFile` and names the
// endpoint's host (OpenSSL's matching, during the handshake, so that the client certificate never
// goes to another host), with the client key; and the HTTP proxy with Basic authentication, the
// credentials given to the proxy alone, never inside its tunnel. The proxy is applied also when
// the TLS set-up fails, which then shows in the call. The context keeps pointers into
// `transport`, which must outlive every call made with it; the proxy credentials it copies into
// a buffer of its own. Also makes the process ignore SIGPIPE. Returns the runtime's error code
// of the TLS set-up, 0 on success.
int setupServiceContext(struct soap* soap, const ServiceTransport& transport);

// Makes one exchange with the service on a context prepared by setupServiceContext: `call` runs
// a generated call procedure (or any exchange) with `endpoint`. Nothing is sent unless the
// endpoint is an https address. The exchange ends within the transport's deadline, however slowly
// the service answers; a failure to get memory while reading ends it as well. When it stopped at
// one of the bounds, the context's fault says which, in words. Afterwards the proxy credentials
// are gone from the context and from the runtime's buffers: set the context up again for
// another call through an authenticating proxy. Returns the context's error code.
int callService(struct soap* soap, const std::string& endpoint, const std::function<void()>& call);

// Makes `watch` see the connect, sends and receives of the calls on `soap`, prepared by
// setupServiceContext; null: none. The watch must outlive the calls.
void setCallWatch(struct soap* soap, CallWatch* watch);

// How `soap` reads the service's answers (setupServiceContext sets it too): as plain XML trees.
// The contract's messages are document/literal and never point at one another, so id and href
// attributes are not followed; the runtime's handling of them writes past a list's end when two
// elements of an answer share an id.
void setServiceInputMode(struct soap* soap);

// Why `address` cannot be the service's address, for the user (Bosnian); empty when it may be
// used: an https URL that names a host. The service is never called over plain http, where
// anyone on the way could read the requests and answer in the service's place.
std::string serviceAddressProblem(const std::string& address);

// A value read from the service as it goes into the trace: whole up to kTraceValueLimit bytes,
// else cut there, with a note of how long it was.
inline constexpr std::size_t kTraceValueLimit = 16 * 1024;
std::string traceValue(const std::string& value);

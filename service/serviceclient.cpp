#include "service/serviceclient.h"

#include "config/configuration.h"
#include "service/callwatch.h"
#include "service/servicetexts.h"

#include "soapH.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kStateId = "kestrova-service-call";

// TLS 1.2 suites with an ephemeral key exchange and authenticated encryption; every TLS 1.3
// suite is of that kind, these are OpenSSL's.
const char* const kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL";
const char* const kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

void wipe(std::string& text)
{
    platform::wipe(text);
    text.clear();
}

// What a prepared context keeps beside the runtime's state: the runtime's own functions that
// ours hand on to, the proxy's credentials and the deadline of the call under way.
struct CallState {
    SOAP_SOCKET (*open)(struct soap*, const char*, const char*, int) = nullptr;
    int (*postHeader)(struct soap*, const char*, const char*) = nullptr;
    size_t (*receive)(struct soap*, char*, size_t) = nullptr;
    int (*send)(struct soap*, const char*, size_t) = nullptr;

    CallWatch* watch = nullptr;     // sees the calls, when set (setCallWatch)
    std::string proxyAuthorization; // "Basic " and the base64 of user:password; empty: none
    int deadlineSeconds = kCallDeadlineSeconds;
    bool armed = false;             // a call is under way
    Clock::time_point deadline;
    bool expired = false;           // the call ran into its deadline

    ~CallState() { wipe(proxyAuthorization); }

    // Builds the header in its own buffer, without copies left behind.
    void setProxyCredentials(const std::string& user, std::string_view password)
    {
        wipe(proxyAuthorization);
        std::string plain;
        plain.reserve(user.size() + 1 + password.size());
        plain.append(user).append(1, ':').append(password);
        proxyAuthorization.reserve(6 + 4 * ((plain.size() + 2) / 3) + 1);
        proxyAuthorization.assign(proxyAuthorization.capacity(), '\0');
        std::memcpy(proxyAuthorization.data(), "Basic ", 6);
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(proxyAuthorization.data()) + 6,
                                           reinterpret_cast<const unsigned char*>(plain.data()),
                                           static_cast<int>(plain.size()));
        proxyAuthorization.resize(6 + static_cast<std::size_t>(length));
        wipe(plain);
    }
};

CallState* stateOf(struct soap* soap)
{
    return static_cast<CallState*>(soap_lookup_plugin(soap, kStateId));
}

// The timeout in the runtime's convention (seconds when positive, microseconds when negative,
// none when zero) that ends no later than the deadline; false when it has passed.
bool boundedTimeout(CallState& state, int timeout, int& bounded)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(state.deadline - Clock::now()).count();
    if (left <= 0) {
        state.expired = true;
        return false;
    }
    long long wanted = timeout > 0 ? 1000000LL * timeout : timeout < 0 ? -static_cast<long long>(timeout) : LLONG_MAX;
    wanted = std::min({wanted, static_cast<long long>(left), static_cast<long long>(INT_MAX)});
    bounded = -static_cast<int>(std::max(1LL, wanted));
    return true;
}

void noteExpiry(CallState& state)
{
    if (Clock::now() >= state.deadline)
        state.expired = true;
}

// The host the server's certificate must name, checked by OpenSSL during the handshake: RFC 6125
// rules, a wildcard only as a whole left-most label, subject alternative names before the common
// name. An address literal must be among the certificate's IP addresses.
bool expectHost(X509_VERIFY_PARAM* param, const char* host)
{
    if (!param || !host || !*host)
        return false;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    unsigned char address[16];
    if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1)
        return X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1 && X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    return X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 && X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
}

// TLS 1.2 and 1.3 with forward-secret AEAD suites only, no renegotiation, no compression.
bool hardenTls(SSL_CTX* context)
{
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1
        && SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1 && SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1;
}

SOAP_SOCKET openBounded(CallState& state, struct soap* soap, const char* endpoint, const char* host, int port)
{
    if (endpoint && strncasecmp(endpoint, "https:", 6) == 0) {
        if (!soap->ctx && (soap->error = soap->fsslauth(soap)) != SOAP_OK)
            return SOAP_INVALID_SOCKET;
        if (!hardenTls(soap->ctx) || !expectHost(SSL_CTX_get0_param(soap->ctx), host)
            || (soap->ssl && !expectHost(SSL_get0_param(soap->ssl), host))) {
            soap_set_sender_error(soap, "SSL/TLS error",
                                  "The TLS settings (versions, suites, the server's host name) could not be applied",
                                  SOAP_SSL_ERROR);
            return SOAP_INVALID_SOCKET;
        }
    }
    if (!state.armed)
        return state.open(soap, endpoint, host, port);
    // The connect and the TLS handshake end by the deadline too.
    const int connect = soap->connect_timeout, receive = soap->recv_timeout, send = soap->send_timeout;
    if (!boundedTimeout(state, connect, soap->connect_timeout) || !boundedTimeout(state, receive, soap->recv_timeout)
        || !boundedTimeout(state, send, soap->send_timeout)) {
        soap->connect_timeout = connect;
        soap->recv_timeout = receive;
        soap->send_timeout = send;
        soap_set_receiver_error(soap, "Timeout", "connect failed: the call's deadline had passed", SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    const SOAP_SOCKET socket = state.open(soap, endpoint, host, port);
    soap->connect_timeout = connect;
    soap->recv_timeout = receive;
    soap->send_timeout = send;
    noteExpiry(state);
    return socket;
}

SOAP_SOCKET openHook(struct soap* soap, const char* endpoint, const char* host, int port)
{
    CallState& state = *stateOf(soap);
    if (state.watch)
        state.watch->beforeOpen();
    const SOAP_SOCKET socket = openBounded(state, soap, endpoint, host, port);
    if (state.watch)
        state.watch->afterOpen(soap_valid_socket(socket) && soap->error == SOAP_OK);
    return socket;
}

// Whether `line` is an HTTP request line for the proxy itself: "CONNECT host:port" that opens the
// tunnel, or a plain http URL that the proxy forwards. The runtime writes the request inside the
// tunnel with an https URL; that one is for the service, which must never see the proxy's
// credentials.
bool requestToProxy(const char* line)
{
    const char* target = std::strchr(line, ' ');
    const char* version = target ? std::strchr(target + 1, ' ') : nullptr;
    if (!version || std::strncmp(version, " HTTP/", 6) != 0)
        return false;
    return std::strncmp(line, "CONNECT ", 8) == 0 || strncasecmp(target + 1, "http://", 7) == 0;
}

int postHeaderHook(struct soap* soap, const char* key, const char* value)
{
    CallState& state = *stateOf(soap);
    const int error = state.postHeader(soap, key, value);
    if (error != SOAP_OK || !key || value || state.proxyAuthorization.empty() || !requestToProxy(key))
        return error;
    return state.postHeader(soap, "Proxy-Authorization", state.proxyAuthorization.c_str());
}

size_t receiveBounded(CallState& state, struct soap* soap, char* buffer, size_t length)
{
    if (!state.armed)
        return state.receive(soap, buffer, length);
    const int timeout = soap->recv_timeout;
    if (!boundedTimeout(state, timeout, soap->recv_timeout))
        return 0;
    const size_t received = state.receive(soap, buffer, length);
    soap->recv_timeout = timeout;
    if (received == 0)
        noteExpiry(state);
    return received;
}

size_t receiveHook(struct soap* soap, char* buffer, size_t length)
{
    CallState& state = *stateOf(soap);
    const size_t received = receiveBounded(state, soap, buffer, length);
    if (state.watch)
        state.watch->afterReceive(received);
    return received;
}

int sendHook(struct soap* soap, const char* data, size_t length)
{
    CallState& state = *stateOf(soap);
    if (state.watch)
        state.watch->beforeSend();
    if (!state.armed)
        return state.send(soap, data, length);
    const int timeout = soap->send_timeout;
    if (!boundedTimeout(state, timeout, soap->send_timeout))
        return SOAP_EOF;
    const int error = state.send(soap, data, length);
    soap->send_timeout = timeout;
    if (error != SOAP_OK)
        noteExpiry(state);
    return error;
}

void deleteState(struct soap*, struct soap_plugin* plugin)
{
    delete static_cast<CallState*>(plugin->data);
    plugin->data = nullptr;
}

int createState(struct soap* soap, struct soap_plugin* plugin, void*)
{
    auto* state = new (std::nothrow) CallState;
    if (!state)
        return SOAP_EOM;
    plugin->id = kStateId;
    plugin->data = state;
    plugin->fcopy = nullptr;
    plugin->fdelete = deleteState;
    state->open = soap->fopen;
    soap->fopen = openHook;
    state->postHeader = soap->fposthdr;
    soap->fposthdr = postHeaderHook;
    state->receive = soap->frecv;
    soap->frecv = receiveHook;
    state->send = soap->fsend;
    soap->fsend = sendHook;
    return SOAP_OK;
}

CallState* attachState(struct soap* soap)
{
    if (CallState* state = stateOf(soap))
        return state;
    if (soap_register_plugin(soap, createState) != SOAP_OK)
        return nullptr;
    return stateOf(soap);
}

// Overwrites every copy of `secret` in the context's own memory (its send, receive and header
// buffers among it).
void sweep(struct soap* soap, const std::string& secret)
{
    if (secret.empty())
        return;
    auto* bytes = reinterpret_cast<unsigned char*>(soap);
    const std::size_t size = sizeof(struct soap);
    for (std::size_t at = 0; at + secret.size() <= size;) {
        void* found = memmem(bytes + at, size - at, secret.data(), secret.size());
        if (!found)
            break;
        OPENSSL_cleanse(found, secret.size());
        at = static_cast<std::size_t>(static_cast<unsigned char*>(found) - bytes) + secret.size();
    }
}

const char* copied(struct soap* soap, const std::string& text)
{
    const char* copy = soap_strdup(soap, text.c_str());
    return copy ? copy : "";
}

// Says in words which bound ended the call, in place of the runtime's terse account.
void explainBound(struct soap* soap, const CallState& state, int deadlineSeconds)
{
    if (soap->error == SOAP_OK)
        return;
    const int error = soap->error;
    if (state.expired) {
        soap_set_receiver_error(
            soap, "The service did not answer in time",
            copied(soap, "No complete answer came within " + std::to_string(deadlineSeconds)
                             + " seconds of the call's start; the call was ended."),
            error);
    } else if (soap->recv_maxlength && soap->count > soap->recv_maxlength) {
        soap_set_receiver_error(soap, "The service's answer is too long",
                                copied(soap, "The answer is longer than " + std::to_string(soap->recv_maxlength)
                                                 + " bytes (after decompression); reading stopped there."),
                                error);
    } else if (error == SOAP_LENGTH && soap->maxlength > 0) {
        soap_set_receiver_error(soap, "The service's answer holds a value that is too long",
                                copied(soap, "A value in the answer is longer than " + std::to_string(soap->maxlength)
                                                 + " bytes; reading stopped there."),
                                error);
    } else if (error == SOAP_OCCURS) {
        soap_set_receiver_error(soap, "The service's answer holds too many entries",
                                copied(soap, "A list in the answer (its properties) holds more than "
                                                 + std::to_string(soap->maxoccurs) + " entries; reading stopped there."),
                                error);
    } else if (error == SOAP_LEVEL) {
        soap_set_receiver_error(soap, "The service's answer is nested too deeply",
                                copied(soap, "The answer's elements are nested deeper than "
                                                 + std::to_string(soap->maxlevel) + " levels; reading stopped there."),
                                error);
    }
}

} // namespace

void SoapContextDeleter::operator()(struct soap* soap) const
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

void setServiceInputMode(struct soap* soap)
{
    soap_set_imode(soap, SOAP_XML_TREE);
}

int setupServiceContext(struct soap* soap, const ServiceTransport& transport)
{
    // A peer that closes a TLS connection while we write to it must fail the call, not end the
    // process: writes through the TLS library raise SIGPIPE, which the runtime cannot suppress.
    std::signal(SIGPIPE, SIG_IGN);
    setServiceInputMode(soap);
    soap_ssl_init();
    soap->connect_timeout = transport.timeoutSeconds;
    soap->accept_timeout = transport.timeoutSeconds;
    soap->send_timeout = transport.timeoutSeconds;
    soap->recv_timeout = transport.timeoutSeconds;
    soap->recv_maxlength = transport.maxAnswerBytes;
    soap->maxlength = transport.maxValueBytes;
    soap->maxoccurs = transport.maxListItems ? transport.maxListItems : SOAP_MAXOCCURS;
    soap->maxlevel = kMaxNesting;

    CallState* state = attachState(soap);
    if (!state)
        return soap->error = SOAP_EOM;
    state->deadlineSeconds = transport.deadlineSeconds;

    // Only the configured CAs are trusted, not the system's store: the service has its own PKI.
    // The host name is OpenSSL's check during the handshake (see openHook), not the runtime's.
    const unsigned short flags = SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH
        | SOAP_SSL_SKIP_HOST_CHECK | SOAP_TLSv1_2 | SOAP_TLSv1_3;
    const char* password = transport.keyPassword.empty() ? nullptr : transport.keyPassword.c_str();
    int rc = soap_ssl_client_context(soap, flags, transport.keyFile.empty() ? nullptr : transport.keyFile.c_str(),
                                     password, transport.caFile.empty() ? nullptr : transport.caFile.c_str(), nullptr,
                                     nullptr);
    if (rc == SOAP_OK && soap->ctx && !hardenTls(soap->ctx))
        rc = soap_set_sender_error(soap, "SSL/TLS error", "The TLS versions and suites could not be set", SOAP_SSL_ERROR);

    // The runtime would repeat its own proxy credentials inside the tunnel, to the service:
    // ours go to the proxy alone (postHeaderHook).
    soap->proxy_userid = nullptr;
    soap->proxy_passwd = nullptr;
    wipe(state->proxyAuthorization);
    if (transport.useProxy) {
        soap->proxy_host = transport.proxyHost.c_str();
        soap->proxy_port = transport.proxyPort;
        if (!transport.proxyHost.empty())
            state->setProxyCredentials(transport.proxyUser, transport.proxyPassword.view());
    }
    return rc;
}

void setCallWatch(struct soap* soap, CallWatch* watch)
{
    if (CallState* state = stateOf(soap))
        state->watch = watch;
}

int callService(struct soap* soap, const std::string& endpoint, const std::function<void()>& call)
{
    CallState* state = stateOf(soap);
    if (!serviceAddressProblem(endpoint).empty()) {
        soap_set_sender_error(soap, "Refused",
                              copied(soap, "The service address \"" + endpoint
                                               + "\" is not an https address that names a host; nothing was sent."),
                              SOAP_SSL_ERROR);
        if (state)
            wipe(state->proxyAuthorization);
        return soap->error;
    }
    const int deadlineSeconds = state ? state->deadlineSeconds : 0;
    if (state && deadlineSeconds > 0) {
        state->deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
        state->expired = false;
        state->armed = true;
    }
    try {
        call();
    } catch (const std::bad_alloc&) {
        soap_force_closesock(soap);
        soap_set_receiver_error(soap, "Out of memory",
                                "There was not enough memory for the service's answer; reading stopped.", SOAP_EOM);
    } catch (const std::exception& e) {
        soap_force_closesock(soap);
        soap_set_receiver_error(soap, "Unexpected error",
                                copied(soap, std::string("Reading the service's answer failed: ") + e.what()), SOAP_EOM);
    }
    if (state) {
        state->armed = false;
        explainBound(soap, *state, deadlineSeconds);
        // The header went out through the runtime's buffers.
        if (const std::size_t at = state->proxyAuthorization.find(' '); at != std::string::npos) {
            std::string encoded = state->proxyAuthorization.substr(at + 1);
            sweep(soap, encoded);
            wipe(encoded);
        }
        wipe(state->proxyAuthorization);
    }
    return soap->error;
}

std::string serviceAddressProblem(const std::string& address)
{
    if (strncasecmp(address.c_str(), "https://", 8) != 0)
        return addressNotProtectedText(shownAddress(address));
    const std::size_t end = address.find_first_of("/?#", 8);
    std::string authority = address.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    const std::string host = authority.starts_with("[") ? authority.substr(1, authority.find(']') - 1)
                                                        : authority.substr(0, authority.find(':'));
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos)
        return addressWithoutServerNameText(shownAddress(address));
    return {};
}

std::string traceValue(const std::string& value)
{
    if (value.size() <= kTraceValueLimit)
        return value;
    std::size_t cut = kTraceValueLimit;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    return value.substr(0, cut) + "... [cut here: " + std::to_string(value.size()) + " bytes in all]";
}

// How far a failed exchange got, judged once for the renewal's call and the connection test:
// one row for each way either of them ends, from what the call's watch saw and how the
// context ended.
#include "service/callwatch.h"
#include "service/serviceclient.h"
#include "ui/connectiontexts.h"

#include <stdsoap2.h>

#include <gtest/gtest.h>

namespace {

// What the watch saw of the connection.
struct Seen {
    // The defaults mean that nothing was seen, so a row names only what happened. Designated
    // initialisers have to follow the order of declaration, so moving a field here means
    // reordering the rows that use it.
    bool connected = false;
    bool sending = false;
    bool answerStarted = false;
    bool tunnelAsked = false;
    bool handshakeStarted = false;
    bool handshakeDone = false;
    // A certificate can be refused in two ways during the handshake: its chain fails, which sets
    // this, or the chain holds and peerNamesHost stays false. Both rows expect the Certificate
    // stage.
    bool verifyFailed = false;
    bool peerSeen = false;
    bool peerNamesHost = false;
    const char* alert = "";
};

// The fields up to status are what the judgement is given; stage, atProxy and notTakenIn are what
// it must answer. The rows are initialised by position, so a new field has to be added to each of
// them in the same place.
struct Row {
    const char* name;
    Seen seen;
    // Either one of the runtime's SOAP_ codes or an HTTP status used as an error, such as 405 from
    // the service or 407 from the proxy.
    int error;
    const char* detail; // the runtime's account; none: the error alone
    bool viaProxy;
    // Decides between two stages when all else is equal: kTls with SOAP_EOF is Tls if the peer
    // ended the connection, and NoAnswer if it did not.
    bool peerEnded;
    int status;         // the HTTP status line's code
    ConnectionStage stage;
    // Also picks the host and port that the result must name: the proxy's when true, the service's
    // when false.
    bool atProxy;
    // True in two rows only: the SOAP fault that came with status 500, and the fatal alert that
    // came after the request but before any answer.
    bool notTakenIn;
};

// Handshake complete and request on its way, but no byte of an answer. kAnswered differs from it
// in answerStarted alone.
const Seen kTls{.connected = true, .sending = true, .handshakeStarted = true, .handshakeDone = true,
                .peerSeen = true, .peerNamesHost = true};
const Seen kAnswered{.connected = true, .sending = true, .answerStarted = true, .handshakeStarted = true,
                     .handshakeDone = true, .peerSeen = true, .peerNamesHost = true};

using S = ConnectionStage;

// Several rows differ in a single input, to pin down what that input decides. With nothing seen
// and SOAP_TCP_ERROR, the detail alone separates Resolve ("getaddrinfo failed") from Connect
// ("connect failed"). With the tunnel asked for, 407 and 401 mean ProxyAuthentication while 403
// means Proxy. Once the handshake through the tunnel has started, a failure is no longer the
// proxy's: the stage is Tls and atProxy is false.
const Row kRows[] = {
    // name, seen, error, detail, via proxy, peer ended, status, stage, at proxy, not taken in
    {"renewal: the service answered with a SOAP fault", kAnswered, SOAP_SVR_FAULT, nullptr, false, false, 500,
     S::Connected, false, true},
    {"renewal: a SOAP fault read without an HTTP status", kAnswered, SOAP_CLI_FAULT, nullptr, false, false, 0,
     S::Connected, false, false},
    {"test: the service answered the GET", kAnswered, 405, nullptr, false, false, 405, S::Connected, false, false},
    {"test: the TLS close of the handshake check was answered",
     {.connected = true, .handshakeStarted = true, .handshakeDone = true, .peerSeen = true, .peerNamesHost = true},
     SOAP_OK, nullptr, false, false, 0, S::Connected, false, false},
    {"renewal: a fatal alert after the request, before any answer",
     {.connected = true, .sending = true, .handshakeStarted = true, .handshakeDone = true, .peerSeen = true,
      .peerNamesHost = true, .alert = "tlsv13 alert certificate required"},
     SOAP_EOF, nullptr, false, false, 0, S::Tls, false, true},
    {"renewal: a fatal alert after the answer began",
     {.connected = true, .sending = true, .answerStarted = true, .handshakeStarted = true, .handshakeDone = true,
      .peerSeen = true, .peerNamesHost = true, .alert = "decode error"},
     SOAP_EOF, nullptr, false, false, 0, S::NoAnswer, false, false},
    {"test: the server reset the connection after the handshake",
     {.connected = true, .handshakeStarted = true, .handshakeDone = true, .peerSeen = true, .peerNamesHost = true},
     SOAP_SSL_ERROR, nullptr, false, true, 0, S::Tls, false, false},
    {"test: the GET went unanswered and the server ended the connection", kTls, SOAP_EOF, nullptr, false, true, 0,
     S::Tls, false, false},
    {"test: a TLS error on the connection made", kTls, SOAP_SSL_ERROR, nullptr, false, false, 0, S::Tls, false,
     false},
    {"test: the handshake check's TLS close was refused with an alert",
     {.connected = true, .handshakeStarted = true, .handshakeDone = true, .peerSeen = true, .peerNamesHost = true,
      .alert = "certificate unknown"},
     SOAP_SSL_ERROR, nullptr, false, true, 0, S::Tls, false, false},
    {"both: connected, and the answer never came", kTls, SOAP_EOF, nullptr, false, false, 0, S::NoAnswer, false,
     false},
    {"both: the server's chain does not verify",
     {.handshakeStarted = true, .verifyFailed = true, .peerSeen = true}, SOAP_SSL_ERROR, nullptr, false, false, 0,
     S::Certificate, false, false},
    {"test: the server's certificate names another host",
     {.handshakeStarted = true, .peerSeen = true}, SOAP_SSL_ERROR, nullptr, false, false, 0, S::Certificate, false,
     false},
    {"renewal: after the handshake, the runtime refused the server's certificate",
     {.handshakeStarted = true, .handshakeDone = true, .peerSeen = true, .peerNamesHost = true}, SOAP_SSL_ERROR,
     "No SSL/TLS certificate was presented by the peer in tcp_connect()", false, false, 0, S::Certificate, false,
     false},
    {"both: the TLS settings could not be applied", {}, SOAP_SSL_ERROR, nullptr, false, false, 0, S::Tls, false,
     false},
    {"both: the TLS handshake failed", {.handshakeStarted = true, .peerSeen = true, .peerNamesHost = true},
     SOAP_SSL_ERROR, "SSL/TLS handshake failed", false, false, 0, S::Tls, false, false},
    {"both: through the proxy, the handshake failed",
     {.tunnelAsked = true, .handshakeStarted = true}, SOAP_SSL_ERROR, nullptr, true, false, 0, S::Tls, false, false},
    {"both: the proxy asks for credentials", {.tunnelAsked = true}, 407, nullptr, true, false, 407,
     S::ProxyAuthentication, true, false},
    {"both: the proxy refuses the credentials with 401", {.tunnelAsked = true}, 401, nullptr, true, false, 401,
     S::ProxyAuthentication, true, false},
    {"both: the proxy refuses the tunnel", {.tunnelAsked = true}, 403, nullptr, true, false, 403, S::Proxy, true,
     false},
    {"both: the proxy ends the connection without a tunnel", {.tunnelAsked = true}, SOAP_EOF, nullptr, true, false, 0,
     S::Proxy, true, false},
    {"both: the proxy cannot be reached", {}, SOAP_TCP_ERROR, "connect failed in tcp_connect()", true, false, 0,
     S::Connect, true, false},
    {"renewal: the proxy's name does not resolve", {}, SOAP_TCP_ERROR, "getaddrinfo failed in tcp_connect()", true,
     false, 0, S::Resolve, true, false},
    {"renewal: the service's name does not resolve", {}, SOAP_TCP_ERROR, "getaddrinfo failed in tcp_connect()",
     false, false, 0, S::Resolve, false, false},
    {"both: the service refuses the TCP connection", {}, SOAP_TCP_ERROR, "connect failed in tcp_connect()", false,
     false, 0, S::Connect, false, false},
};

TEST(CallStage, OneJudgementForTheRenewalAndTheConnectionTest)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        CallWatch watch;
        watch.connected = row.seen.connected;
        watch.sending = row.seen.sending;
        watch.answerStarted = row.seen.answerStarted;
        watch.tunnelAsked = row.seen.tunnelAsked;
        watch.tls.handshakeStarted = row.seen.handshakeStarted;
        watch.tls.handshakeDone = row.seen.handshakeDone;
        watch.tls.verifyFailed = row.seen.verifyFailed;
        watch.tls.peerSeen = row.seen.peerSeen;
        watch.tls.peerNamesHost = row.seen.peerNamesHost;
        watch.tls.alert = row.seen.alert;

        ServiceTransport transport;
        // The proxy's name and port are filled in for direct rows too, so a judgement that used
        // them without asking useProxy would fail the host and port checks below.
        transport.useProxy = row.viaProxy;
        transport.proxyHost = "proxy.example";
        transport.proxyPort = 3128;
        // A new context for each row, so that no fault, status or endpoint is left over from the
        // row before.
        const SoapContextPtr soap(soap_new());
        ASSERT_TRUE(soap);
        // Splits the address into the context's host and port, which is where ca.example and 8443
        // in the checks below come from.
        soap_set_endpoint(soap.get(), "https://ca.example:8443/caBA/CertificateServer/services/cserverSOAP");
        // With a detail, the runtime's own function builds the fault and sets soap->error to the
        // row's code as well. Without one only the code is set, and the judgement has no text to
        // go by.
        if (row.detail)
            soap_set_receiver_error(soap.get(), "Error", row.detail, row.error);
        else
            soap->error = row.error;
        soap->status = row.status;

        const ConnectionTestResult reached = whereTheExchangeFailed(soap.get(), watch, transport, row.peerEnded);
        // Compared by name, so that a failure prints the two stages in words and not as numbers.
        EXPECT_STREQ(connectionStageName(reached.stage), connectionStageName(row.stage));
        EXPECT_EQ(reached.atProxy, row.atProxy);
        EXPECT_EQ(reached.host, row.atProxy ? "proxy.example" : "ca.example");
        EXPECT_EQ(reached.port, row.atProxy ? 3128 : 8443);
        // Gets neither the context nor the transport, only the watch, the error and the status. An
        // alert with sending set and no answer begun gives true; the same with answerStarted set
        // gives false, and so does an alert in the handshake check, where nothing was being sent.
        EXPECT_EQ(requestNotTakenIn(watch, row.error, row.status), row.notTakenIn);
    }
}

} // namespace

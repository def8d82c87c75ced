#pragma once

#include "service/connectiontest.h"
#include "service/tlswatch.h"

#include <cstddef>
#include <functional>

struct soap;

// What one exchange with the service went through, seen from the runtime's and the TLS
// library's callbacks on the thread that makes it: the renewal's call and the connection test
// alike. The runtime's own verdicts stay as they are: the watch only looks.
struct CallWatch {
    TlsWatch tls;
    std::function<void()> onSending; // once, as the request starts going out over the connection made

    bool opening = false;       // the runtime is making the connection
    bool connected = false;     // made: TCP, the proxy's tunnel and TLS
    bool sending = false;       // the request started going out over it
    bool answerStarted = false; // a byte of the answer came after that
    bool tunnelAsked = false;   // the proxy was reached and asked for a tunnel

    // Hooks the watch into `soap`, set up by setupServiceContext (call tls.attachToVerify before
    // that): the runtime's connect, send and receive (setCallWatch), and the TLS context's
    // events. The watch must outlive the context's calls; `soap->user` stays the caller's.
    void attach(struct soap* soap);

    // What the context's hooks report: the runtime is about to make the connection, has made it
    // (`made`) or not, is about to send, has received `got` bytes.
    void beforeOpen();
    void afterOpen(bool made);
    void beforeSend();
    void afterReceive(std::size_t got);
};

// How an exchange ended, beside what its watch saw.
struct ExchangeEnd {
    int error = 0;                     // the context's error code
    bool viaProxy = false;
    bool peerEnded = false;            // the caller saw the server end the connection without an answer
    const char* faultDetail = nullptr; // the runtime's account of the failure
};

// The stage of the connection test at which the exchange stopped; Connected when the service
// answered, whatever it answered. The one judgement of how far a call got, for the connection
// test and for the renewal's call.
ConnectionStage failedStage(const CallWatch& watch, const ExchangeEnd& end);

// The same for the exchange just made on `soap`, with the host and port of the failing stage
// (the proxy's, when it concerns the proxy). `detail` is left to the caller.
ConnectionTestResult whereTheExchangeFailed(struct soap* soap, const CallWatch& watch,
                                            const ServiceTransport& transport, bool peerEnded = false);

// The HTTP status an exchange ended with, the runtime keeping it as its error code; 0 when
// it ended otherwise.
int httpStatusOf(int error);

// Whether a request that went out was not taken in by the service, by how the exchange ended
// (`error`, and `status`, the HTTP status line's code): it answered with a SOAP fault over
// HTTP, or its TLS layer refused the connection before any answer. Then it issued nothing.
bool requestNotTakenIn(const CallWatch& watch, int error, int status);

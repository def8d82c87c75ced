#include "service/callwatch.h"

#include "soapH.h"

#include <cstring>

namespace {

bool isHttpStatus(int error)
{
    return error >= 100 && error < 600;
}

// The service's answer was a SOAP fault.
bool isFaultAnswer(int error)
{
    return error == SOAP_CLI_FAULT || error == SOAP_SVR_FAULT || error == SOAP_FAULT;
}

bool concernsProxy(ConnectionStage stage, bool viaProxy)
{
    return stage == ConnectionStage::Proxy || stage == ConnectionStage::ProxyAuthentication
        || (viaProxy && (stage == ConnectionStage::Resolve || stage == ConnectionStage::Connect));
}

} // namespace

void CallWatch::attach(struct soap* soap)
{
    tls.attachToContext(soap);
    setCallWatch(soap, this);
}

void CallWatch::beforeOpen()
{
    opening = true;
}

void CallWatch::afterOpen(bool made)
{
    opening = false;
    connected = made;
}

void CallWatch::beforeSend()
{
    if (opening) {
        tunnelAsked = true;
    } else if (connected && !sending) {
        sending = true;
        if (onSending)
            onSending();
    }
}

void CallWatch::afterReceive(std::size_t got)
{
    if (got > 0 && sending)
        answerStarted = true;
}

ConnectionStage failedStage(const CallWatch& watch, const ExchangeEnd& end)
{
    const TlsWatch& tls = watch.tls;
    const int error = end.error;
    if (watch.connected) {
        if (error == SOAP_OK || isHttpStatus(error) || isFaultAnswer(error))
            return ConnectionStage::Connected;
        // Under TLS 1.3 the server judges the client certificate only after the handshake: it
        // refuses one with an alert and ends the connection, and the alert is often lost in
        // the reset of the connection.
        if ((!tls.alert.empty() && !watch.answerStarted) || end.peerEnded || error == SOAP_SSL_ERROR)
            return ConnectionStage::Tls;
        return ConnectionStage::NoAnswer;
    }
    // A chain that did not verify, a certificate for another host, or, after the handshake, the
    // runtime's own check of the server's certificate.
    if (tls.verifyFailed || (tls.peerSeen && !tls.peerNamesHost) || tls.handshakeDone)
        return ConnectionStage::Certificate;
    if (tls.handshakeStarted || error == SOAP_SSL_ERROR)
        return ConnectionStage::Tls;
    // The proxy's own answer to the CONNECT of the tunnel. Some proxies answer wrong
    // credentials with 401 rather than 407.
    if (end.viaProxy && isHttpStatus(error))
        return error == 407 || error == 401 ? ConnectionStage::ProxyAuthentication : ConnectionStage::Proxy;
    if (end.viaProxy && watch.tunnelAsked)
        return ConnectionStage::Proxy; // it ended the connection without a tunnel
    // No TCP connection to the first hop. The runtime looks the name up as it connects and says
    // so in its fault.
    return end.faultDetail && std::strstr(end.faultDetail, "getaddrinfo") ? ConnectionStage::Resolve
                                                                          : ConnectionStage::Connect;
}

ConnectionTestResult whereTheExchangeFailed(struct soap* soap, const CallWatch& watch,
                                            const ServiceTransport& transport, bool peerEnded)
{
    ExchangeEnd end;
    end.error = soap->error;
    end.viaProxy = transport.useProxy;
    end.peerEnded = peerEnded;
    end.faultDetail = soap->error == SOAP_OK ? nullptr : soap_fault_detail(soap);
    ConnectionTestResult reached;
    reached.stage = failedStage(watch, end);
    reached.atProxy = concernsProxy(reached.stage, transport.useProxy);
    reached.host = reached.atProxy ? transport.proxyHost : std::string(soap->host);
    reached.port = reached.atProxy ? transport.proxyPort : soap->port;
    return reached;
}

int httpStatusOf(int error)
{
    return isHttpStatus(error) ? error : 0;
}

bool requestNotTakenIn(const CallWatch& watch, int error, int status)
{
    return watch.sending
        && ((isFaultAnswer(error) && isHttpStatus(status)) || (!watch.tls.alert.empty() && !watch.answerStarted));
}

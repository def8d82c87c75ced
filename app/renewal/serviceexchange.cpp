#include "app/renewal/serviceexchange.h"

#include "app/renewal/base64.h"
#include "app/renewal/carddata.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewal.h"
#include "app/renewal/renewalui.h"
#include "config/configuration.h"
#include "service/credentials.h"
#include "diag/trace.h"
#include "service/serviceclient.h"
#include "service/tlswatch.h"
#include "service/soapfault.h"

#include "soapH.h"

#include <openssl/crypto.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// base64 of an old certificate, as the requests are encoded.
std::string certificateText(const platform::CertContextPtr& certificate)
{
    const platform::Bytes& der = certificate->encoded();
    std::string text(2 * der.size(), '\0');
    std::size_t written = 0;
    base64Encode(der.data(), der.size(), text.data(), text.size(), &written);
    text.resize(written);
    return text;
}

ns2__PropertyType* property(struct soap* soap, const char* name, const std::string& value)
{
    ns2__PropertyType* item = soap_new_ns2__PropertyType(soap);
    if (item) {
        item->name = name;
        item->__item = value;
    }
    return item;
}

// What the call went through, seen from the runtime's and the TLS library's callbacks on the
// thread that makes it.
struct CallWatch {
    SOAP_SOCKET (*open)(struct soap*, const char*, const char*, int) = nullptr;
    int (*send)(struct soap*, const char*, std::size_t) = nullptr;
    std::size_t (*receive)(struct soap*, char*, std::size_t) = nullptr;
    std::function<void()> onSending; // once, as the request starts going out
    TlsWatch tls;

    bool opening = false;          // the runtime is making the connection
    bool connected = false;        // made: TCP, the proxy's tunnel and TLS
    bool sending = false;          // the request started going out over it
    bool answerStarted = false;    // a byte of the answer came
    bool tunnelAsked = false;      // the proxy was reached and asked for a tunnel
};

CallWatch& watchOf(struct soap* soap)
{
    return *static_cast<CallWatch*>(soap->user);
}

// The runtime makes the whole connection here: TCP, the proxy's CONNECT, the TLS handshake
// and the check of the server's name.
SOAP_SOCKET openHook(struct soap* soap, const char* endpoint, const char* host, int port)
{
    CallWatch& watch = watchOf(soap);
    watch.opening = true;
    const SOAP_SOCKET socket = watch.open(soap, endpoint, host, port);
    watch.opening = false;
    watch.connected = soap_valid_socket(socket) && soap->error == SOAP_OK;
    return socket;
}

int sendHook(struct soap* soap, const char* data, std::size_t length)
{
    CallWatch& watch = watchOf(soap);
    if (watch.opening) {
        watch.tunnelAsked = true;
    } else if (watch.connected && !watch.sending) {
        watch.sending = true;
        watch.onSending();
    }
    return watch.send(soap, data, length);
}

std::size_t receiveHook(struct soap* soap, char* data, std::size_t length)
{
    CallWatch& watch = watchOf(soap);
    const std::size_t got = watch.receive(soap, data, length);
    if (got > 0 && watch.sending)
        watch.answerStarted = true;
    return got;
}

bool isHttpStatus(int error)
{
    return error >= 100 && error < 600;
}

// The runtime looks the name up as it connects and says so in its fault.
bool nameLookupFailed(struct soap* soap)
{
    const char* detail = soap_fault_detail(soap);
    return detail && std::strstr(detail, "getaddrinfo");
}

// How far a failed call got, in the stages of the connection test.
ConnectionTestResult whereTheCallFailed(struct soap* soap, const CallWatch& watch, const ServiceTransport& transport)
{
    const int error = soap->error;
    const bool proxyRefusal = error == 407 || error == 401;
    const bool answered =
        isHttpStatus(error) || error == SOAP_CLI_FAULT || error == SOAP_SVR_FAULT || error == SOAP_FAULT;
    ConnectionTestResult reached;
    bool atProxy = false;
    if (watch.connected && transport.useProxy && !soap->ssl && proxyRefusal) {
        // By plain http the proxy answers in the service's place.
        reached.stage = ConnectionStage::ProxyAuthentication;
        atProxy = true;
    } else if (watch.connected && !watch.tls.alert.empty() && !watch.answerStarted) {
        // Under TLS 1.3 the server judges the client certificate only after the handshake.
        reached.stage = ConnectionStage::Tls;
    } else if (watch.connected) {
        reached.stage = answered ? ConnectionStage::Connected : ConnectionStage::NoAnswer;
    } else if (watch.tls.verifyFailed || watch.tls.handshakeDone) {
        // A chain that did not verify, or, after the handshake, the runtime's check of the name.
        reached.stage = ConnectionStage::Certificate;
    } else if (watch.tls.handshakeStarted) {
        reached.stage = ConnectionStage::Tls;
    } else if (transport.useProxy && isHttpStatus(error)) {
        reached.stage = proxyRefusal ? ConnectionStage::ProxyAuthentication : ConnectionStage::Proxy;
        atProxy = true;
    } else if (transport.useProxy && watch.tunnelAsked) {
        reached.stage = ConnectionStage::Proxy; // it ended the connection without a tunnel
        atProxy = true;
    } else {
        // No TCP connection to the first hop.
        reached.stage = nameLookupFailed(soap) ? ConnectionStage::Resolve : ConnectionStage::Connect;
        atProxy = transport.useProxy;
    }
    reached.atProxy = atProxy;
    reached.host = atProxy ? transport.proxyHost : std::string(soap->host);
    reached.port = atProxy ? transport.proxyPort : soap->port;
    return reached;
}

} // namespace

ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalRequests& run,
                                const CardData& card, const std::string& email, RenewalUi& ui)
{
    ExchangeOutcome outcome;
    const std::string address = serviceAddress(settings);
    traceLog("Using server address: %s", shownAddress(address).c_str());
    if (const std::string refusal = serviceAddressProblem(address); !refusal.empty()) {
        traceLog("Service address refused: not an https address; nothing is sent");
        outcome.failed = true;
        outcome.fault = refusal + "\n";
        return outcome;
    }
    traceLog("Preparing certificate renewal request...");

    CallWatch watch; // outlives the context whose callbacks reach it
    SoapContextPtr soap(soap_new());
    if (!soap) {
        outcome.failed = true;
        outcome.fault = "Error: soap struct not initialized\n";
        return outcome;
    }
    {
        std::string password = readKeyPasswordText();
        const std::size_t length = unscrambleKeyPassword(password.data(), password.size(), keyPasswordBuffer);
        keyPasswordBuffer[length] = 0;
        OPENSSL_cleanse(password.data(), password.size());
    }

    ServiceTransport transport = transportFromSettings(settings);
    transport.keyPasswordBuffer = keyPasswordBuffer;
    if (const std::string problem = checkServiceCredentials(transport.keyFile, transport.caFile, keyPasswordBuffer);
        !problem.empty()) {
        wipeKeyPassword();
        traceLog("Service credentials unusable: %s", problem.c_str());
        outcome.failed = true;
        outcome.fault = problem + "\n";
        outcome.reached.stage = ConnectionStage::Credentials;
        return outcome;
    }

    if (transport.useProxy) {
        traceLog("Using proxy server: %s:%d", transport.proxyHost.c_str(), transport.proxyPort);
        if (!transport.proxyHost.empty())
            traceLog("Using proxy username: %s", transport.proxyUser.c_str());
    }
    const platform::CertContextPtr& cardKey = card.certificates.front().certificate;
    // From the first byte of the request on, the CA may issue while the answer never arrives.
    watch.onSending = [&cardKey] {
        traceLog("Sending the renewal request over the connection made");
        markRenewalCallStarted(cardKey);
    };
    watch.tls.attachToVerify(soap.get());
    // A failed TLS set-up shows in the call's error.
    setupServiceContext(soap.get(), transport);
    watch.tls.attachToContext(soap.get());
    soap->user = &watch;
    watch.open = soap->fopen;
    soap->fopen = openHook;
    watch.send = soap->fsend;
    soap->fsend = sendHook;
    watch.receive = soap->frecv;
    soap->frecv = receiveHook;

    ns2__RenewCertificateRequestType request;
    std::string signatureCertificate, nonRepudiationCertificate;
    if (run.signatureRequestMade) {
        const TokenCertificate& old = card.certificates[std::size_t(run.signaturePosition)];
        signatureCertificate = certificateText(old.certificate);
        traceLog("appending digital signature %s from slot %d", signatureCertificate.c_str(), old.slot);
    }
    if (run.nonRepudiationRequestMade) {
        const TokenCertificate& old = card.certificates[std::size_t(run.nonRepudiationPosition)];
        nonRepudiationCertificate = certificateText(old.certificate);
        traceLog("appending non repudiation %s from slot %d", nonRepudiationCertificate.c_str(), old.slot);
    }
    request.property = {
        property(soap.get(), "req_nrep", run.nonRepudiationRequestMade ? run.nonRepudiationRequestText : std::string()),
        property(soap.get(), "req_dsig", run.signatureRequestMade ? run.signatureRequestText : std::string()),
        property(soap.get(), "email", email),
        property(soap.get(), "cert_dsig", signatureCertificate),
        property(soap.get(), "cert_nrep", nonRepudiationCertificate),
    };

    traceLog("Calling certificate renewal service at %s", shownAddress(address).c_str());
    ns2__RenewCertificateResponseType response;
    ui.showStep(kStepContactingCa);
    ui.runInBackground([&] {
        const TlsWatch::Active watching(watch.tls);
        callService(soap.get(), address, [&] {
            soap_call___ns1__renewCertificate(soap.get(), address.c_str(), nullptr, &request, response);
        });
    });
    wipeKeyPassword();
    OPENSSL_cleanse(transport.proxyPassword.data(), transport.proxyPassword.size());
    traceLog("Certificate renewal service returned");

    if (soap->error != SOAP_OK) {
        formatSoapFault(soap.get(), outcome.fault);
        traceLog("Received SOAP fault: %s", traceValue(outcome.fault).c_str());
        outcome.reached = whereTheCallFailed(soap.get(), watch, transport);
        outcome.reached.detail = outcome.fault;
        // The service answered with a SOAP fault over HTTP: it issued nothing. A fatal TLS alert
        // before any answer: the server's TLS layer refused the connection, and the request never
        // reached the service.
        const bool faultAnswer =
            soap->error == SOAP_CLI_FAULT || soap->error == SOAP_SVR_FAULT || soap->error == SOAP_FAULT;
        if (watch.sending && ((faultAnswer && isHttpStatus(soap->status)) || (!watch.tls.alert.empty() && !watch.answerStarted)))
            clearRenewalCallStarted(cardKey);
        outcome.failed = true;
        return outcome;
    }
    for (const ns2__PropertyType* item : response.property)
        if (item)
            outcome.properties.emplace_back(item->name, item->__item);
    return outcome;
}

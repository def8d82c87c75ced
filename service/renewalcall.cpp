/*
 * Carries one property-list request to the certificate service and turns whatever happens into a
 * RenewalCallOutcome. The address and the credentials are checked first, so either can end the
 * call before a connection is opened. Then the soap context is set up, the request filled and the
 * exchange run through callService, directly or by the caller's `run` hook. The error left in the
 * context decides between a fault with the stage reached and the answer's properties.
 */
#include "service/renewalcall.h"

#include "config/configuration.h"
#include "diag/trace.h"
#include "service/callwatch.h"
#include "service/credentials.h"
#include "service/soapfault.h"

#include "soapH.h"


namespace {

// The item is allocated in the soap context, which frees it when SoapContextPtr goes; callers must
// not delete it.
ns2__PropertyType* property(struct soap* soap, const RequestProperty& from)
{
    ns2__PropertyType* item = soap_new_ns2__PropertyType(soap);
    if (item) {
        item->name = from.name;
        item->__item = from.value;
    }
    return item;
}

} // namespace

RenewalCallOutcome callRenewal(const CConfiguration& settings, const std::vector<RequestProperty>& request,
                               const RenewalCallHooks& hooks)
{
    RenewalCallOutcome outcome;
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
    ServiceTransport transport = transportFromSettings(settings);
    transport.keyPassword = readKeyPasswordText();
    // Of the early exits only this one sets a stage; the two above leave `reached` as constructed.
    if (const std::string problem =
            checkServiceCredentials(transport.keyFile, transport.caFile, transport.keyPassword.c_str());
        !problem.empty()) {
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
    watch.onSending = [&hooks] {
        traceLog("Sending the renewal request over the connection made");
        if (hooks.requestSent)
            hooks.requestSent();
    };
    watch.tls.attachToVerify(soap.get());
    // A failed TLS set-up shows in the call's error.
    setupServiceContext(soap.get(), transport);
    watch.attach(soap.get());
    // Splits the address into the context's host, port and path, so it must come before soap->host
    // is read for the TLS watch.
    soap_set_endpoint(soap.get(), address.c_str());
    watch.tls.host = soap->host;

    ns2__RenewCertificateRequestType call;
    for (const RequestProperty& item : request) {
        if (!item.trace.empty())
            traceLog("%s", item.trace.c_str());
        call.property.push_back(property(soap.get(), item));
    }

    traceLog("Calling certificate renewal service at %s", shownAddress(address).c_str());
    ns2__RenewCertificateResponseType response;
    // Captures this function's locals by reference, so a `run` hook must not return before the
    // exchange has ended, nor keep it for later.
    const auto exchange = [&] {
        const TlsWatch::Active watching(watch.tls);
        callService(soap.get(), address, [&] {
            soap_call___ns1__renewCertificate(soap.get(), address.c_str(), nullptr, &call, response);
        });
    };
    if (hooks.run)
        hooks.run(exchange);
    else
        exchange();
    // Not needed any more: wiped now, not when the answer has been read.
    transport.keyPassword.clear();
    transport.proxyPassword.clear();
    traceLog("Certificate renewal service returned");

    // callService's return value can be ignored: a refused address, a passed deadline or an
    // exception from the call all end up in soap->error.
    if (soap->error != SOAP_OK) {
        formatSoapFault(soap.get(), outcome.fault);
        traceLog("Received SOAP fault: %s", traceValue(outcome.fault).c_str());
        outcome.reached = whereTheExchangeFailed(soap.get(), watch, transport);
        outcome.reached.detail = outcome.fault;
        outcome.notTakenIn = requestNotTakenIn(watch, soap->error, soap->status);
        outcome.failed = true;
        return outcome;
    }
    // Names and values are copied into the outcome because the response and the context end with
    // this function. Order and repeated names are kept; null entries are skipped.
    for (const ns2__PropertyType* item : response.property)
        if (item)
            outcome.properties.emplace_back(item->name, item->__item);
    return outcome;
}

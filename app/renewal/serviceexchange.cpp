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
#include "service/soapfault.h"

#include "soapH.h"

#include <openssl/crypto.h>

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

} // namespace

ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalRequests& run,
                                const CardData& card, const std::string& email, RenewalUi& ui)
{
    ExchangeOutcome outcome;
    const std::string address = serviceAddress(settings);
    traceLog("Using server address: %s", address.c_str());
    if (const std::string refusal = serviceAddressProblem(address); !refusal.empty()) {
        traceLog("Service address refused: not an https address; nothing is sent");
        outcome.failed = true;
        outcome.fault = refusal + "\n";
        return outcome;
    }
    traceLog("Preparing certificate renewal request...");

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
        return outcome;
    }

    if (transport.useProxy) {
        traceLog("Using proxy server: %s:%d", transport.proxyHost.c_str(), transport.proxyPort);
        if (!transport.proxyHost.empty())
            traceLog("Using proxy username: %s", transport.proxyUser.c_str());
    }
    // A failed TLS set-up shows in the call's error.
    setupServiceContext(soap.get(), transport);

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

    // From here on the CA may issue while the answer never arrives.
    markRenewalCallStarted(card.certificates.front().certificate);
    traceLog("Calling certificate renewal service at %s", address.c_str());
    ns2__RenewCertificateResponseType response;
    ui.showStep(kStepContactingCa);
    ui.runInBackground([&] {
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
        // The service answered with a SOAP fault over HTTP: it issued nothing.
        const bool faultAnswer =
            soap->error == SOAP_CLI_FAULT || soap->error == SOAP_SVR_FAULT || soap->error == SOAP_FAULT;
        if (faultAnswer && soap->status >= 100 && soap->status < 600)
            clearRenewalCallStarted(card.certificates.front().certificate);
        outcome.failed = true;
        return outcome;
    }
    for (const ns2__PropertyType* item : response.property)
        if (item)
            outcome.properties.emplace_back(item->name, item->__item);
    return outcome;
}

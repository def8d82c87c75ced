#include "app/renewal/serviceexchange.h"

#include "app/renewal/base64.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewal.h"
#include "app/renewal/renewaltexts.h"
#include "app/renewal/renewalui.h"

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

// An old certificate's property, traced as it goes into the request; empty when that kind is
// not renewed.
RequestProperty oldCertificate(const char* name, const char* kind, const std::optional<RenewalItem>& item)
{
    if (!item)
        return {name, {}, {}};
    const TokenCertificate& old = item->renewed;
    std::string text = certificateText(old.certificate);
    std::string trace = std::string("appending ") + kind + " " + text + " from slot " + std::to_string(old.slot);
    return {name, std::move(text), std::move(trace)};
}

} // namespace

ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalChoice& choice,
                                const platform::CertContextPtr& cardKey, const std::string& email, RenewalUi& ui)
{
    const std::vector<RequestProperty> request = {
        {"req_nrep", choice.nonRepudiation ? choice.nonRepudiation->requestText : std::string(), {}},
        {"req_dsig", choice.signature ? choice.signature->requestText : std::string(), {}},
        {"email", email, {}},
        oldCertificate("cert_dsig", "digital signature", choice.signature),
        oldCertificate("cert_nrep", "non repudiation", choice.nonRepudiation),
    };
    RenewalCallHooks hooks;
    hooks.run = [&ui](const std::function<void()>& call) {
        ui.showStep(kStepContactingCa);
        ui.runInBackground(call);
    };
    // From the first byte of the request on, the CA may issue while the answer never arrives.
    hooks.requestSent = [&cardKey] { markRenewalCallStarted(cardKey); };

    ExchangeOutcome outcome = callRenewal(settings, request, hooks);
    if (outcome.failed && outcome.notTakenIn)
        clearRenewalCallStarted(cardKey);
    return outcome;
}

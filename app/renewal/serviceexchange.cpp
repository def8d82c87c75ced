#include "app/renewal/serviceexchange.h"

#include "app/renewal/base64.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewal.h"
#include "app/renewal/renewaltexts.h"
#include "app/renewal/renewalui.h"

namespace {

// An old certificate's property, traced as it goes into the request; empty when that kind is
// not renewed.
RequestProperty oldCertificate(const char* name, const char* kind, const std::optional<RenewalItem>& item)
{
    if (!item)
        return {name, {}, {}};
    const TokenCertificate& old = item->renewed;
    std::string text = base64Text(old.certificate->encoded().data(), old.certificate->encoded().size());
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

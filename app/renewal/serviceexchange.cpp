#include "app/renewal/serviceexchange.h"

#include "app/renewal/base64.h"
#include "app/renewal/carddata.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewal.h"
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

// An old certificate's property, traced as it goes into the request.
RequestProperty oldCertificate(const char* name, const char* kind, bool made, int position, const CardData& card)
{
    if (!made)
        return {name, {}, {}};
    const TokenCertificate& old = card.certificates[std::size_t(position)];
    std::string text = certificateText(old.certificate);
    std::string trace = std::string("appending ") + kind + " " + text + " from slot " + std::to_string(old.slot);
    return {name, std::move(text), std::move(trace)};
}

} // namespace

ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalRequests& run,
                                const CardData& card, const std::string& email, RenewalUi& ui)
{
    const std::vector<RequestProperty> request = {
        {"req_nrep", run.nonRepudiationRequestMade ? run.nonRepudiationRequestText : std::string(), {}},
        {"req_dsig", run.signatureRequestMade ? run.signatureRequestText : std::string(), {}},
        {"email", email, {}},
        oldCertificate("cert_dsig", "digital signature", run.signatureRequestMade, run.signaturePosition, card),
        oldCertificate("cert_nrep", "non repudiation", run.nonRepudiationRequestMade, run.nonRepudiationPosition, card),
    };
    RenewalCallHooks hooks;
    hooks.run = [&ui](const std::function<void()>& call) {
        ui.showStep(kStepContactingCa);
        ui.runInBackground(call);
    };
    // From the first byte of the request on, the CA may issue while the answer never arrives.
    hooks.requestSent = [&card] { markRenewalCallStarted(card.certificates.front().certificate); };

    ExchangeOutcome outcome = callRenewal(settings, request, hooks);
    if (outcome.failed && outcome.notTakenIn)
        clearRenewalCallStarted(card.certificates.front().certificate);
    return outcome;
}

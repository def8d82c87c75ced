#pragma once

#include "platform/certificate/certificate.h"
#include "service/renewalcall.h"

#include <string>

class CConfiguration;
class RenewalUi;
struct RenewalChoice;

using ExchangeOutcome = RenewalCallOutcome;

// The run's renewCertificate call (callRenewal): the five properties from the chosen
// certificates and their requests, and the e-mail, the call behind `ui`'s progress window. The
// card (known by `cardKey`, its first certificate) is marked as in an interrupted renewal
// (interruptedrenewal.h) only once the request starts going
// out over the made connection, tunnel and TLS included, and the mark is taken away when the
// answer shows that the service did not take the request in.
ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalChoice& choice,
                                const platform::CertContextPtr& cardKey, const std::string& email, RenewalUi& ui);

#pragma once

#include "service/renewalcall.h"

#include <string>

class CConfiguration;
class RenewalUi;
struct RenewalRequests;
struct CardData;

using ExchangeOutcome = RenewalCallOutcome;

// The run's renewCertificate call (callRenewal): the five properties from the run's requests,
// the old certificates and the e-mail, the call behind `ui`'s progress window. The card is
// marked as in an interrupted renewal (interruptedrenewal.h) only once the request starts going
// out over the made connection, tunnel and TLS included, and the mark is taken away when the
// answer shows that the service did not take the request in.
ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalRequests& run,
                                const CardData& card, const std::string& email, RenewalUi& ui);

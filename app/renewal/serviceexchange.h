#pragma once

#include "app/renewal/renewalanswer.h"

#include <string>

class CConfiguration;
class RenewalUi;
struct RenewalRequests;
struct CardData;

// The outcome of one renewCertificate exchange.
struct ExchangeOutcome {
    bool failed = false;       // no usable answer: `fault` says why
    std::string fault;         // the fault description, lines ending in "\n"
    PropertyValues properties; // the answer's properties, in order
};

// One renewCertificate call with the run's requests, the old certificates and the e-mail:
// credentials, TLS, proxy, the five properties, the call (on a thread of its own behind
// `ui`), then the password wiped at once. Every step is traced. Unusable credentials
// fail the exchange before anything is sent.
ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalRequests& run,
                                const CardData& card, const std::string& email, RenewalUi& ui);

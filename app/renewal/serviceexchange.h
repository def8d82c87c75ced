#pragma once

#include "app/renewal/renewalanswer.h"
#include "service/connectiontest.h"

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
    ConnectionTestResult reached; // with `failed`: how far the call got, in the connection test's stages
};

// One renewCertificate call with the run's requests, the old certificates and the e-mail:
// credentials, TLS, proxy, the five properties, the call (on a thread of its own behind
// `ui`), then the password wiped at once. Every step is traced. Unusable credentials
// fail the exchange before anything is sent. The card is marked as in an interrupted renewal
// (interruptedrenewal.h) only once the request starts going out over the made connection,
// tunnel and TLS included, and the mark is taken away when the answer shows that the
// service did not take the request in.
ExchangeOutcome exchangeRenewal(const CConfiguration& settings, const RenewalRequests& run,
                                const CardData& card, const std::string& email, RenewalUi& ui);

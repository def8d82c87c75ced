#pragma once

#include "service/connectiontest.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

class CConfiguration;

// Names and values of properties, in order.
using ServiceProperties = std::vector<std::pair<std::string, std::string>>;

// One property of the renewCertificate request. `trace`, when not empty, is the trace's line
// as the property goes into the request.
struct RequestProperty {
    std::string name;
    std::string value;
    std::string trace;
};

struct RenewalCallHooks {
    // Runs the call (it may hand it to another thread and wait for it).
    std::function<void(const std::function<void()>&)> run;
    // Once, on the thread of the call, as the request starts going out over the connection
    // made (tunnel and TLS included): from then on the CA may issue while the answer never
    // arrives.
    std::function<void()> requestSent;
};

// The outcome of one renewCertificate call.
struct RenewalCallOutcome {
    bool failed = false;          // no usable answer: `fault` says why
    std::string fault;            // the fault description, lines ending in "\n"
    ServiceProperties properties; // the answer's properties, in order
    ConnectionTestResult reached; // with `failed`: how far the call got, in the connection test's stages
    bool notTakenIn = false;      // with `failed`: the request went out, and the answer shows that
                                  // the service did not take it in (requestNotTakenIn)
};

// One renewCertificate call with `request` to the service that `settings` name: the address
// (nothing is sent but to an https one), the client credentials with the key's password from
// the secret store, TLS and the proxy (setupServiceContext), the call within callService, then
// the passwords wiped at once. Unusable credentials fail the call before anything is sent.
// Every step is traced.
RenewalCallOutcome callRenewal(const CConfiguration& settings, const std::vector<RequestProperty>& request,
                               const RenewalCallHooks& hooks);

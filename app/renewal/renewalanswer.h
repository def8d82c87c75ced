#pragma once

#include <string>
#include <utility>
#include <vector>

// The values the renewal takes from the service's answer.
struct RenewalAnswer {
    int status = -1;                         // -1 when the answer holds no "status"
    std::string message = "[no message]";
    std::string dsig;                        // base64 of the new digital-signature certificate
    std::string nrep;                        // base64 of the new non-repudiation certificate
};

using PropertyValues = std::vector<std::pair<std::string, std::string>>;

// Scans the answer's properties in order, logging each; the last occurrence of a name wins,
// other names are only logged.
RenewalAnswer readRenewalAnswer(const PropertyValues& properties);

// A status text as a number: leading white space, an optional sign, then decimal digits up
// to the first other character; no digits give 0. Values beyond 32 bits saturate.
int parseStatus(const std::string& text);

#pragma once

#include "config/configuration.h"

#include <memory>
#include <string>
#include <vector>

// State of one renewal run: the first half (the two signed requests) fills it, the service
// exchange reads it. Positions index the certificate list; -1 is none.
struct RenewalRequests {
    std::unique_ptr<CConfiguration> settings;
    int signaturePosition = -1;
    int nonRepudiationPosition = -1;
    bool signatureRequestMade = false;
    bool nonRepudiationRequestMade = false;
    std::vector<unsigned char> signatureRequestDer;
    std::vector<unsigned char> nonRepudiationRequestDer;
    std::string signatureRequestText;      // base64 of the DER request
    std::string nonRepudiationRequestText;
};

#pragma once

#include "platform/certificate/certificate.h"

#include <cstdint>
#include <string>
#include <vector>

// What start-up read from the card; lives until the process ends and is touched only from
// the user-interface thread.
struct CardData {
    // Certificates as the token layer returned them; position i is also slot index i.
    std::vector<platform::CertContextPtr> certificates;
    // One description per slot with a token, trailing blanks kept.
    std::vector<std::string> slotDescriptions;
    // Card number of slot index 1 at start-up.
    std::int64_t startupCardId = 0;
};

CardData& cardData();

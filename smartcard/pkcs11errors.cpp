#include "smartcard/pkcs11errors.h"

#include "diag/trace.h"

#include <cstdint>
#include <cstdio>

std::string CardStatus::text() const
{
    // Codes are 32-bit on the wire of every module; the decimal form shows the sign bit.
    char text[10000];
    std::snprintf(text, sizeof text, "%s: 0x%04lx (%d)", context.c_str(), static_cast<unsigned long>(rv),
                  static_cast<int>(static_cast<std::uint32_t>(rv)));
    return text;
}

CardStatus cardError(CK_RV code, const char* context)
{
    const char* name = pkcs11ErrorName(code);
    traceLog("PKCS#11 error: %s", name ? name : "vendor-defined or unknown code");
    return {code, context};
}


#include "smartcard/pkcs11errors.h"

#include "diag/trace.h"

#include <cstdint>
#include <cstdio>

void reportPkcs11Error(const char* context, CK_RV code)
{
    // Codes are 32-bit on the wire of every module; the decimal form shows the sign bit.
    char text[10000];
    std::snprintf(text, sizeof text, "%s: 0x%04lx (%d)", context, static_cast<unsigned long>(code),
                  static_cast<int>(static_cast<std::uint32_t>(code)));
    fatalError("%s", text);
}

void checkPkcs11Result(CK_RV code, const char* context)
{
    if (code == CKR_OK)
        return;
    const char* name = pkcs11ErrorName(code);
    traceLog("PKCS#11 error: %s", name ? name : "vendor-defined or unknown code");
    reportPkcs11Error(context, code);
}

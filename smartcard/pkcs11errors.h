#pragma once

#include "platform/pkcs11/errorname.h"

#include <p11-kit/pkcs11.h>

// The fatal report of a failed PKCS#11 (or certificate) call: "<context>: 0x%04x (%d)",
// the code in hexadecimal and as a signed 32-bit number, through fatalError. Never returns.
[[noreturn]] void reportPkcs11Error(const char* context, CK_RV code);

// Does nothing for CKR_OK; otherwise logs the code's name and reports it as above.
void checkPkcs11Result(CK_RV code, const char* context);

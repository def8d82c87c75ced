#pragma once

#include <p11-kit/pkcs11.h>

// The CKR_ name of a PKCS#11 result, or null for a code the standard does not name.
const char* pkcs11ErrorName(CK_RV code);

#pragma once

#include "platform/certificate/certificate.h"
#include "platform/signing/certrequest.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>

namespace platform {

// The outcome of a provider operation: a last-error code and, for a failing card call, its
// PKCS#11 result.
struct ProviderResult {
    std::uint32_t error = ERROR_SUCCESS;
    CK_RV cardResult = CKR_OK;
    bool ok() const { return error == ERROR_SUCCESS; }
};

// The provider kind "card": the smart card's key pairs through the exported C_* functions.
class CardProvider {
public:
    // Opens the card as key container. A non-empty `container` must be the description of
    // a slot with a token, trailing blanks included: all 64 characters of the field, or the
    // first 63 as the slot description list keeps them. NTE_BAD_KEYSET otherwise, or when
    // no slot holds an initialised token.
    static ProviderResult open(const char* container, std::unique_ptr<CardProvider>& provider);

    // Checks that `keySpec` has a key pair on the card whose certificate carries the
    // request's public key; does not log in.
    ProviderResult checkKey(std::uint32_t keySpec, const CertRequestEncoder& request) const;

    // Logs in to the key's slot (asking for the PIN), signs the request info with
    // CKM_SHA1_RSA_PKCS, logs out again and encodes the signed request.
    ProviderResult sign(std::uint32_t keySpec, const CertRequestEncoder& request, Bytes& encoded) const;
};

} // namespace platform

#pragma once

#include "platform/certificate/certificate.h"
#include "platform/signing/certrequest.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <memory>

namespace platform {

// The outcome of a provider operation: a last-error code and, for a failing card call, its
// PKCS#11 result.
struct ProviderResult {
    std::uint32_t error = ERROR_SUCCESS;
    CK_RV cardResult = CKR_OK;
    bool ok() const { return error == ERROR_SUCCESS; }
};

// The functions the provider reaches the card through: the program's forwarders to the one
// loaded module, handed down at start-up by the layer that loads it (a table of the module's
// own would bypass the loader). Until then no card provider opens (NTE_PROV_DLL_NOT_FOUND).
void setCardFunctions(CK_FUNCTION_LIST_PTR functions);

// The provider kind "card": the smart card's key pairs through the functions above.
class CardProvider {
public:
    CardProvider();
    // Logs out of and closes the sessions the signatures were made in.
    ~CardProvider();
    CardProvider(const CardProvider&) = delete;
    CardProvider& operator=(const CardProvider&) = delete;

    // Opens the card as key container. A non-empty `container` must be the description of
    // a slot with a token, trailing blanks included: all 64 characters of the field, or the
    // first 63 as the slot description list keeps them. NTE_BAD_KEYSET otherwise, or when
    // no slot holds an initialised token.
    static ProviderResult open(const char* container, std::unique_ptr<CardProvider>& provider);

    // Checks that `keySpec` has a key pair on the card whose certificate carries the
    // request's public key; does not log in.
    ProviderResult checkKey(std::uint32_t keySpec, const CertRequestEncoder& request) const;

    // Signs the request info with SHA-1 and RSA on the key's token and encodes the signed
    // request. The first signature on a token logs in (asking for the PIN); the login lasts
    // until the provider goes. A key that asks for its PIN for each signature is given it
    // after C_SignInit. SCARD_W_REMOVED_CARD when the card is not in the reader.
    ProviderResult sign(std::uint32_t keySpec, const CertRequestEncoder& request, Bytes& encoded) const;

private:
    struct KeptSession;
    // `keptSession`: the session signed in was kept from an earlier signature.
    ProviderResult signOnce(std::uint32_t keySpec, const CertRequestEncoder& request, Bytes& encoded,
                            bool& keptSession) const;
    ProviderResult loggedInSession(CK_SLOT_ID slot, std::uint32_t keySpec, CK_SESSION_HANDLE& handle) const;
    static void dropSession(const KeptSession& session);

    // By slot ID; a provider is used from one thread.
    mutable std::map<CK_SLOT_ID, KeptSession> sessions_;
};

} // namespace platform

/*
 * Signs certificate requests with a key on a PKCS#11 card and reports Windows error codes beside
 * the card's own. For a signature, findKey picks a certificate, its public key is compared with
 * the request's, loggedInSession supplies a session, and the card's signature goes to the
 * request's encoder. Sessions stay in sessions_, one per slot, so that later signatures can reuse
 * a login; const methods change that map too. The function table is shared state: setCardFunctions
 * must run before CardProvider::open, and the table must stay valid until the last provider is
 * gone.
 */
#include "platform/signing/cardprovider.h"

#include "diag/trace.h"
#include "platform/pkcs11/errorname.h"
#include "platform/signing/cardlogin.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using PublicKeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

ProviderResult success() { return {}; }
ProviderResult failure(std::uint32_t error) { return {error, CKR_OK}; }

// Removal is tested first because sign recognises it by SCARD_W_REMOVED_CARD and may try again.
// Codes without a case of their own become NTE_FAIL, with the card's code kept beside it.
ProviderResult cardFailure(CK_RV rv)
{
    if (isCardGoneResult(rv))
        return {SCARD_W_REMOVED_CARD, rv};
    switch (rv) {
    case CKR_PIN_LOCKED:
        return {SCARD_W_CHV_BLOCKED, rv};
    case CKR_HOST_MEMORY:
        return {ERROR_NOT_ENOUGH_MEMORY, rv};
    default:
        return {NTE_FAIL, rv};
    }
}

// Expects a login that is not ok(), so only Failed reaches the default. Giving up in the prompt
// and on the reader's keypad both come out as ERROR_CANCELLED, without the card's code.
ProviderResult loginFailure(const LoginResult& login)
{
    switch (login.kind) {
    case LoginResult::Cancelled:
        return failure(ERROR_CANCELLED);
    case LoginResult::Locked:
        return {SCARD_W_CHV_BLOCKED, login.rv};
    default:
        return cardFailure(login.rv);
    }
}

// The card's functions, handed down by the layer that owns the module loader.
CK_FUNCTION_LIST_PTR g_cardFunctions = nullptr;

// Null until setCardFunctions has run. CardProvider::open tests for that; the other callers rely
// on its test.
CK_FUNCTION_LIST_PTR cardApi()
{
    return g_cardFunctions;
}

// A read-only session, closed when the object goes.
class CardSession {
public:
    CardSession() = default;
    ~CardSession()
    {
        // An object that was never opened holds the invalid handle and closes nothing.
        if (handle_ != CK_INVALID_HANDLE)
            cardApi()->C_CloseSession(handle_);
    }
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    CK_RV open(CK_SLOT_ID slot)
    {
        // PKCS#11 wants CKF_SERIAL_SESSION in every open; leaving out CKF_RW_SESSION makes the
        // session read-only. A login made through another session of this process on the same
        // token holds here too.
        return cardApi()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    }
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// Slots with an initialised token, in the module's order; initialises the library when
// nobody has yet.
CK_RV tokenSlots(std::vector<CK_SLOT_ID>& slotIds)
{
    CK_FUNCTION_LIST_PTR api = cardApi();
    slotIds.clear();
    CK_ULONG count = 0;
    CK_RV rv = api->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
        rv = api->C_Initialize(nullptr);
        // Another part of the process may initialise the library between the two calls, so that
        // answer counts as success.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            return rv;
        rv = api->C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    std::vector<CK_SLOT_ID> all;
    do {
        if (rv != CKR_OK)
            return rv;
        all.resize(count);
        rv = api->C_GetSlotList(CK_TRUE, all.data(), &count);
    } while (rv == CKR_BUFFER_TOO_SMALL);
    if (rv != CKR_OK)
        return rv;
    // The count now tells how many ids were written. It is smaller than the first answer when a
    // token was pulled in between, and the cut removes the unused zero entries.
    all.resize(count);
    for (CK_SLOT_ID slot : all) {
        CK_TOKEN_INFO info{};
        // A token whose info cannot be read is left out without failing the whole list.
        if (api->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
            slotIds.push_back(slot);
    }
    return CKR_OK;
}

// The first call passes no buffer and only learns the length; the second fills a buffer of that
// size. An attribute without a known length is reported as an invalid type before that special
// value could be taken for a size.
CK_RV readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value)
{
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = cardApi()->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    value.assign(attribute.ulValueLen, 0);
    attribute.pValue = value.data();
    rv = cardApi()->C_GetAttributeValue(session, object, &attribute, 1);
    value.resize(attribute.ulValueLen);
    return rv;
}

// Collects handles in batches of 16 until a batch comes back empty: 35 matches take four calls,
// giving 16, 16, 3 and 0. The pattern holds pointers, so the values behind them must live until
// the call returns.
CK_RV findObjects(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern, std::vector<CK_OBJECT_HANDLE>& found)
{
    found.clear();
    CK_RV rv = cardApi()->C_FindObjectsInit(session, pattern.data(), static_cast<CK_ULONG>(pattern.size()));
    if (rv != CKR_OK)
        return rv;
    for (;;) {
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG count = 0;
        rv = cardApi()->C_FindObjects(session, batch, 16, &count);
        if (rv != CKR_OK || count == 0)
            break;
        found.insert(found.end(), batch, batch + count);
    }
    // A session runs one search at a time. It is ended after an error as well, or the next
    // C_FindObjectsInit on this session would be refused.
    cardApi()->C_FindObjectsFinal(session);
    return rv;
}

// Keeps the pointer, not a copy of the value. The const_cast only suits the C interface: a search
// pattern is read, not written.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length)
{
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// The bits belong to the first byte of the certificate's key usage. Any key spec other than
// AT_KEYEXCHANGE is taken as non-repudiation.
unsigned char keyUsageBit(std::uint32_t keySpec)
{
    return keySpec == AT_KEYEXCHANGE ? 0x80 : 0x40; // digital signature : non-repudiation
}

// A key pair of the card, found through its certificate.
struct CardKey {
    CK_SLOT_ID slot = 0;
    Bytes id;
    CertContextPtr certificate;
};

// Whether a key object with this CKA_ID is in view: the private key, or before a login
// often only its public half.
bool hasKeyObject(CK_SESSION_HANDLE session, const Bytes& id)
{
    // A failed search counts like an empty one, so a card that refuses to list private keys is
    // still asked for the public one.
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> keys;
        if (findObjects(session,
                        {attribute(CKA_CLASS, &keyClass, sizeof keyClass), attribute(CKA_ID, id.data(), id.size())},
                        keys) == CKR_OK
            && !keys.empty())
            return true;
    }
    return false;
}

// The first certificate in slot order with the key spec's key-usage bit that has a key
// with the same CKA_ID beside it. Cards that hide every key object until the login count
// the first certificate with the bit; the login then shows whether its key is there.
// No token in any reader: the card was taken out.
ProviderResult findKey(std::uint32_t keySpec, CardKey& key)
{
    // Used only when no certificate has a visible key: if slot 1 has a match without a key object
    // and slot 2 one with it, slot 2 wins.
    std::optional<CardKey> hidden;
    std::vector<CK_SLOT_ID> slotIds;
    if (const CK_RV rv = tokenSlots(slotIds); rv != CKR_OK)
        return cardFailure(rv);
    if (slotIds.empty())
        return {SCARD_W_REMOVED_CARD, CKR_TOKEN_NOT_PRESENT};
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    for (CK_SLOT_ID slot : slotIds) {
        // Closed at the end of each round. PKCS#11 ends a login with the token's last session, so
        // a session kept in sessions_ is what carries the login past this close.
        CardSession session;
        // An error on one slot ends the whole search, even if an earlier slot gave a hidden
        // candidate.
        if (const CK_RV rv = session.open(slot); rv != CKR_OK)
            return cardFailure(rv);
        std::vector<CK_OBJECT_HANDLE> certificates;
        if (const CK_RV rv = findObjects(session.handle(),
                                         {attribute(CKA_CLASS, &certificateClass, sizeof certificateClass),
                                          attribute(CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType)},
                                         certificates);
            rv != CKR_OK)
            return cardFailure(rv);
        for (CK_OBJECT_HANDLE object : certificates) {
            Bytes value, id;
            // One unreadable certificate is passed over; another may still serve.
            if (readAttribute(session.handle(), object, CKA_VALUE, value) != CKR_OK
                || readAttribute(session.handle(), object, CKA_ID, id) != CKR_OK)
                continue;
            CertContextPtr certificate = createCertificateContext(value.data(), value.size());
            bool present = false;
            // keyUsageByte fills present, so the call has to come before the test of it. A
            // certificate that leaves it false does not count, whatever the byte holds.
            if (!certificate || !(certificate->keyUsageByte(&present) & keyUsageBit(keySpec)) || !present)
                continue;
            if (!hasKeyObject(session.handle(), id)) {
                if (!hidden)
                    hidden = CardKey{slot, std::move(id), std::move(certificate)};
                continue;
            }
            key = {slot, std::move(id), std::move(certificate)};
            return success();
        }
    }
    if (!hidden)
        return failure(NTE_NO_KEY);
    key = std::move(*hidden);
    return success();
}

// d2i_PUBKEY moves the pointer it is given, hence the local p. EVP_PKEY_eq has negative results
// for keys it cannot compare, so only 1 means equal; bytes that do not parse give false.
bool sameKey(const Bytes& publicKeyInfo, EVP_PKEY* requestKey)
{
    const unsigned char* p = publicKeyInfo.data();
    PublicKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    return key && EVP_PKEY_eq(key.get(), requestKey) == 1;
}

bool sameNumber(const Bytes& bigEndian, EVP_PKEY* key, const char* parameter)
{
    // Starting from null makes OpenSSL allocate the number, which expected then owns and frees.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, parameter, &raw))
        return false;
    BignumPtr expected(raw);
    // Comparing numbers instead of bytes makes leading zeros harmless: 00 01 00 01 and 01 00 01
    // are both 65537.
    BignumPtr actual(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    return actual && BN_cmp(actual.get(), expected.get()) == 0;
}

// The key asks for its PIN before every signature (CKA_ALWAYS_AUTHENTICATE).
bool alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    // A card that lacks the attribute, or gives it another length, counts as not asking.
    Bytes value;
    return readAttribute(session, key, CKA_ALWAYS_AUTHENTICATE, value) == CKR_OK && value.size() == sizeof(CK_BBOOL)
        && value[0] == CK_TRUE;
}

// SHA-1 with RSA: hashed by the card where it can, else the DigestInfo is built here and
// the card pads and signs it (CKM_RSA_PKCS); the signature is the same.
struct SigningMechanism {
    CK_MECHANISM_TYPE type = CKM_SHA1_RSA_PKCS;
    bool hashedHere() const { return type == CKM_RSA_PKCS; }
};

// Picks CKM_RSA_PKCS only when it is listed and CKM_SHA1_RSA_PKCS is not. A list that names
// neither gives CKM_SHA1_RSA_PKCS, just as an empty one does.
SigningMechanism signingMechanism(CK_SLOT_ID slot)
{
    CK_ULONG count = 0;
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    if (cardApi()->C_GetMechanismList(slot, nullptr, &count) == CKR_OK) {
        mechanisms.resize(count);
        if (cardApi()->C_GetMechanismList(slot, mechanisms.data(), &count) != CKR_OK)
            mechanisms.clear();
        // Cuts the list to what the second call wrote. After a failed call the list is already
        // empty, and the minimum keeps a leftover count from growing it again.
        mechanisms.resize(std::min<std::size_t>(count, mechanisms.size()));
    }
    const auto has = [&](CK_MECHANISM_TYPE type) {
        return std::find(mechanisms.begin(), mechanisms.end(), type) != mechanisms.end();
    };
    // A module that does not list its mechanisms is asked for the one it most likely has.
    if (mechanisms.empty() || has(CKM_SHA1_RSA_PKCS) || !has(CKM_RSA_PKCS))
        return {CKM_SHA1_RSA_PKCS};
    traceLog("The card signs with CKM_RSA_PKCS only: the SHA-1 DigestInfo is made here");
    return {CKM_RSA_PKCS};
}

// DER DigestInfo of the SHA-1 hash of `data` (RFC 8017, 9.2).
Bytes sha1DigestInfo(const Bytes& data)
{
    static const unsigned char prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                           0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    Bytes info(prefix, prefix + sizeof prefix);
    // Makes room before SHA1 writes the hash straight behind the prefix: 15 + 20 = 35 bytes.
    info.resize(sizeof prefix + SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), info.data() + sizeof prefix);
    return info;
}

PinRequest pinRequestFor(std::uint32_t keySpec)
{
    PinRequest request;
    // Must pair key specs and keys as keyUsageBit does, or the prompt would name another key than
    // the one findKey looks for.
    request.key = keySpec == AT_KEYEXCHANGE ? PinKey::DigitalSignature : PinKey::NonRepudiation;
    return request;
}

} // namespace

// A session of a token the provider signed with, logged in for as long as the provider is
// open: the renewal writes the new certificates under that login, so the holder types each
// token's PIN once.
struct CardProvider::KeptSession {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // False when the token was already logged in through another session; that login is not this
    // provider's to end.
    bool loggedInHere = false;
};

CardProvider::CardProvider() = default;

CardProvider::~CardProvider()
{
    for (const auto& [slot, session] : sessions_)
        dropSession(session);
}

// C_Logout needs an open session, so it comes before the close. It ends the login for all sessions
// the process has on the token, which is why it is limited to a login made here. Results are
// ignored, as the card may be gone already.
void CardProvider::dropSession(const KeptSession& session)
{
    if (session.loggedInHere)
        cardApi()->C_Logout(session.handle);
    cardApi()->C_CloseSession(session.handle);
}

void setCardFunctions(CK_FUNCTION_LIST_PTR functions)
{
    g_cardFunctions = functions;
}

ProviderResult CardProvider::open(const char* container, std::unique_ptr<CardProvider>& provider)
{
    if (!cardApi())
        return failure(NTE_PROV_DLL_NOT_FOUND);
    std::vector<CK_SLOT_ID> slotIds;
    if (const CK_RV rv = tokenSlots(slotIds); rv != CKR_OK)
        return cardFailure(rv);
    if (slotIds.empty())
        return failure(NTE_BAD_KEYSET);
    // Without a container name, any initialised token is enough to open the provider.
    if (container && *container) {
        const std::string name = container;
        bool found = false;
        for (CK_SLOT_ID slot : slotIds) {
            CK_SLOT_INFO info{};
            if (const CK_RV rv = cardApi()->C_GetSlotInfo(slot, &info); rv != CKR_OK)
                return cardFailure(rv);
            const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                          sizeof info.slotDescription);
            // The field is 64 bytes long, padded with blanks and not cut here, so a name matches
            // only as all 64 characters or as the first 63.
            if (name == description || name == description.substr(0, description.size() - 1))
                found = true;
        }
        if (!found)
            return failure(NTE_BAD_KEYSET);
    }
    // The matching slot is not stored: findKey goes through all token slots, whichever reader was
    // named.
    provider = std::make_unique<CardProvider>();
    return success();
}

// Compares the request with the certificate's public key and needs no login, so no PIN is asked
// for. Success does not prove that the private key is there: findKey also accepts a certificate
// whose key is hidden.
ProviderResult CardProvider::checkKey(std::uint32_t keySpec, const CertRequestEncoder& request) const
{
    CardKey key;
    if (ProviderResult result = findKey(keySpec, key); !result.ok())
        return result;
    if (!sameKey(key.certificate->publicKeyInfoBlob(), request.publicKey()))
        return failure(NTE_BAD_PUBLIC_KEY);
    return success();
}

ProviderResult CardProvider::loggedInSession(CK_SLOT_ID slot, std::uint32_t keySpec, CK_SESSION_HANDLE& handle) const
{
    // A session kept from before the card was pulled answers for a card that is gone.
    if (const auto kept = sessions_.find(slot); kept != sessions_.end()) {
        CK_SESSION_INFO info{};
        if (const CK_RV rv = cardApi()->C_GetSessionInfo(kept->second.handle, &info); rv == CKR_OK) {
            handle = kept->second.handle;
            return success();
        } else {
            traceLog("A kept session of slot %lu answers %s; opened again", slot, pkcs11ErrorName(rv));
            // Must come before the erase, which destroys the entry that is passed here.
            dropSession(kept->second);
            sessions_.erase(kept);
        }
    }
    KeptSession session;
    if (const CK_RV rv = cardApi()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session.handle);
        rv != CKR_OK)
        return cardFailure(rv);
    const LoginResult login = logInWithPin(cardApi(), slot, session.handle, pinRequestFor(keySpec));
    if (!login.ok()) {
        // The session is not in sessions_ yet, so nothing else would close it.
        cardApi()->C_CloseSession(session.handle);
        return loginFailure(login);
    }
    session.loggedInHere = login.kind == LoginResult::LoggedIn;
    // Stored only after a successful login, so a failed or cancelled one leaves no entry behind
    // and the next signature asks again.
    sessions_[slot] = session;
    handle = session.handle;
    return success();
}

ProviderResult CardProvider::sign(std::uint32_t keySpec, const CertRequestEncoder& request, Bytes& encoded) const
{
    // Stays false when findKey fails, since signOnce sets it later; a removed card found at that
    // point is reported without a second attempt.
    bool keptSession = false;
    ProviderResult result = signOnce(keySpec, request, encoded, keptSession);
    // A card pulled and put back since the last signature: its sessions are gone, not the card.
    if (result.error == SCARD_W_REMOVED_CARD && keptSession) {
        traceLog("The card answers for a session of before; signing in a new one");
        // Sessions of other slots are dropped as well, so signing with those tokens may ask for
        // their PIN again.
        for (const auto& [slot, session] : sessions_)
            dropSession(session);
        sessions_.clear();
        // This is the only second attempt. If the card is reported as removed again, that result
        // goes to the caller.
        result = signOnce(keySpec, request, encoded, keptSession);
    }
    return result;
}

ProviderResult CardProvider::signOnce(std::uint32_t keySpec, const CertRequestEncoder& request, Bytes& encoded,
                                      bool& keptSession) const
{
    CardKey key;
    if (ProviderResult result = findKey(keySpec, key); !result.ok())
        return result;
    if (!sameKey(key.certificate->publicKeyInfoBlob(), request.publicKey()))
        return failure(NTE_BAD_PUBLIC_KEY);

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Has to be read before loggedInSession, which adds the slot to the map; afterwards a new
    // session would look like a kept one.
    keptSession = sessions_.count(key.slot) != 0;
    if (ProviderResult result = loggedInSession(key.slot, keySpec, session); !result.ok())
        return result;

    // The key is looked up again under the login, because findKey may have seen only its public
    // half or no key object at all. This is where a hidden candidate without a private key ends,
    // with NTE_NO_KEY.
    const CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys;
    if (const CK_RV rv = findObjects(session,
                                     {attribute(CKA_CLASS, &privateKeyClass, sizeof privateKeyClass),
                                      attribute(CKA_ID, key.id.data(), key.id.size())},
                                     keys);
        rv != CKR_OK)
        return cardFailure(rv);
    if (keys.empty())
        return failure(NTE_NO_KEY);

    // A card that shows the key's modulus and exponent must show the request's.
    Bytes modulus, exponent;
    // The request is refused only when both numbers can be read and one differs. If the card
    // withholds either, the comparison with the certificate above has to do.
    if (readAttribute(session, keys.front(), CKA_MODULUS, modulus) == CKR_OK
        && readAttribute(session, keys.front(), CKA_PUBLIC_EXPONENT, exponent) == CKR_OK
        && !(sameNumber(modulus, request.publicKey(), OSSL_PKEY_PARAM_RSA_N)
             && sameNumber(exponent, request.publicKey(), OSSL_PKEY_PARAM_RSA_E)))
        return failure(NTE_BAD_PUBLIC_KEY);

    const SigningMechanism chosen = signingMechanism(key.slot);
    CK_MECHANISM mechanism{chosen.type, nullptr, 0};
    if (const CK_RV rv = cardApi()->C_SignInit(session, &mechanism, keys.front()); rv != CKR_OK)
        return cardFailure(rv);
    // PKCS#11 ties a context-specific login to the operation under way, so it belongs between
    // C_SignInit and C_Sign. The earlier user login does not replace it.
    if (alwaysAuthenticate(session, keys.front())) {
        traceLog("The key asks for its PIN before each signature");
        PinRequest pin = pinRequestFor(keySpec);
        pin.everySignature = true;
        if (const LoginResult login = logInWithPin(cardApi(), key.slot, session, pin, CKU_CONTEXT_SPECIFIC);
            !login.ok()) {
            // Ends the operation the card started.
            CK_ULONG none = 0;
            cardApi()->C_Sign(session, nullptr, 0, nullptr, &none);
            return loginFailure(login);
        }
    }
    // The mechanism decides the input: the finished DigestInfo when the card only pads and signs,
    // the full data when it also hashes.
    const Bytes data = chosen.hashedHere() ? sha1DigestInfo(request.toBeSigned()) : request.toBeSigned();
    Bytes signature(request.signatureLength());
    // Goes in as the room available and comes back as the number of bytes written.
    CK_ULONG signatureLength = static_cast<CK_ULONG>(signature.size());
    if (const CK_RV rv = cardApi()->C_Sign(session, const_cast<unsigned char*>(data.data()),
                                           static_cast<CK_ULONG>(data.size()), signature.data(), &signatureLength);
        rv != CKR_OK)
        return cardFailure(rv);
    // A longer signature already fails in C_Sign for lack of room, so this catches a shorter one.
    if (signatureLength != signature.size())
        return failure(NTE_BAD_SIGNATURE);
    // A completed signature returns here too: the result's error is whatever the encoder returns.
    return failure(request.encode(signature, encoded));
}

} // namespace platform

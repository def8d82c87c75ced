/*
 * Signs certificate requests with an RSA key held on a smart card, reached through the PKCS#11 C_
 * functions, and reports results as Windows-style error codes paired with the module's own code.
 * Opening a provider checks for a usable token; checking or signing then searches the slots afresh
 * for a certificate fit for the key spec and compares its public key with the request's. Signing
 * goes on to open a session, log the user in through the PIN prompt, find the private key by the
 * certificate's CKA_ID and have the module sign. Handles are not kept between calls, but the login
 * state belongs to the whole process.
 */
#include "platform/signing/cardprovider.h"

#include "platform/signing/pinprompt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using PublicKeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

ProviderResult success() { return {}; }
ProviderResult failure(std::uint32_t error) { return {error, CKR_OK}; }

// Keeps the module's code beside the translated one: CKR_DEVICE_REMOVED becomes
// {SCARD_W_REMOVED_CARD, CKR_DEVICE_REMOVED}, while a code without a case of its own, such as
// CKR_GENERAL_ERROR, becomes NTE_FAIL.
ProviderResult cardFailure(CK_RV rv)
{
    switch (rv) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_RECOGNIZED:
        return {SCARD_W_REMOVED_CARD, rv};
    case CKR_PIN_LOCKED:
        return {SCARD_W_CHV_BLOCKED, rv};
    case CKR_HOST_MEMORY:
        return {ERROR_NOT_ENOUGH_MEMORY, rv};
    default:
        return {NTE_FAIL, rv};
    }
}

// A read-only session, closed when the object goes.
class CardSession {
public:
    CardSession() = default;
    ~CardSession()
    {
        if (handle_ != CK_INVALID_HANDLE)
            C_CloseSession(handle_);
    }
    // A copy would close the same handle a second time.
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    // Call it once per object: a second call would overwrite handle_ and leave the first session
    // open. PKCS#11 demands CKF_SERIAL_SESSION, and leaving out CKF_RW_SESSION makes the session
    // read-only.
    CK_RV open(CK_SLOT_ID slot) { return C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_); }
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// Logs the user out again when this object logged them in.
class CardLogin {
public:
    explicit CardLogin(CK_SESSION_HANDLE session) : session_(session) {}
    ~CardLogin()
    {
        // PKCS#11 shares the login among all of the process's sessions with a token, so logging
        // out of a login made elsewhere would end it for its owner too.
        if (ours_)
            C_Logout(session_);
    }
    CardLogin(const CardLogin&) = delete;
    CardLogin& operator=(const CardLogin&) = delete;
    void loggedIn() { ours_ = true; }

private:
    CK_SESSION_HANDLE session_;
    bool ours_ = false;
};

// Slots with an initialised token, in the module's order; initialises the library when
// nobody has yet.
CK_RV tokenSlots(std::vector<CK_SLOT_ID>& slotIds)
{
    slotIds.clear();
    CK_ULONG count = 0;
    CK_RV rv = C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
        rv = C_Initialize(nullptr);
        // Another thread may have initialised the library since the first call, which serves just
        // as well.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            return rv;
        rv = C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    std::vector<CK_SLOT_ID> all;
    do {
        if (rv != CKR_OK)
            return rv;
        all.resize(count);
        rv = C_GetSlotList(CK_TRUE, all.data(), &count);
    } while (rv == CKR_BUFFER_TOO_SMALL);
    if (rv != CKR_OK)
        return rv;
    all.resize(count);
    for (CK_SLOT_ID slot : all) {
        CK_TOKEN_INFO info{};
        // A token whose info cannot be read is left out without failing the whole list.
        if (C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
            slotIds.push_back(slot);
    }
    return CKR_OK;
}

// Asks twice: with a null pValue the module reports just the length, then the second call fills a
// buffer of that size.
CK_RV readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value)
{
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    value.assign(attribute.ulValueLen, 0);
    attribute.pValue = value.data();
    rv = C_GetAttributeValue(session, object, &attribute, 1);
    value.resize(attribute.ulValueLen);
    return rv;
}

// Replaces `found` with the handles of the objects that match all attributes of `pattern`. No
// match is CKR_OK with an empty list, so callers must test both.
CK_RV findObjects(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern, std::vector<CK_OBJECT_HANDLE>& found)
{
    found.clear();
    CK_RV rv = C_FindObjectsInit(session, pattern.data(), static_cast<CK_ULONG>(pattern.size()));
    if (rv != CKR_OK)
        return rv;
    for (;;) {
        // Twenty matches arrive as 16, then 4, and a third call returning 0 ends the loop.
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG count = 0;
        rv = C_FindObjects(session, batch, 16, &count);
        if (rv != CKR_OK || count == 0)
            break;
        found.insert(found.end(), batch, batch + count);
    }
    // Runs after a failed C_FindObjects too: a session holds one search at a time, and one left
    // active would make the next C_FindObjectsInit on it fail.
    C_FindObjectsFinal(session);
    return rv;
}

// Stores the pointer, not a copy, so the value must outlive the search. The cast is needed because
// CK_ATTRIBUTE has a non-const pValue; search patterns are just read.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length)
{
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

unsigned char keyUsageBit(std::uint32_t keySpec)
{
    return keySpec == AT_KEYEXCHANGE ? 0x80 : 0x40; // digital signature : non-repudiation
}

// A key pair of the card, found through its certificate.
struct CardKey {
    CK_SLOT_ID slot = 0;
    // The CKA_ID that ties certificate and private key together. It is kept instead of an object
    // handle because findKey's session is closed by the time sign looks for the key.
    Bytes id;
    CertContextPtr certificate;
};

// Whether a key object with this CKA_ID is in view: the private key, or before a login
// often only its public half.
bool hasKeyObject(CK_SESSION_HANDLE session, const Bytes& id)
{
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> keys;
        // A search that fails counts as no key of that class, and the other class is still tried.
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
ProviderResult findKey(std::uint32_t keySpec, CardKey& key)
{
    // Fallback for a certificate without a visible key. A later certificate with a visible key
    // wins over it, even from another slot.
    std::optional<CardKey> hidden;
    std::vector<CK_SLOT_ID> slotIds;
    if (const CK_RV rv = tokenSlots(slotIds); rv != CKR_OK)
        return cardFailure(rv);
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    for (CK_SLOT_ID slot : slotIds) {
        CardSession session;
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
            if (readAttribute(session.handle(), object, CKA_VALUE, value) != CKR_OK
                || readAttribute(session.handle(), object, CKA_ID, id) != CKR_OK)
                continue;
            CertContextPtr certificate = createCertificateContext(value.data(), value.size());
            bool present = false;
            // A certificate without the key usage extension is passed over. A usage byte of 0xC0
            // suits both key specs, 0x80 just AT_KEYEXCHANGE (0x80 & 0x40 is 0).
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

bool sameKey(const Bytes& publicKeyInfo, EVP_PKEY* requestKey)
{
    // d2i_PUBKEY advances the pointer it is given, hence the local copy.
    const unsigned char* p = publicKeyInfo.data();
    PublicKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    // EVP_PKEY_eq can return negative values for keys it cannot compare, so anything but 1 counts
    // as different. Bytes that do not decode give false as well.
    return key && EVP_PKEY_eq(key.get(), requestKey) == 1;
}

// Compares values, not bytes, so leading zeros do not matter: 00 01 00 01 and 01 00 01 are both
// 65537.
bool sameNumber(const Bytes& bigEndian, EVP_PKEY* key, const char* parameter)
{
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, parameter, &raw))
        return false;
    // With a null `raw`, OpenSSL allocated the number, and it is ours to free.
    BignumPtr expected(raw);
    BignumPtr actual(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    return actual && BN_cmp(actual.get(), expected.get()) == 0;
}

std::string tokenLabel(const CK_TOKEN_INFO& info)
{
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // The label is padded with blanks and has no terminating zero. If it is all blanks, npos + 1
    // wraps to 0 and the whole string is erased.
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

// Both special values of PKCS#11 become 0, meaning that the token states no limit.
std::size_t pinLimit(CK_ULONG value)
{
    return value == CK_UNAVAILABLE_INFORMATION || value == CK_EFFECTIVELY_INFINITE ? 0 : static_cast<std::size_t>(value);
}

// Logs the user in on `session`, asking until the PIN is right, the user gives up or the
// PIN is locked.
ProviderResult logIn(CK_SLOT_ID slot, CK_SESSION_HANDLE session, PinKey pinKey, CardLogin& login)
{
    CK_SESSION_INFO sessionInfo{};
    if (const CK_RV rv = C_GetSessionInfo(session, &sessionInfo); rv != CKR_OK)
        return cardFailure(rv);
    // `login` is not marked here, so its destructor leaves that login standing.
    if (sessionInfo.state == CKS_RO_USER_FUNCTIONS || sessionInfo.state == CKS_RW_USER_FUNCTIONS)
        return success(); // someone else in the process logged in already

    for (bool retry = false;; retry = true) {
        // Read again on each turn, because a wrong PIN can change the token's flags for low count,
        // final try and locked.
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = C_GetTokenInfo(slot, &info); rv != CKR_OK)
            return cardFailure(rv);
        PinRequest request;
        request.key = pinKey;
        request.tokenLabel = tokenLabel(info);
        // The final try is tested first, so it wins when the token sets both flags.
        request.tries = (info.flags & CKF_USER_PIN_FINAL_TRY) ? PinTries::FinalTry
                        : (info.flags & CKF_USER_PIN_COUNT_LOW) ? PinTries::CountLow
                                                                : PinTries::Normal;
        request.retry = retry;
        request.protectedPath = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        request.minLength = pinLimit(info.ulMinPinLen);
        request.maxLength = pinLimit(info.ulMaxPinLen);
        if (info.flags & CKF_USER_PIN_LOCKED) {
            pinPrompt().showLocked(request);
            return {SCARD_W_CHV_BLOCKED, CKR_PIN_LOCKED};
        }

        CK_RV rv;
        {
            // The block ends the buffer's life before the switch, so the PIN is not held while a
            // further prompt or the locked message is shown.
            SecretBuffer pin;
            if (!pinPrompt().askPin(request, pin))
                return failure(ERROR_CANCELLED);
            // With a protected authentication path the PIN is entered on the reader, and a null
            // PIN tells the module so.
            rv = request.protectedPath
                     ? C_Login(session, CKU_USER, nullptr, 0)
                     : C_Login(session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin.data()),
                               static_cast<CK_ULONG>(pin.size()));
        }
        switch (rv) {
        case CKR_OK:
            login.loggedIn();
            return success();
        case CKR_USER_ALREADY_LOGGED_IN:
            return success();
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LEN_RANGE:
            // Continues the for loop, not the switch, so the next prompt has `retry` set.
            continue;
        case CKR_PIN_LOCKED:
            // The request was built before this attempt and may still say FinalTry, although no
            // try is left.
            request.tries = PinTries::Normal;
            pinPrompt().showLocked(request);
            return {SCARD_W_CHV_BLOCKED, rv};
        case CKR_FUNCTION_CANCELED:
            return failure(ERROR_CANCELLED); // cancelled on the reader's keypad
        default:
            return cardFailure(rv);
        }
    }
}

} // namespace

// A null or empty `container` accepts any initialised token. `provider` is assigned on success
// alone.
ProviderResult CardProvider::open(const char* container, std::unique_ptr<CardProvider>& provider)
{
    std::vector<CK_SLOT_ID> slotIds;
    if (const CK_RV rv = tokenSlots(slotIds); rv != CKR_OK)
        return cardFailure(rv);
    if (slotIds.empty())
        return failure(NTE_BAD_KEYSET);
    if (container && *container) {
        const std::string name = container;
        bool found = false;
        for (CK_SLOT_ID slot : slotIds) {
            CK_SLOT_INFO info{};
            if (const CK_RV rv = C_GetSlotInfo(slot, &info); rv != CKR_OK)
                return cardFailure(rv);
            const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                          sizeof info.slotDescription);
            // The description is a fixed-size field padded with blanks, and the name must include
            // that padding: it matches at the full 64 characters or at the first 63.
            if (name == description || name == description.substr(0, description.size() - 1))
                found = true;
        }
        if (!found)
            return failure(NTE_BAD_KEYSET);
    }
    provider = std::make_unique<CardProvider>();
    return success();
}

// Needs no login and so asks for no PIN: the request's key is compared with the public key in the
// certificate.
ProviderResult CardProvider::checkKey(std::uint32_t keySpec, const CertRequestEncoder& request) const
{
    CardKey key;
    if (ProviderResult result = findKey(keySpec, key); !result.ok())
        return result;
    if (!sameKey(key.certificate->publicKeyInfoBlob(), request.publicKey()))
        return failure(NTE_BAD_PUBLIC_KEY);
    return success();
}

ProviderResult CardProvider::sign(std::uint32_t keySpec, const CertRequestEncoder& request, Bytes& encoded) const
{
    CardKey key;
    if (ProviderResult result = findKey(keySpec, key); !result.ok())
        return result;
    if (!sameKey(key.certificate->publicKeyInfoBlob(), request.publicKey()))
        return failure(NTE_BAD_PUBLIC_KEY);

    CardSession session;
    if (const CK_RV rv = session.open(key.slot); rv != CKR_OK)
        return cardFailure(rv);
    // Declared after `session` so that it is destroyed first: the logout needs the session still
    // open.
    CardLogin login(session.handle());
    const PinKey pinKey = keySpec == AT_KEYEXCHANGE ? PinKey::DigitalSignature : PinKey::NonRepudiation;
    if (ProviderResult result = logIn(key.slot, session.handle(), pinKey, login); !result.ok())
        return result;

    const CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys;
    if (const CK_RV rv = findObjects(session.handle(),
                                     {attribute(CKA_CLASS, &privateKeyClass, sizeof privateKeyClass),
                                      attribute(CKA_ID, key.id.data(), key.id.size())},
                                     keys);
        rv != CKR_OK)
        return cardFailure(rv);
    // Reached when findKey settled for a certificate whose key was hidden, and the login shows
    // that there is none.
    if (keys.empty())
        return failure(NTE_NO_KEY);

    // A card that shows the key's modulus and exponent must show the request's.
    Bytes modulus, exponent;
    // If either attribute cannot be read, the comparison is skipped and the earlier match with the
    // certificate stands.
    if (readAttribute(session.handle(), keys.front(), CKA_MODULUS, modulus) == CKR_OK
        && readAttribute(session.handle(), keys.front(), CKA_PUBLIC_EXPONENT, exponent) == CKR_OK
        && !(sameNumber(modulus, request.publicKey(), OSSL_PKEY_PARAM_RSA_N)
             && sameNumber(exponent, request.publicKey(), OSSL_PKEY_PARAM_RSA_E)))
        return failure(NTE_BAD_PUBLIC_KEY);

    // This mechanism does the SHA-1 hashing itself, so C_Sign gets the unhashed bytes to be
    // signed.
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    if (const CK_RV rv = C_SignInit(session.handle(), &mechanism, keys.front()); rv != CKR_OK)
        return cardFailure(rv);
    Bytes data = request.toBeSigned();
    Bytes signature(request.signatureLength());
    // Goes in as the buffer's size and comes back as the signature's real length, which must equal
    // what the request expects.
    CK_ULONG signatureLength = static_cast<CK_ULONG>(signature.size());
    if (const CK_RV rv = C_Sign(session.handle(), data.data(), static_cast<CK_ULONG>(data.size()), signature.data(),
                                &signatureLength);
        rv != CKR_OK)
        return cardFailure(rv);
    if (signatureLength != signature.size())
        return failure(NTE_BAD_SIGNATURE);
    // The encoder's own code becomes the result's error, with CKR_OK beside it because the card
    // has done its part.
    return failure(request.encode(signature, encoded));
}

} // namespace platform

#include "smartcard/pkcs11token.h"

#include "diag/trace.h"
#include "smartcard/pkcs11loader.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <sstream>

namespace {

// More than any certificate or key identifier on a card holds.
constexpr CK_ULONG kMaxAttributeLength = 1 << 20;
// Caps the slot buffers of presentTokens and getSlotList, so that an absurd count from the module
// does not decide how much is allocated.
constexpr CK_ULONG kMaxSlots = 4096;

// Blank-padded fields end at their first run of three blanks, or at their end.
std::string paddedFieldText(const unsigned char* field, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(field);
    // The fields need not end in a null byte, so the search for one is bounded by the field size.
    std::size_t length = strnlen(text, size);
    for (std::size_t i = 0; i + 2 < size; ++i) {
        if (text[i] == ' ' && text[i + 1] == ' ' && text[i + 2] == ' ') {
            // A null byte may come before the blanks; the earlier of the two ends wins.
            length = std::min(length, i);
            break;
        }
    }
    return std::string(text, length);
}

std::string hex(const void* data, CK_ULONG length)
{
    return bytesToHex(static_cast<const unsigned char*>(data), static_cast<unsigned int>(length));
}

// Gives the number that the "0x%lx" formats of the trace expect.
unsigned long pointerValue(const void* pointer)
{
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer));
}

} // namespace

// Closes the session when the operation that opened it ends.
class CPkcs11Token::Session {
public:
    // Takes over a handle that is already open. The token is held by reference and must outlive
    // the session.
    Session(CPkcs11Token& token, CK_SESSION_HANDLE handle) : token_(token), handle_(handle) {}
    ~Session() { token_.closeSession(handle_); }
    // A copy would close the same handle a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    CPkcs11Token& token_;
    CK_SESSION_HANDLE handle_;
};

CPkcs11Token::CPkcs11Token() = default;
CPkcs11Token::~CPkcs11Token() = default;

CK_FUNCTION_LIST_PTR CPkcs11Token::api()
{
    if (!boundModule_)
        return pkcs11Forwarders();
    // A bound module that gives no function list is reached through the forwarders.
    if (!functionList_ && !setFunctionList().ok())
        return pkcs11Forwarders();
    return functionList_;
}

// Turns a slot index into the module's slot ID. With slotIds_ holding {1, 4}, index 1 gives ID 4,
// while index 2 or -1 gives false and leaves *id alone.
bool CPkcs11Token::slotId(int slot, CK_SLOT_ID* id) const
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= slotIds_.size())
        return false;
    *id = slotIds_[static_cast<std::size_t>(slot)];
    return true;
}

void CPkcs11Token::reset()
{
    boundEntry_ = nullptr;
}

CardStatus CPkcs11Token::bindModule(void* module)
{
    boundModule_ = module;
    boundEntry_ = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    traceLog("C_GetFunctionList address: 0x%lx", pointerValue(reinterpret_cast<const void*>(boundEntry_)));
    if (!boundEntry_)
        return {CKR_FUNCTION_NOT_SUPPORTED, "GetProcAddress(C_GetFunctionList) == NULL"};
    return {};
}

CardStatus CPkcs11Token::setFunctionList()
{
    traceLog("Retrieving PKCS#11 library function list...");
    const CK_RV rv = boundEntry_ ? boundEntry_(&functionList_) : CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        functionList_ = nullptr;
        return cardError(rv, "setFunctionList: C_GetFunctionList error");
    }
    return {};
}

// Through the forwarders this also closes the loader's module, and the next C_Initialize searches
// for one again.
CK_RV CPkcs11Token::finalize()
{
    traceLog("Finalizing PKCS#11 library with C_Finalize...");
    return api()->C_Finalize(nullptr);
}

CardStatus CPkcs11Token::initCryptoki()
{
    traceLog("Initializing PKCS#11 library with C_Initialize...");
    if (const CK_RV rv = api()->C_Initialize(nullptr); rv != CKR_OK)
        return cardError(rv, "initCryptoki: C_Initialize error");
    return {};
}

CK_RV CPkcs11Token::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot)
{
    CK_SLOT_ID ignored = 0;
    return api()->C_WaitForSlotEvent(flags, slot ? slot : &ignored, nullptr);
}

// Returns at once: CKR_OK when some slot had an event, CKR_NO_EVENT when none did. The slot
// concerned is not passed on.
CK_RV CPkcs11Token::pollSlotEvent()
{
    CK_SLOT_ID slot = 0;
    return api()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
}

// C_Finalize comes first because a running library refuses a second C_Initialize. Its result is
// dropped, so a library that was not running is still started. The slot list is not refreshed:
// indexes keep their old meaning until getSlotList runs again.
CK_RV CPkcs11Token::restartLibrary()
{
    api()->C_Finalize(nullptr);
    return api()->C_Initialize(nullptr);
}

// Works on local lists only, so polling leaves the slot indexes that callers hold untouched. Slot
// ID 3 with label "CARD" and serial "1234" gives the line "3 CARD 1234". A failed slot query gives
// an empty list, just as no token does.
std::vector<std::string> CPkcs11Token::presentTokens()
{
    // A reader in the middle of a change may fail a call: that reader shows no token now.
    std::vector<std::string> tokens;
    CK_ULONG count = 0;
    if (api()->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return tokens;
    std::vector<CK_SLOT_ID> ids(std::min(count, kMaxSlots));
    // The count goes in as the room available and comes back as the number of slots, so it must
    // match the capped buffer.
    count = ids.size();
    if (api()->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK)
        return tokens;
    // A card put in between the two calls can raise the count from 0 to 1 while ids has no room;
    // the smaller number keeps made-up IDs out of the list.
    ids.resize(std::min<CK_ULONG>(count, ids.size()));
    for (const CK_SLOT_ID id : ids) {
        CK_TOKEN_INFO info{};
        if (api()->C_GetTokenInfo(id, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        tokens.push_back(std::to_string(id) + " " + paddedFieldText(info.label, sizeof info.label) + " " +
                         paddedFieldText(info.serialNumber, sizeof info.serialNumber));
    }
    return tokens;
}

CardResult<CK_ULONG> CPkcs11Token::slotCount()
{
    traceLog("Retrieving count of PKCS#11 library slots with C_GetSlotList...");
    if (const CK_RV rv = api()->C_GetSlotList(CK_TRUE, nullptr, &slotCount_); rv != CKR_OK)
        return {0, cardError(rv, "slotCount: C_GetSlotList error")};
    traceLog("%lu slot(s) available", slotCount_);
    return {slotCount_, {}};
}

CardStatus CPkcs11Token::getSlotList()
{
    // A count no machine has readers for is not believed: the module is asked with room for
    // the most there can be (and says CKR_BUFFER_TOO_SMALL if it really has more).
    if (slotCount_ == 0)
        slotCount_ = 100;
    slotCount_ = std::min(slotCount_, kMaxSlots);
    slotIds_.assign(slotCount_, 0);
    traceLog("Retrieving list of PKCS#11 library slots with C_GetSlotList...");
    const CK_RV rv = api()->C_GetSlotList(CK_TRUE, slotIds_.data(), &slotCount_);
    traceLog("%lu slot(s) retrieved", slotCount_);
    if (rv != CKR_OK) {
        slotCount_ = 0;
        slotIds_.clear();
        slotTable_.clear();
        return cardError(rv, "getSlotList: C_GetSlotList error");
    }
    // A module that claims more slots than it was given room for is not believed.
    slotCount_ = std::min<CK_ULONG>(slotCount_, slotIds_.size());
    slotIds_.resize(slotCount_);
    slotTable_.assign(slotCount_, CK_SLOT_INFO{});
    return {};
}

CardStatus CPkcs11Token::getSlotInfo(int slot)
{
    CK_SLOT_ID id = 0;
    if (!slotId(slot, &id))
        return cardError(CKR_SLOT_ID_INVALID, "getSlotInfo: C_GetSlotInfo error");
    traceLog("Retrieving slot %d (ID %lu) information with C_GetSlotInfo...", slot, id);
    CK_SLOT_INFO& info = slotTable_[static_cast<std::size_t>(slot)];
    if (const CK_RV rv = api()->C_GetSlotInfo(id, &info); rv != CKR_OK)
        return cardError(rv, "getSlotInfo: C_GetSlotInfo error");
    traceLog("Slot %d description: %64.64s", slot, reinterpret_cast<const char*>(info.slotDescription));
    traceLog("Slot %d manufacturer: %32.32s", slot, reinterpret_cast<const char*>(info.manufacturerID));
    traceLog("Slot %d flags: 0x%04lx", slot, info.flags);
    traceLog("Slot %d hardware version: %d.%d", slot, info.hardwareVersion.major, info.hardwareVersion.minor);
    traceLog("Slot %d firmware version: %d.%d", slot, info.firmwareVersion.major, info.firmwareVersion.minor);
    return {};
}

// Leaves the judgement of the result to the caller. The handle is set to CK_INVALID_HANDLE first,
// so it has a defined value even when the slot index is unknown.
CK_RV CPkcs11Token::openSessionResult(int slot, CK_FLAGS flags, CK_SESSION_HANDLE* session)
{
    *session = CK_INVALID_HANDLE;
    CK_SLOT_ID id = 0;
    if (!slotId(slot, &id))
        return CKR_SLOT_ID_INVALID;
    traceLog("Opening session to slot %d (ID %lu) with flags 0x%04lx...", slot, id, flags);
    // PKCS#11 demands CKF_SERIAL_SESSION for every session, so it is added here: flags of 0 open a
    // read-only session. The trace line above shows the caller's flags without it.
    const CK_RV rv = api()->C_OpenSession(id, flags | CKF_SERIAL_SESSION, nullptr, nullptr, session);
    traceLog("Session: 0x%lx", *session);
    return rv;
}

CardResult<CK_SESSION_HANDLE> CPkcs11Token::openSession(int slot, CK_FLAGS flags)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (const CK_RV rv = openSessionResult(slot, flags, &session); rv != CKR_OK)
        return {CK_INVALID_HANDLE, cardError(rv, "openSession: C_OpenSession error")};
    return {session, {}};
}

// The result is dropped: this runs from the Session destructor, when the work of the session is
// already done.
void CPkcs11Token::closeSession(CK_SESSION_HANDLE session)
{
    traceLog("Closing session 0x%lx", session);
    api()->C_CloseSession(session);
}

CardResult<std::vector<TokenCertificate>> CPkcs11Token::getCertificates()
{
    CardResult<std::vector<TokenCertificate>> result;
    std::vector<TokenCertificate>& certificates = result.value;
    if (result.status = getSlotList(); !result.ok())
        return result;
    for (CK_ULONG index = 0; index < slotCount_; ++index) {
        const int slot = static_cast<int>(index);
        traceLog("Searching for certificates on slot %d...", slot);
        if (result.status = getSlotInfo(slot); !result.ok())
            return result;
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        const CK_RV rv = openSessionResult(slot, 0, &handle);
        // A reader whose token the module cannot use (an uninitialised one) holds no
        // certificate; it must not end the program.
        if (rv == CKR_TOKEN_NOT_RECOGNIZED) {
            traceLog("Slot %d holds no recognized token, skipped", slot);
            continue;
        }
        if (rv != CKR_OK) {
            result.status = cardError(rv, "openSession: C_OpenSession error");
            return result;
        }
        Session session(*this, handle);
        if (result.status = findCertificates(slot, session.handle(), certificates); !result.ok())
            return result;
    }
    traceLog("%zu certificate(s) found", certificates.size());
    return result;
}

CardStatus CPkcs11Token::findCertificates(int slot, CK_SESSION_HANDLE session,
                                          std::vector<TokenCertificate>& certificates)
{
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
        {CKA_VALUE, nullptr, 0},
        {CKA_ID, nullptr, 0},
    };
    CK_ATTRIBUTE& value = attributes[2];
    CK_ATTRIBUTE& keyId = attributes[3];

    traceLog("Initializing certificate search with C_FindObjectInit...");
    if (const CK_RV rv = api()->C_FindObjectsInit(session, attributes, 2); rv != CKR_OK)
        return cardError(rv, "getCertificates: C_FindObjectsInit error");
    // The search is closed however it ends.
    struct SearchEnd {
        CK_FUNCTION_LIST_PTR api;
        CK_SESSION_HANDLE session;
        ~SearchEnd()
        {
            traceLog("Closing certificate search with C_FindObjectFinal...");
            api->C_FindObjectsFinal(session);
        }
    } searchEnd{api(), session};
    for (;;) {
        traceLog("Finding next certificate with C_FindObjects...");
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (const CK_RV rv = api()->C_FindObjects(session, &object, 1, &found); rv != CKR_OK)
            return cardError(rv, "getCertificates: C_FindObjects error");
        traceLog("Objects found: %lu", found);
        if (found == 0)
            break;

        // The module's answer sets every length of the template: each call gives it the real
        // room of the fixed buffers again.
        attributes[0].ulValueLen = sizeof objectClass;
        attributes[1].ulValueLen = sizeof certificateType;
        value.pValue = nullptr;
        keyId.pValue = nullptr;
        traceLog("Getting certificate value and key identifier lengths with C_GetAttributeValue...");
        if (const CK_RV rv = api()->C_GetAttributeValue(session, object, attributes, 4); rv != CKR_OK)
            return cardError(rv, "getCertificates: C_GetAttributeValue error");
        // No certificate or key identifier is that long; a module that says so is not believed.
        if (value.ulValueLen > kMaxAttributeLength || keyId.ulValueLen > kMaxAttributeLength) {
            traceLog("Certificate value length %lu or key identifier length %lu not believed", value.ulValueLen,
                     keyId.ulValueLen);
            return {CKR_GENERAL_ERROR, "getCertificates: C_GetAttributeValue error"};
        }
        std::vector<unsigned char> valueBytes(value.ulValueLen);
        KeyIdEntry entry{std::vector<unsigned char>(keyId.ulValueLen)};
        attributes[0].ulValueLen = sizeof objectClass;
        attributes[1].ulValueLen = sizeof certificateType;
        value.pValue = valueBytes.data();
        keyId.pValue = entry.bytes.data();
        traceLog("Getting certificate value and key identifier with C_GetAttributeValue...");
        if (const CK_RV rv = api()->C_GetAttributeValue(session, object, attributes, 4); rv != CKR_OK)
            return cardError(rv, "getCertificates: C_GetAttributeValue error");
        valueBytes.resize(std::min<std::size_t>(valueBytes.size(), value.ulValueLen));
        entry.bytes.resize(std::min<std::size_t>(entry.bytes.size(), keyId.ulValueLen));

        traceLog("Certificate: 0x%s", hex(valueBytes.data(), valueBytes.size()).c_str());
        traceLog("Key ID: 0x%s", hex(entry.bytes.data(), entry.bytes.size()).c_str());
        traceLog("Creating CryptoAPI certificate context for the certificate");
        int lastError = 0;
        platform::CertContextPtr context =
            platform::createCertificateContext(valueBytes.data(), valueBytes.size(), &lastError);
        if (!context)
            return {static_cast<CK_RV>(static_cast<std::uint32_t>(lastError)),
                    "writeCertificate: CertCreateCertificateContext error"};
        traceLog("Certificate context: 0x%lx", pointerValue(context.get()));
        certificates.push_back({std::move(context), slot, std::move(entry)});
    }
    return {};
}

CardStatus CPkcs11Token::readTokenInfo(int slot, const char* context)
{
    CK_SLOT_ID id = 0;
    if (!slotId(slot, &id)) {
        traceLog("Slot %d is not in the slot list", slot);
        return {CKR_SLOT_ID_INVALID, context};
    }
    traceLog("Retriving token info for slot %d (ID %lu) with C_GetTokenInfo...", slot, id);
    if (const CK_RV rv = api()->C_GetTokenInfo(id, &tokenInfo_); rv != CKR_OK)
        return cardError(rv, context);
    return {};
}

CardResult<std::string> CPkcs11Token::getTokenName(int slot)
{
    const CardStatus status = readTokenInfo(slot, "getTokenName: C_GetTokenInfo error");
    // An index outside the slot list names no token; that is no failure.
    if (!status.ok())
        return {{}, status.rv == CKR_SLOT_ID_INVALID ? CardStatus{} : status};
    const std::string name = paddedFieldText(tokenInfo_.label, sizeof tokenInfo_.label);
    traceLog("Token name: %s", name.c_str());
    return {name, {}};
}

CardResult<std::int64_t> CPkcs11Token::getCardID(int slot)
{
    const CardStatus status = readTokenInfo(slot, "getCardID: C_GetTokenInfo error");
    if (!status.ok())
        return {0, status.rv == CKR_SLOT_ID_INVALID ? CardStatus{} : status};
    std::stringstream stream;
    stream << paddedFieldText(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber);
    traceLog("Card id: %s", stream.str().c_str());
    std::int64_t id = 0;
    stream >> id;
    return {id, {}};
}

std::vector<std::string> CPkcs11Token::getSlotDescriptions()
{
    std::vector<std::string> descriptions;
    // slotCount() may have changed slotCount_ since the table was built, so the smaller of the two
    // limits the loop.
    const std::size_t count = std::min<std::size_t>(slotCount_, slotTable_.size());
    for (std::size_t i = 0; i < count; ++i) {
        CK_SLOT_INFO& info = slotTable_[i];
        // Overwrites the last byte in the stored table itself, so slotInfo shows the change too.
        // At most 63 characters are returned, with their padding blanks; a slot that getSlotInfo
        // has not filled gives an empty string.
        info.slotDescription[sizeof info.slotDescription - 1] = '\0';
        const char* text = reinterpret_cast<const char*>(info.slotDescription);
        descriptions.emplace_back(text, strnlen(text, sizeof info.slotDescription - 1));
    }
    return descriptions;
}

// Answers from the stored table without asking the module. An unknown slot gives a zeroed
// structure, as does one that getSlotInfo has not filled yet.
CK_SLOT_INFO CPkcs11Token::slotInfo(int slot) const
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= slotTable_.size())
        return CK_SLOT_INFO{};
    return slotTable_[static_cast<std::size_t>(slot)];
}

CardStatus CPkcs11Token::tokenInfo(int slot, CK_TOKEN_INFO& info)
{
    const CardStatus status = readTokenInfo(slot, "tokenInfo: C_GetTokenInfo error");
    if (status.ok())
        info = tokenInfo_;
    return status;
}

CardStatus CPkcs11Token::writeCertificate(int slot, const KeyIdEntry& keyId, CK_ULONG subjectLength,
                                          const unsigned char* subject, CK_ULONG issuerLength,
                                          const unsigned char* issuer, CK_ULONG serialLength,
                                          const unsigned char* serial, const unsigned char* certificate,
                                          CK_ULONG certificateLength, int kind)
{
    const CardResult<CK_SESSION_HANDLE> opened = openSession(slot, CKF_RW_SESSION);
    if (!opened.ok())
        return opened.status;
    Session session(*this, opened.value);
    traceLog("Writing certificate to slot...");
    traceLog("Subject (len = %lu): %s", subjectLength, hex(subject, subjectLength).c_str());
    traceLog("Issuer (len = %lu): %s", issuerLength, hex(issuer, issuerLength).c_str());
    traceLog("Serial (len = %lu): %s", serialLength, hex(serial, serialLength).c_str());
    traceLog("Certificate (len = %lu): %s", certificateLength, hex(certificate, certificateLength).c_str());

    const bool digitalSignature = kind == DigitalSignature;
    if (digitalSignature)
        traceLog("Writing digital signature certificate to slot %d...", slot);
    else
        traceLog("Writing non repudiation certificate to slot %d...", slot);
    std::vector<unsigned char> id = keyId.bytes;
    traceLog("Key ID: %s", hex(id.data(), id.size()).c_str());

    std::string label = digitalSignature ? "Digital Signature - 2" : "Non Repudiation - 2";
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_BBOOL onToken = CK_TRUE;
    // The module only reads the template; the byte arguments are written unchanged.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
        {CKA_SUBJECT, const_cast<unsigned char*>(subject), subjectLength},
        {CKA_ID, id.data(), id.size()},
        {CKA_ISSUER, const_cast<unsigned char*>(issuer), issuerLength},
        {CKA_SERIAL_NUMBER, const_cast<unsigned char*>(serial), serialLength},
        {CKA_VALUE, const_cast<unsigned char*>(certificate), certificateLength},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_TOKEN, &onToken, sizeof onToken},
    };

    traceLog("Creating certificate object with C_CreateObject call...");
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (const CK_RV rv = api()->C_CreateObject(session.handle(), attributes, 9, &object); rv != CKR_OK)
        return cardError(rv, digitalSignature ? "writeCertificate(Digital Signature): C_CreateObject() error"
                                              : "writeCertificate(Non Repudiation): C_CreateObject() error");
    traceLog("Certificate handle: 0x%lx", object);
    return {};
}

CardStatus CPkcs11Token::findCertificateObjects(CK_SESSION_HANDLE session, const platform::Bytes& id,
                                                const platform::Bytes* value, std::vector<CK_OBJECT_HANDLE>& found)
{
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    std::vector<CK_ATTRIBUTE> pattern = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
    };
    if (value)
        pattern.push_back({CKA_VALUE, const_cast<unsigned char*>(value->data()), value->size()});
    if (const CK_RV rv = api()->C_FindObjectsInit(session, pattern.data(), pattern.size()); rv != CKR_OK)
        return cardError(rv, "certificatesWithId: C_FindObjectsInit error");
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG count = 0;
        if (rv = api()->C_FindObjects(session, batch, 16, &count); rv != CKR_OK || count == 0)
            break;
        found.insert(found.end(), batch, batch + std::min<CK_ULONG>(count, 16));
    }
    api()->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return cardError(rv, "certificatesWithId: C_FindObjects error");
    return {};
}

CardResult<std::vector<CertificateObject>> CPkcs11Token::certificatesWithId(int slot, const KeyIdEntry& keyId)
{
    CardResult<std::vector<CertificateObject>> result;
    const CardResult<CK_SESSION_HANDLE> opened = openSession(slot, 0);
    if (!opened.ok()) {
        result.status = opened.status;
        return result;
    }
    Session session(*this, opened.value);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (result.status = findCertificateObjects(session.handle(), keyId.bytes, nullptr, objects); !result.ok())
        return result;
    for (const CK_OBJECT_HANDLE object : objects) {
        CertificateObject found;
        found.id = keyId.bytes;
        // Attributes a module does not keep are left empty.
        const struct {
            CK_ATTRIBUTE_TYPE type;
            platform::Bytes* value;
        } wanted[] = {{CKA_VALUE, &found.value},   {CKA_LABEL, &found.label},   {CKA_SUBJECT, &found.subject},
                      {CKA_ISSUER, &found.issuer}, {CKA_SERIAL_NUMBER, &found.serial}};
        for (const auto& item : wanted) {
            CK_ATTRIBUTE attribute{item.type, nullptr, 0};
            if (api()->C_GetAttributeValue(session.handle(), object, &attribute, 1) != CKR_OK
                || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > kMaxAttributeLength)
                continue;
            item.value->resize(attribute.ulValueLen);
            attribute.pValue = item.value->data();
            if (const CK_RV rv = api()->C_GetAttributeValue(session.handle(), object, &attribute, 1); rv != CKR_OK) {
                if (isCardGoneResult(rv)) {
                    result.status = cardError(rv, "certificatesWithId: C_GetAttributeValue error");
                    return result;
                }
                item.value->clear();
            }
        }
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE privateAttribute{CKA_PRIVATE, &isPrivate, sizeof isPrivate};
        if (api()->C_GetAttributeValue(session.handle(), object, &privateAttribute, 1) == CKR_OK)
            found.isPrivate = isPrivate == CK_TRUE;
        if (!found.value.empty())
            result.value.push_back(std::move(found));
    }
    return result;
}

CardStatus CPkcs11Token::destroyCertificate(int slot, const CertificateObject& object)
{
    const CardResult<CK_SESSION_HANDLE> opened = openSession(slot, CKF_RW_SESSION);
    if (!opened.ok())
        return opened.status;
    Session session(*this, opened.value);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CardStatus status = findCertificateObjects(session.handle(), object.id, &object.value, objects);
        !status.ok())
        return status;
    traceLog("Destroying %zu certificate object(s) with key ID %s", objects.size(),
             hex(object.id.data(), object.id.size()).c_str());
    for (const CK_OBJECT_HANDLE handle : objects)
        if (const CK_RV rv = api()->C_DestroyObject(session.handle(), handle); rv != CKR_OK)
            return cardError(rv, "destroyCertificate: C_DestroyObject error");
    return {};
}

CardStatus CPkcs11Token::restoreCertificate(int slot, const CertificateObject& object)
{
    const CardResult<CK_SESSION_HANDLE> opened = openSession(slot, CKF_RW_SESSION);
    if (!opened.ok())
        return opened.status;
    Session session(*this, opened.value);
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_BBOOL onToken = CK_TRUE;
    CK_BBOOL isPrivate = object.isPrivate ? CK_TRUE : CK_FALSE;
    const auto bytes = [](const platform::Bytes& value) { return const_cast<unsigned char*>(value.data()); };
    std::vector<CK_ATTRIBUTE> attributes = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
        {CKA_TOKEN, &onToken, sizeof onToken},
        {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
        {CKA_ID, bytes(object.id), object.id.size()},
        {CKA_VALUE, bytes(object.value), object.value.size()},
    };
    for (const auto& [type, value] : {std::pair{CKA_LABEL, &object.label}, std::pair{CKA_SUBJECT, &object.subject},
                                      std::pair{CKA_ISSUER, &object.issuer},
                                      std::pair{CKA_SERIAL_NUMBER, &object.serial}})
        if (!value->empty())
            attributes.push_back({type, bytes(*value), value->size()});
    traceLog("Putting the certificate with key ID %s back with C_CreateObject...",
             hex(object.id.data(), object.id.size()).c_str());
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (const CK_RV rv = api()->C_CreateObject(session.handle(), attributes.data(), attributes.size(), &handle);
        rv != CKR_OK)
        return cardError(rv, "restoreCertificate: C_CreateObject error");
    traceLog("Certificate handle: 0x%lx", handle);
    return {};
}

platform::LoginResult CPkcs11Token::logInForWriting(int slot, platform::PinKey key)
{
    CK_SLOT_ID id = 0;
    if (!slotId(slot, &id))
        return {platform::LoginResult::Failed, CKR_SLOT_ID_INVALID};
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = api()->C_GetTokenInfo(id, &info); rv != CKR_OK)
        return {platform::LoginResult::Failed, rv};
    if (!(info.flags & CKF_LOGIN_REQUIRED))
        return {platform::LoginResult::AlreadyLoggedIn, CKR_OK};
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (const CK_RV rv = openSessionResult(slot, 0, &session); rv != CKR_OK)
        return {platform::LoginResult::Failed, rv};
    platform::PinRequest request;
    request.key = key;
    request.purpose = platform::PinPurpose::Writing;
    const platform::LoginResult login = platform::logInWithPin(api(), id, session, request);
    if (!login.ok()) {
        closeSession(session);
        return login;
    }
    if (login.kind == platform::LoginResult::LoggedIn)
        traceLog("Logged in to slot %d for writing", slot);
    // The session holds the login; it closes with endWriteLogins.
    writeLogins_.emplace_back(session, login.kind == platform::LoginResult::LoggedIn);
    return login;
}

void CPkcs11Token::endWriteLogins()
{
    for (const auto& [session, loggedInHere] : writeLogins_) {
        if (loggedInHere)
            api()->C_Logout(session);
        closeSession(session);
    }
    writeLogins_.clear();
}

// A PKCS#11 module whose answers come from the fuzzer's bytes (see token_module.h). It keeps
// to the calling convention a caller can rely on (it never writes past the room it is given)
// and makes up everything else: counts, lengths, values and result codes.
#include "token_module.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>

namespace {

const std::uint8_t* input = nullptr;
std::size_t left = 0;
// The room last given per attribute type; fixed, so that the module allocates nothing.
struct Room {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG room;
};
Room rooms[16];
std::size_t roomCount = 0;

void noteRoom(CK_ATTRIBUTE_TYPE type, CK_ULONG room)
{
    for (std::size_t i = 0; i < roomCount; ++i)
        if (rooms[i].type == type) {
            rooms[i].room = room;
            return;
        }
    if (roomCount < sizeof rooms / sizeof rooms[0])
        rooms[roomCount++] = {type, room};
}

std::uint8_t byte()
{
    if (left == 0)
        return 0;
    --left;
    return *input++;
}

void fill(void* out, std::size_t size)
{
    const std::size_t n = std::min(size, left);
    std::memcpy(out, input, n);
    std::memset(static_cast<unsigned char*>(out) + n, 0, size - n);
    input += n;
    left -= n;
}

// Mostly success; now and then one of the results a module gives.
CK_RV result()
{
    static const CK_RV failures[] = {CKR_GENERAL_ERROR, CKR_TOKEN_NOT_RECOGNIZED, CKR_BUFFER_TOO_SMALL,
                                     CKR_DEVICE_REMOVED, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE,
                                     CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_WRITE_PROTECTED, 0x80000001UL};
    const std::uint8_t b = byte();
    return b < 0xf0 ? CKR_OK : failures[(b - 0xf0) % (sizeof failures / sizeof failures[0])];
}

// A count or length as a module may claim it: mostly small, sometimes absurd.
CK_ULONG amount()
{
    const std::uint8_t kind = byte();
    switch (kind >> 5) {
    case 0: return kind & 0x1f;
    case 1: return CK_UNAVAILABLE_INFORMATION;
    case 2: { std::uint32_t n; fill(&n, sizeof n); return n; }
    case 3: { CK_ULONG n; fill(&n, sizeof n); return n; }
    default: { std::uint16_t n; fill(&n, sizeof n); return n; }
    }
}

extern "C" {

CK_RV fuzzInitialize(CK_VOID_PTR) { return result(); }
CK_RV fuzzFinalize(CK_VOID_PTR) { return result(); }

CK_RV fuzzGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count)
{
    const CK_RV rv = result();
    // Mostly a few slots (each costs the token layer a round of calls), now and then any count.
    const std::uint8_t few = byte();
    const CK_ULONG claimed = few < 0xf8 ? few % 8 : amount();
    if (slots)
        for (CK_ULONG i = 0; i < std::min<CK_ULONG>(claimed, *count); ++i)
            fill(&slots[i], sizeof slots[i]);
    *count = claimed;
    return rv;
}

CK_RV fuzzGetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR info)
{
    fill(info, sizeof *info);
    return result();
}

CK_RV fuzzGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info)
{
    fill(info, sizeof *info);
    return result();
}

CK_RV fuzzOpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    fill(session, sizeof *session);
    return result();
}

CK_RV fuzzCloseSession(CK_SESSION_HANDLE) { return result(); }
CK_RV fuzzFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return result(); }
CK_RV fuzzFindObjectsFinal(CK_SESSION_HANDLE) { return result(); }

CK_RV fuzzFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count)
{
    const CK_RV rv = result();
    // Claims are made up; what is written stays within `max`.
    const std::uint8_t claim = byte();
    *count = claim < 0xc0 ? std::min<CK_ULONG>(claim & 1, max) : claim & 3;
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(*count, max); ++i)
        fill(&objects[i], sizeof objects[i]);
    return rv;
}

CK_RV fuzzGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    const CK_RV rv = result();
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const CK_ULONG claimed = amount();
        if (attribute.pValue)
            noteRoom(attribute.type, attribute.ulValueLen);
        if (attribute.pValue && attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION)
            fill(attribute.pValue, std::min(claimed, attribute.ulValueLen));
        attribute.ulValueLen = claimed;
    }
    return rv;
}

CK_RV fuzzCreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR object)
{
    fill(object, sizeof *object);
    return result();
}

CK_RV fuzzNotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

} // extern "C"

} // namespace

extern "C" __attribute__((visibility("default"))) void fuzzModuleFeed(const std::uint8_t* data, std::size_t size)
{
    input = data;
    left = size;
    roomCount = 0;
}

extern "C" __attribute__((visibility("default"))) unsigned long fuzzModuleRoom(unsigned long attributeType)
{
    for (std::size_t i = 0; i < roomCount; ++i)
        if (rooms[i].type == attributeType)
            return rooms[i].room;
    return 0;
}

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    static CK_FUNCTION_LIST functions = [] {
        CK_FUNCTION_LIST f{};
        // Whatever the caller might call and this module does not answer says so.
        auto* slot = reinterpret_cast<void (**)()>(&f.C_Initialize);
        auto* end = reinterpret_cast<void (**)()>(&f.C_WaitForSlotEvent + 1);
        for (; slot != end; ++slot)
            *slot = reinterpret_cast<void (*)()>(fuzzNotSupported);
        f.version = {2, 20};
        f.C_Initialize = fuzzInitialize;
        f.C_Finalize = fuzzFinalize;
        f.C_GetFunctionList = C_GetFunctionList;
        f.C_GetSlotList = fuzzGetSlotList;
        f.C_GetSlotInfo = fuzzGetSlotInfo;
        f.C_GetTokenInfo = fuzzGetTokenInfo;
        f.C_OpenSession = fuzzOpenSession;
        f.C_CloseSession = fuzzCloseSession;
        f.C_FindObjectsInit = fuzzFindObjectsInit;
        f.C_FindObjects = fuzzFindObjects;
        f.C_FindObjectsFinal = fuzzFindObjectsFinal;
        f.C_GetAttributeValue = fuzzGetAttributeValue;
        f.C_CreateObject = fuzzCreateObject;
        return f;
    }();
    *list = &functions;
    return CKR_OK;
}

// A PKCS#11 module for tests of failure paths a real module cannot be made to take. It
// forwards to the module named by KESTROVA_INJECT_TARGET (SoftHSM2) and, as
// KESTROVA_INJECT asks (items separated by ';'), changes what the caller sees:
//   fail=C_Name:code   that function returns code (0x.. or decimal); the item may repeat
//   failnth=C_Name:N:code  only the N-th call of that function (from 1) returns code
//   sleep=C_Name:N:ms  the N-th call of that function first waits ms milliseconds
//   wait=C_Name:N:PATH the N-th call of that function first waits until the file PATH exists:
//                      the process holds still at that step until the test lets it go on
//                      (or kills it there)
//   slots=N            C_GetSlotList reports N slots, mapped in turn onto the real slots
//                      that hold an initialised token
//   label=TEXT         C_GetTokenInfo reports this label, blank-padded
//   serial=TEXT        C_GetTokenInfo reports this serial number, blank-padded
//   tokenflags=N       C_GetTokenInfo adds these flags (e.g. CKF_USER_PIN_LOCKED)
//   firstslot=K        with slots=N: the fake slots start at the K-th real token slot
//   calls=PATH         every call appends its function's name and a newline to the file PATH
//                      as it starts (before any other item)
//   reached=C_Name:N:PATH  the N-th call of that function (N "*": every call) creates the file
//                      PATH as it starts: the test learns that the process got there
//   done=C_Name:N:PATH for C_WaitForSlotEvent and C_Finalize: the N-th call creates the file
//                      PATH when it has done its work, before it returns (and before any
//                      leave= wait)
//   leave=C_Name:N:PATH  for C_WaitForSlotEvent and C_Finalize: the N-th call, done, waits
//                      until the file PATH exists before it returns: the thread stays in the
//                      module until the test lets it go
//   card=PATH          the card is in the reader while the file PATH exists: while it is out
//                      no slot is listed. The module learns of a change only as one that
//                      knows the tokens present at C_Initialize does (the next C_Initialize),
//                      or through C_WaitForSlotEvent, which reports the card's slot once for
//                      each change; like OpenSC, the first C_WaitForSlotEvent after a
//                      C_Initialize that found the card in reports it at once. Without
//                      CKF_DONT_BLOCK the wait blocks until a change or C_Finalize (then
//                      CKR_CRYPTOKI_NOT_INITIALIZED); with it, CKR_NO_EVENT when none
//   uniqueid           C_CreateObject refuses a certificate whose CKA_ID already has one on
//                      the token (CKR_GENERAL_ERROR), as cards that keep one per key do
//   failafterdestroy=code  the first C_CreateObject after a C_DestroyObject returns code
//   record=PATH        C_CreateObject appends the template it is given to PATH: a line
//                      "object COUNT", then per attribute "TYPE LENGTH VALUE" (type in
//                      hexadecimal, value as hexadecimal bytes, "-" for none)
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr CK_SLOT_ID firstFakeSlot = 1000;

std::vector<std::pair<std::string, std::string>> injections()
{
    std::vector<std::pair<std::string, std::string>> items;
    const char* spec = std::getenv("KESTROVA_INJECT");
    std::stringstream stream(spec ? spec : "");
    std::string item;
    while (std::getline(stream, item, ';')) {
        // An item without a value (uniqueid) is a switch.
        const auto equals = item.find('=');
        if (equals != std::string::npos)
            items.emplace_back(item.substr(0, equals), item.substr(equals + 1));
        else if (!item.empty())
            items.emplace_back(item, std::string());
    }
    return items;
}

std::optional<std::string> injection(const std::string& key)
{
    for (const auto& [name, text] : injections())
        if (name == key)
            return text;
    return std::nullopt;
}

// How often each function has been called in this process, this call included.
unsigned long countCall(const std::string& function)
{
    static std::mutex lock;
    static std::map<std::string, unsigned long> calls;
    const std::lock_guard<std::mutex> guard(lock);
    return ++calls[function];
}

void createFile(const char* path)
{
    if (std::FILE* file = std::fopen(path, "w"))
        std::fclose(file);
}

void waitForFile(const char* path)
{
    while (access(path, F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The file named by an item "NAME=function:N:PATH" meant for this call, or null; N may be
// "*", every call.
const char* callFile(const std::string& text, const std::string& prefix, unsigned long call)
{
    if (text.rfind(prefix, 0) != 0)
        return nullptr;
    if (text.compare(prefix.size(), 2, "*:") == 0)
        return text.c_str() + prefix.size() + 2;
    char* end = nullptr;
    const unsigned long nth = std::strtoul(text.c_str() + prefix.size(), &end, 0);
    return nth == call && *end == ':' ? end + 1 : nullptr;
}

// Called once at the start of every function: counts the call, waits when asked to, and
// tells whether the call is to fail and with what. `number` receives the call's number.
bool injectedFailure(const char* function, CK_RV* rv, unsigned long* number = nullptr)
{
    if (const std::optional<std::string> path = injection("calls"))
        if (std::FILE* file = std::fopen(path->c_str(), "a")) {
            std::fprintf(file, "%s\n", function);
            std::fclose(file);
        }
    const unsigned long call = countCall(function);
    if (number)
        *number = call;
    const std::string prefix = std::string(function) + ":";
    bool failing = false;
    for (const auto& [name, text] : injections()) {
        if (text.rfind(prefix, 0) != 0)
            continue;
        const char* rest = text.c_str() + prefix.size();
        if (name == "reached") {
            if (const char* path = callFile(text, prefix, call))
                createFile(path);
        } else if (name == "fail" && !failing) {
            *rv = std::strtoul(rest, nullptr, 0);
            failing = true;
        } else if (name == "failnth" || name == "sleep" || name == "wait") {
            char* end = nullptr;
            const unsigned long nth = std::strtoul(rest, &end, 0);
            if (nth != call || *end != ':')
                continue;
            const unsigned long value = std::strtoul(end + 1, nullptr, 0);
            if (name == "wait") {
                waitForFile(end + 1);
            } else if (name == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(value));
            } else if (!failing) {
                *rv = value;
                failing = true;
            }
        }
    }
    return failing;
}

// Called on the way out of a call: the items done= and leave= for it.
CK_RV leaving(const char* function, unsigned long call, CK_RV rv)
{
    const std::string prefix = std::string(function) + ":";
    const auto items = injections();
    for (const auto& [name, text] : items)
        if (name == "done")
            if (const char* path = callFile(text, prefix, call))
                createFile(path);
    for (const auto& [name, text] : items)
        if (name == "leave")
            if (const char* path = callFile(text, prefix, call))
                waitForFile(path);
    return rv;
}

void* realModule()
{
    // DEEPBIND: the real module's own C_* must not resolve to the forwarders of the
    // program that loaded us.
    static void* module = [] {
        const char* path = std::getenv("KESTROVA_INJECT_TARGET");
#ifdef KESTROVA_SANITIZE
        const int flags = RTLD_NOW | RTLD_LOCAL; // AddressSanitizer refuses RTLD_DEEPBIND
#else
        const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
        return path ? dlopen(path, flags) : nullptr;
    }();
    return module;
}

template <typename Function>
Function real(const char* name)
{
    void* module = realModule();
    return module ? reinterpret_cast<Function>(dlsym(module, name)) : nullptr;
}

// The real slots with an initialised token, in the module's order.
std::vector<CK_SLOT_ID> realTokenSlots()
{
    std::vector<CK_SLOT_ID> slots;
    auto getSlotList = real<CK_C_GetSlotList>("C_GetSlotList");
    auto getTokenInfo = real<CK_C_GetTokenInfo>("C_GetTokenInfo");
    CK_ULONG count = 0;
    if (!getSlotList || getSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return slots;
    std::vector<CK_SLOT_ID> all(count);
    if (getSlotList(CK_TRUE, all.data(), &count) != CKR_OK)
        return slots;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (getTokenInfo(all[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
            slots.push_back(all[i]);
    }
    return slots;
}

CK_SLOT_ID realSlot(CK_SLOT_ID slot)
{
    if (!injection("slots") || slot < firstFakeSlot)
        return slot;
    const std::optional<std::string> first = injection("firstslot");
    const CK_SLOT_ID offset = first ? std::strtoul(first->c_str(), nullptr, 0) : 0;
    const std::vector<CK_SLOT_ID> slots = realTokenSlots();
    return slots.empty() ? slot : slots[(slot - firstFakeSlot + offset) % slots.size()];
}

// The module's state as far as card=PATH needs it, shared by a thread waiting for a slot
// event and one that calls C_Finalize to wake it.
std::mutex g_stateLock;
std::condition_variable g_stateChanged;
bool g_initialised = false;
// Whether the card is in the reader as far as the caller knows; true without card=PATH.
bool g_cardKnown = true;
// The card was in at C_Initialize and the next wait reports it at once.
bool g_cardAtStart = false;

bool cardFileExists()
{
    const std::optional<std::string> path = injection("card");
    return !path || access(path->c_str(), F_OK) == 0;
}

// What the caller asked C_CreateObject to create, byte for byte.
void recordTemplate(const std::string& path, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        return;
    std::fprintf(file, "object %lu\n", count);
    for (CK_ULONG i = 0; attributes && i < count; ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        std::fprintf(file, "%lx %lu ", attribute.type, attribute.ulValueLen);
        if (!attribute.pValue)
            std::fputc('-', file);
        for (CK_ULONG b = 0; attribute.pValue && b < attribute.ulValueLen; ++b)
            std::fprintf(file, "%02x", static_cast<const unsigned char*>(attribute.pValue)[b]);
        std::fputc('\n', file);
    }
    std::fclose(file);
}

void setPadded(unsigned char* field, std::size_t size, const std::string& text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

} // namespace

#define INJECT_OR_FORWARD(name, parameters, arguments)                                             \
    extern "C" CK_RV name parameters                                                               \
    {                                                                                              \
        CK_RV rv = CKR_OK;                                                                         \
        if (injectedFailure(#name, &rv))                                                           \
            return rv;                                                                             \
        auto function = real<CK_##name>(#name);                                                    \
        return function ? function arguments : CKR_GENERAL_ERROR;                                  \
    }

extern "C" CK_RV C_Initialize(CK_VOID_PTR args)
{
    CK_RV rv = CKR_OK;
    if (injectedFailure("C_Initialize", &rv))
        return rv;
    auto initialize = real<CK_C_Initialize>("C_Initialize");
    rv = initialize ? initialize(args) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK) {
        const std::lock_guard<std::mutex> guard(g_stateLock);
        g_initialised = true;
        g_cardKnown = cardFileExists();
        g_cardAtStart = injection("card") && g_cardKnown;
    }
    return rv;
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR reserved)
{
    CK_RV rv = CKR_OK;
    unsigned long call = 0;
    if (injectedFailure("C_Finalize", &rv, &call))
        return leaving("C_Finalize", call, rv);
    auto finalize = real<CK_C_Finalize>("C_Finalize");
    {
        // Held while the real module finalises: a woken wait asks it nothing meanwhile.
        const std::lock_guard<std::mutex> guard(g_stateLock);
        rv = finalize ? finalize(reserved) : CKR_GENERAL_ERROR;
        g_initialised = false;
    }
    g_stateChanged.notify_all();
    return leaving("C_Finalize", call, rv);
}

namespace {

// The slot-event wait of card=PATH. The card comes and goes as a file, looked for every
// 10 ms; C_Finalize ends the wait at once.
CK_RV waitForCardEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    std::unique_lock<std::mutex> lock(g_stateLock);
    for (;;) {
        if (!g_initialised)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        const bool in = cardFileExists();
        if (std::exchange(g_cardAtStart, false) || in != g_cardKnown) {
            g_cardKnown = in;
            break;
        }
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        g_stateChanged.wait_for(lock, std::chrono::milliseconds(10));
    }
    const std::vector<CK_SLOT_ID> slots = realTokenSlots();
    *slot = injection("slots") ? firstFakeSlot : slots.empty() ? 0 : slots.front();
    return CKR_OK;
}

} // namespace

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    CK_RV rv = CKR_OK;
    unsigned long call = 0;
    if (injectedFailure("C_WaitForSlotEvent", &rv, &call))
        return leaving("C_WaitForSlotEvent", call, rv);
    if (!injection("card")) {
        auto waitForSlotEvent = real<CK_C_WaitForSlotEvent>("C_WaitForSlotEvent");
        rv = waitForSlotEvent ? waitForSlotEvent(flags, slot, reserved) : CKR_GENERAL_ERROR;
    } else {
        rv = waitForCardEvent(flags, slot);
    }
    return leaving("C_WaitForSlotEvent", call, rv);
}
INJECT_OR_FORWARD(C_CloseSession, (CK_SESSION_HANDLE session), (session))
INJECT_OR_FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count),
                  (session, attributes, count))
INJECT_OR_FORWARD(C_FindObjects,
                  (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count),
                  (session, objects, max, count))
INJECT_OR_FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE session), (session))
INJECT_OR_FORWARD(C_GetAttributeValue,
                  (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count),
                  (session, object, attributes, count))
INJECT_OR_FORWARD(C_GetSessionInfo, (CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info), (session, info))
INJECT_OR_FORWARD(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length),
                  (session, user, pin, length))
INJECT_OR_FORWARD(C_Logout, (CK_SESSION_HANDLE session), (session))
INJECT_OR_FORWARD(C_SignInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key),
                  (session, mechanism, key))
INJECT_OR_FORWARD(C_Sign,
                  (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                   CK_ULONG_PTR signatureLength),
                  (session, data, length, signature, signatureLength))
INJECT_OR_FORWARD(C_GetSlotInfo, (CK_SLOT_ID slot, CK_SLOT_INFO_PTR info), (realSlot(slot), info))
INJECT_OR_FORWARD(C_GetMechanismList, (CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count),
                  (realSlot(slot), list, count))
INJECT_OR_FORWARD(C_CloseAllSessions, (CK_SLOT_ID slot), (realSlot(slot)))
INJECT_OR_FORWARD(C_OpenSession,
                  (CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                   CK_SESSION_HANDLE_PTR session),
                  (realSlot(slot), flags, application, notify, session))

namespace {

bool g_destroyedSinceCreate = false;

// Whether the token of `session` holds a certificate with the CKA_ID of `attributes`.
bool certificateIdTaken(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    const CK_ATTRIBUTE* id = nullptr;
    bool certificate = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_ID)
            id = &attributes[i];
        if (attributes[i].type == CKA_CLASS && attributes[i].ulValueLen == sizeof(CK_OBJECT_CLASS)
            && *static_cast<const CK_OBJECT_CLASS*>(attributes[i].pValue) == CKO_CERTIFICATE)
            certificate = true;
    }
    if (!id || !certificate)
        return false;
    auto findInit = real<CK_C_FindObjectsInit>("C_FindObjectsInit");
    auto find = real<CK_C_FindObjects>("C_FindObjects");
    auto findFinal = real<CK_C_FindObjectsFinal>("C_FindObjectsFinal");
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, *id};
    if (!findInit || findInit(session, pattern, 2) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    find(session, &found, 1, &n);
    findFinal(session);
    return n > 0;
}

} // namespace

extern "C" CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR object)
{
    if (const std::optional<std::string> path = injection("record"))
        recordTemplate(std::string(*path), attributes, count);
    CK_RV rv = CKR_OK;
    if (injectedFailure("C_CreateObject", &rv))
        return rv;
    if (const std::optional<std::string> code = injection("failafterdestroy"); code && g_destroyedSinceCreate) {
        g_destroyedSinceCreate = false;
        return std::strtoul(code->c_str(), nullptr, 0);
    }
    if (injection("uniqueid") && certificateIdTaken(session, attributes, count))
        return CKR_GENERAL_ERROR;
    auto createObject = real<CK_C_CreateObject>("C_CreateObject");
    return createObject ? createObject(session, attributes, count, object) : CKR_GENERAL_ERROR;
}

extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    CK_RV rv = CKR_OK;
    if (injectedFailure("C_DestroyObject", &rv))
        return rv;
    auto destroyObject = real<CK_C_DestroyObject>("C_DestroyObject");
    rv = destroyObject ? destroyObject(session, object) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK)
        g_destroyedSinceCreate = true;
    return rv;
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    CK_RV rv = CKR_OK;
    if (injectedFailure("C_GetTokenInfo", &rv))
        return rv;
    auto getTokenInfo = real<CK_C_GetTokenInfo>("C_GetTokenInfo");
    if (!getTokenInfo)
        return CKR_GENERAL_ERROR;
    rv = getTokenInfo(realSlot(slot), info);
    if (rv != CKR_OK)
        return rv;
    if (const std::optional<std::string> label = injection("label"))
        setPadded(info->label, sizeof info->label, *label);
    if (const std::optional<std::string> serial = injection("serial"))
        setPadded(info->serialNumber, sizeof info->serialNumber, *serial);
    if (const std::optional<std::string> flags = injection("tokenflags"))
        info->flags |= std::strtoul(flags->c_str(), nullptr, 0);
    return CKR_OK;
}

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count)
{
    CK_RV rv = CKR_OK;
    if (injectedFailure("C_GetSlotList", &rv))
        return rv;
    bool cardKnown = true;
    {
        const std::lock_guard<std::mutex> guard(g_stateLock);
        cardKnown = g_cardKnown;
    }
    if (!cardKnown) {
        *count = 0;
        return CKR_OK;
    }
    const std::optional<std::string> fake = injection("slots");
    if (!fake) {
        auto getSlotList = real<CK_C_GetSlotList>("C_GetSlotList");
        return getSlotList ? getSlotList(tokenPresent, slots, count) : CKR_GENERAL_ERROR;
    }
    const CK_ULONG wanted = std::strtoul(fake->c_str(), nullptr, 0);
    if (!slots) {
        *count = wanted;
        return CKR_OK;
    }
    if (*count < wanted) {
        *count = wanted;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < wanted; ++i)
        slots[i] = firstFakeSlot + i;
    *count = wanted;
    return CKR_OK;
}

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    static CK_FUNCTION_LIST functions = [] {
        CK_FUNCTION_LIST f{};
        f.version = {2, 20};
        f.C_Initialize = C_Initialize;
        f.C_Finalize = C_Finalize;
        f.C_GetFunctionList = C_GetFunctionList;
        f.C_GetSlotList = C_GetSlotList;
        f.C_WaitForSlotEvent = C_WaitForSlotEvent;
        f.C_GetSlotInfo = C_GetSlotInfo;
        f.C_GetTokenInfo = C_GetTokenInfo;
        f.C_OpenSession = C_OpenSession;
        f.C_CloseSession = C_CloseSession;
        f.C_FindObjectsInit = C_FindObjectsInit;
        f.C_FindObjects = C_FindObjects;
        f.C_FindObjectsFinal = C_FindObjectsFinal;
        f.C_GetAttributeValue = C_GetAttributeValue;
        f.C_CreateObject = C_CreateObject;
        f.C_DestroyObject = C_DestroyObject;
        f.C_GetMechanismList = C_GetMechanismList;
        f.C_CloseAllSessions = C_CloseAllSessions;
        f.C_GetSessionInfo = C_GetSessionInfo;
        f.C_Login = C_Login;
        f.C_Logout = C_Logout;
        f.C_SignInit = C_SignInit;
        f.C_Sign = C_Sign;
        return f;
    }();
    *list = &functions;
    return CKR_OK;
}

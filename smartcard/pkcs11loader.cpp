#include "smartcard/pkcs11loader.h"

#include "diag/report.h"
#include "diag/trace.h"
#include "smartcard/profilestring.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef KESTROVA_SYSTEM_DIR
#define KESTROVA_SYSTEM_DIR "/usr/lib"
#endif
#ifndef KESTROVA_PROGRAMS_DIR
#define KESTROVA_PROGRAMS_DIR "/opt"
#endif

namespace {

// Process-wide loader state, used from the GUI thread only.
void* g_module = nullptr;
bool g_initialised = false;

const char* const moduleListPath = "./libp11.ini";


std::string executablePath()
{
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

void replaceFirst(std::string& text, const std::string& token, const std::string& value)
{
    if (const auto at = text.find(token); at != std::string::npos)
        text.replace(at, token.size(), value);
}

// The usual umask 002 set-up: the owner's primary group, and nobody else in it.
bool isOwnPrivateGroup(gid_t gid, uid_t owner)
{
    std::vector<char> buffer(16384);
    passwd ownerEntry{};
    passwd* ownerFound = nullptr;
    if (getpwuid_r(owner, &ownerEntry, buffer.data(), buffer.size(), &ownerFound) != 0 || !ownerFound
        || ownerEntry.pw_gid != gid)
        return false;
    const std::string ownerName = ownerEntry.pw_name;

    std::vector<char> groupBuffer(16384);
    group groupEntry{};
    group* groupFound = nullptr;
    if (getgrgid_r(gid, &groupEntry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 || !groupFound)
        return false;
    for (char** member = groupEntry.gr_mem; member && *member; ++member)
        if (ownerName != *member)
            return false;

    // Nor is it anyone else's primary group.
    bool alone = true;
    setpwent();
    passwd entry{};
    passwd* found = nullptr;
    while (alone && getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found)
        alone = entry.pw_gid != gid || entry.pw_uid == owner;
    endpwent();
    return alone;
}

// The module list decides which code runs in this process, so a file that someone else
// owns or may change is not followed. Why it is not, or empty when it is.
std::string moduleListRefusal(const struct stat& info)
{
    char why[200];
    if (!S_ISREG(info.st_mode))
        return "it is not a regular file";
    if (info.st_uid != getuid() && info.st_uid != 0) {
        std::snprintf(why, sizeof why, "it belongs to user %u, neither to you nor to root",
                      static_cast<unsigned>(info.st_uid));
        return why;
    }
    const unsigned mode = info.st_mode & 07777;
    if (info.st_mode & S_IWOTH) {
        std::snprintf(why, sizeof why, "every user may change it (mode %04o)", mode);
        return why;
    }
    if ((info.st_mode & S_IWGRP) && !isOwnPrivateGroup(info.st_gid, info.st_uid)) {
        std::snprintf(why, sizeof why, "group %u, which is not its owner's own, may change it (mode %04o)",
                      static_cast<unsigned>(info.st_gid), mode);
        return why;
    }
    return {};
}

template <typename Function>
CK_RV lookupModuleFunction(const char* name, Function* function)
{
    if (!g_module)
        return CKR_GENERAL_ERROR;
    // Looked up on every call, so that a module loaded again is always the one used.
    *function = reinterpret_cast<Function>(dlsym(g_module, name));
    return *function ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace

int pkcs11ModuleOpenFlags()
{
#ifdef KESTROVA_SANITIZE
    // AddressSanitizer refuses RTLD_DEEPBIND.
    return RTLD_NOW | RTLD_LOCAL;
#else
    // DEEPBIND keeps the module's own function table its own instead of our exports.
    return RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
}

const Pkcs11ModuleSearch& defaultPkcs11ModuleSearch()
{
    static const Pkcs11ModuleSearch search{
        KESTROVA_SYSTEM_DIR,
        KESTROVA_PROGRAMS_DIR,
        {"%APPDIR%/Personal/lib/libpersonal.so", "libsmartp11.so", "%SYSTEM%/libsmartp11.so"},
        executablePath(),
    };
    return search;
}

std::string expandModuleCandidate(const std::string& candidate, const std::string& systemDir,
                                  const std::string& programsDir)
{
    std::string expanded = candidate;
    replaceFirst(expanded, "%SYSTEM%", systemDir);
    replaceFirst(expanded, "%APPDIR%", programsDir);
    return expanded;
}

void tryModuleCandidates(const std::vector<std::string>& candidates, const Pkcs11ModuleSearch& search)
{
    if (g_module)
        return;
    const auto slash = search.ownModulePath.find_last_of('/');
    const std::string ownName =
        slash == std::string::npos ? search.ownModulePath : search.ownModulePath.substr(slash + 1);
    for (const std::string& candidate : candidates) {
        if (!ownName.empty() && equalsIgnoringCase(candidate, ownName))
            continue;
        const std::string path = expandModuleCandidate(candidate, search.systemDir, search.programsDir);
        if (void* module = dlopen(path.c_str(), pkcs11ModuleOpenFlags())) {
            g_module = module;
            return;
        }
    }
}

void loadPkcs11Module(const Pkcs11ModuleSearch& search)
{
    if (g_module)
        return;

    struct stat info {};
    bool useList = stat(moduleListPath, &info) == 0;
    // A refused list is skipped as if it did not exist; the user learns why when nothing
    // loads, and the trace keeps it either way.
    std::string refusal;
    if (useList) {
        if (const std::string why = moduleListRefusal(info); !why.empty()) {
            refusal = std::string(moduleListPath) + " is ignored: " + why;
            traceLog("%s", refusal.c_str());
            useList = false;
        }
    }

    if (!useList) {
        tryModuleCandidates(search.builtInCandidates, search);
    } else {
        for (int n = 1; !g_module; ++n) {
            const std::string candidate = getPrivateProfileString(
                "SmartCardDynLoad", "Library" + std::to_string(n), "", moduleListPath, 260);
            if (candidate.empty())
                break;
            tryModuleCandidates({candidate}, search);
        }
    }

    if (!g_module) {
        std::string text = "Error: PKCS#11 dynamic link library not found!\n\n\nApplication will be closed!";
        if (!refusal.empty())
            text += "\n\n" + refusal + ".";
        reportFatal(text, "", -2); // captioned with the application's name
    }
}

void* loadedPkcs11Module()
{
    return g_module;
}

extern "C" bool isPKCS11Initialized()
{
    return g_initialised;
}

extern "C" CK_RV C_Initialize(CK_VOID_PTR)
{
    // Forgotten, not unloaded: the module is chosen afresh and its earlier load stays.
    g_module = nullptr;
    loadPkcs11Module();
    CK_C_Initialize initialize = nullptr;
    if (const CK_RV rv = lookupModuleFunction("C_Initialize", &initialize); rv != CKR_OK)
        return rv;
    const CK_RV rv = initialize(nullptr);
    if (rv == CKR_OK)
        g_initialised = true;
    return rv;
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR)
{
    CK_C_Finalize finalize = nullptr;
    if (const CK_RV rv = lookupModuleFunction("C_Finalize", &finalize); rv != CKR_OK) {
        g_initialised = false;
        return rv;
    }
    const CK_RV rv = finalize(nullptr);
    dlclose(g_module);
    g_module = nullptr;
    g_initialised = false;
    return rv;
}

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!g_module)
        loadPkcs11Module();
    CK_C_GetFunctionList getFunctionList = nullptr;
    if (const CK_RV rv = lookupModuleFunction("C_GetFunctionList", &getFunctionList); rv != CKR_OK)
        return rv;
    return getFunctionList(ppFunctionList);
}

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    if (!g_module)
        loadPkcs11Module();
    CK_C_GetSlotList getSlotList = nullptr;
    if (const CK_RV rv = lookupModuleFunction("C_GetSlotList", &getSlotList); rv != CKR_OK)
        return rv;
    return getSlotList(tokenPresent, pSlotList, pulCount);
}

#define KESTROVA_FORWARD(name, parameters, arguments)                                              \
    extern "C" CK_RV name parameters                                                               \
    {                                                                                              \
        CK_##name function = nullptr;                                                              \
        if (const CK_RV rv = lookupModuleFunction(#name, &function); rv != CKR_OK)                 \
            return rv;                                                                             \
        return function arguments;                                                                 \
    }
KESTROVA_PKCS11_PLAIN_FUNCTIONS(KESTROVA_FORWARD)
KESTROVA_PKCS11_UNBLOCK_PIN(KESTROVA_FORWARD)
#undef KESTROVA_FORWARD

CK_FUNCTION_LIST_PTR pkcs11Forwarders()
{
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST functions{};
        functions.version = {2, 20};
        functions.C_Initialize = C_Initialize;
        functions.C_Finalize = C_Finalize;
        functions.C_GetFunctionList = C_GetFunctionList;
        functions.C_GetSlotList = C_GetSlotList;
#define KESTROVA_MEMBER(name, parameters, arguments) functions.name = name;
        KESTROVA_PKCS11_PLAIN_FUNCTIONS(KESTROVA_MEMBER)
#undef KESTROVA_MEMBER
        return functions;
    }();
    return &list;
}

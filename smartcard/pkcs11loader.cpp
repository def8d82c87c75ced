#include "smartcard/pkcs11loader.h"

#include "diag/report.h"
#include "diag/trace.h"
#include "platform/files.h"
#include "smartcard/profilestring.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/p11-kit.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KESTROVA_SYSTEM_DIR
#define KESTROVA_SYSTEM_DIR "/usr/lib"
#endif
#ifndef KESTROVA_PROGRAMS_DIR
#define KESTROVA_PROGRAMS_DIR "/opt"
#endif

namespace {

// Process-wide loader state, used from the GUI thread only, but for the module a watcher
// thread's forwarder call reads (see CallInFlight).
std::atomic<void*> g_module = nullptr;
bool g_initialised = false;
std::vector<ModuleAttempt> g_attempts; // of the last search

std::vector<std::string>* g_searchTrace = nullptr; // lines of the search running, held back

bool searchModule(const Pkcs11ModuleSearch& search, std::vector<std::string>& refusals);

// A line of the module search: held back while searchModule runs, which decides whether it goes
// into the trace.
void searchTrace(const std::string& line)
{
    if (g_searchTrace)
        g_searchTrace->push_back(line);
    else
        traceLog("%s", line.c_str());
}

const char* const moduleListPath = "./libp11.ini";
const char* const moduleListName = "libp11.ini";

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

// The module list decides which code runs in this process, and so does the module it names:
// neither is followed when someone else owns it or may change it, or the folder it lies in.
const platform::FileDemand kTrusted{.rootMayOwn = true, .onlyOwnerWrites = true};
const platform::FileDemand kTrustedFolder{.directory = true, .rootMayOwn = true, .onlyOwnerWrites = true};

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string workingDirectory()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

// Reads ./libp11.ini through one descriptor, after checking that descriptor and the folder it
// was found in. False when there is no list to follow; `refusal` then says why one that is
// there is not followed.
bool readModuleList(std::string& text, std::string& refusal)
{
    const int folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    const int fd = folder < 0 ? -1 : platform::openCheckedAt(folder, moduleListName, O_RDONLY, kTrusted, why);
    if (fd < 0) {
        const int error = errno;
        if (folder >= 0)
            close(folder);
        if (error != ENOENT)
            refusal = std::string(moduleListPath) + " is ignored: " + (why.empty() ? std::strerror(error) : why);
        return false;
    }
    struct stat info {};
    if (fstat(folder, &info) == 0)
        why = platform::fileRefusal(info, kTrustedFolder);
    else
        why = std::strerror(errno);
    close(folder);
    if (!why.empty()) {
        close(fd);
        refusal = std::string(moduleListPath) + " is ignored: its folder " + workingDirectory() + " is refused: " + why;
        return false;
    }
    const bool read = platform::readRest(fd, text);
    close(fd);
    if (!read)
        text.clear(); // read as an empty list
    return true;
}

// Why the module at `path` is not loaded, or empty when it may be. A bare file name, which
// the dynamic loader looks for in the system's library folders, is taken only from the
// built-in list. A path that leads nowhere is left to fail on loading.
std::string moduleRefusal(const std::string& path, bool builtIn)
{
    if (path.find('/') == std::string::npos ? !builtIn : path[0] != '/')
        return "it is not named by an absolute path";
    if (path[0] != '/')
        return {};
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return {};
    if (std::string why = platform::fileRefusal(info, kTrusted); !why.empty())
        return why;
    // The folder it is named in and, behind symbolic links, the one it really is in.
    std::vector<std::string> folders{folderOf(path)};
    if (char* real = realpath(path.c_str(), nullptr)) {
        if (const std::string folder = folderOf(real); folder != folders.front())
            folders.push_back(folder);
        std::free(real);
    }
    for (const std::string& folder : folders) {
        if (stat(folder.c_str(), &info) != 0)
            return "its folder " + folder + " cannot be checked: " + std::strerror(errno);
        if (std::string why = platform::fileRefusal(info, kTrustedFolder); !why.empty())
            return "its folder " + folder + " is refused: " + why;
    }
    return {};
}

// A module registered with p11-kit, as p11-kit names it and its file.
struct RegisteredModule {
    std::string name;
    std::string file;
    bool trust = false; // p11-kit's "trust-policy: yes": a source of trust anchors, never a card
};

// The modules registered with p11-kit, in p11-kit's order (by priority). p11-kit leaves out
// those its enable-in/disable-in rules keep from this program. p11-kit opens each to name it
// (unmanaged, not initialised) and they are let go here again: the one chosen is then loaded,
// checked, as every other candidate is, and the forwarders bind to it alone.
std::vector<RegisteredModule> registeredModules()
{
    std::vector<RegisteredModule> found;
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (!modules) {
        const char* message = p11_kit_message();
        searchTrace(std::string("p11-kit lists no modules: ") + (message ? message : "unknown error"));
        return found;
    }
    const auto text = [](char* value) {
        std::string copy = value ? value : "";
        std::free(value);
        return copy;
    };
    for (CK_FUNCTION_LIST** module = modules; *module; ++module)
        found.push_back({text(p11_kit_module_get_name(*module)), text(p11_kit_module_get_filename(*module)),
                         text(p11_kit_config_option(*module, "trust-policy")) == "yes"});
    p11_kit_modules_release(modules);
    return found;
}

// Whether the module just loaded shows a token in one of its slots. Asked of a module from the
// registry, where a desktop lists every card module it has (OpenSC beside a vendor's): the one
// that sees the card is taken before one that sees nothing. Initialised for the question only,
// through its own entry points looked up by name as the forwarders do: its function table
// may name ours where the module is not bound to its own symbols first.
bool showsAToken(void* module)
{
    const auto initialize = reinterpret_cast<CK_C_Initialize>(dlsym(module, "C_Initialize"));
    const auto getSlotList = reinterpret_cast<CK_C_GetSlotList>(dlsym(module, "C_GetSlotList"));
    const auto finalize = reinterpret_cast<CK_C_Finalize>(dlsym(module, "C_Finalize"));
    if (!initialize || !getSlotList || !finalize || initialize(nullptr) != CKR_OK)
        return false;
    CK_ULONG count = 0;
    const bool present = getSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count > 0;
    finalize(nullptr);
    return present;
}

// Forwarder calls that may be in the module. C_Finalize wakes a thread blocked in the module's
// C_WaitForSlotEvent, which then still runs module code on its way out: the module is unmapped
// only once every such call has left. Counted before the module is read, so that C_Finalize,
// which forgets the module before it looks at the count, sees every call that got the module.
std::atomic<int> g_callsInFlight = 0;

class CallInFlight {
public:
    CallInFlight() { g_callsInFlight.fetch_add(1); }
    ~CallInFlight() { g_callsInFlight.fetch_sub(1); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
};

// True once no forwarder call is in the module; false if one is still there after a while (a
// module whose wait C_Finalize does not end), which is then never unmapped.
bool callsLeftModule()
{
    constexpr auto kPatience = std::chrono::seconds(10);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (g_callsInFlight.load() != 0) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <typename Function>
CK_RV lookupModuleFunction(const char* name, Function* function)
{
    void* const module = g_module;
    if (!module)
        return CKR_GENERAL_ERROR;
    // Looked up on every call, so that a module loaded again is always the one used.
    *function = reinterpret_cast<Function>(dlsym(module, name));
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

void tryModuleCandidates(const std::vector<std::string>& candidates, const Pkcs11ModuleSearch& search, bool builtIn,
                         std::vector<std::string>& refusals)
{
    tryModuleCandidates(candidates, search, builtIn, builtIn ? "built-in" : "./libp11.ini", refusals);
}

void tryModuleCandidates(const std::vector<std::string>& candidates, const Pkcs11ModuleSearch& search, bool builtIn,
                         const std::string& source, std::vector<std::string>& refusals)
{
    if (g_module)
        return;
    const auto slash = search.ownModulePath.find_last_of('/');
    const std::string ownName =
        slash == std::string::npos ? search.ownModulePath : search.ownModulePath.substr(slash + 1);
    for (const std::string& candidate : candidates) {
        if (!ownName.empty() && equalsIgnoringCase(candidate, ownName)) {
            g_attempts.push_back({source, candidate, "skipped: it is this program"});
            continue;
        }
        const std::string path = expandModuleCandidate(candidate, search.systemDir, search.programsDir);
        if (const std::string why = moduleRefusal(path, builtIn); !why.empty()) {
            refusals.push_back("PKCS#11 module " + path + " is refused: " + why);
            searchTrace(refusals.back());
            g_attempts.push_back({source, path, "refused: " + why});
            continue;
        }
        if (void* module = dlopen(path.c_str(), pkcs11ModuleOpenFlags())) {
            g_module = module;
            g_attempts.push_back({source, path, "loaded"});
            return;
        }
        const char* error = dlerror();
        g_attempts.push_back({source, path, std::string("not loaded: ") + (error ? error : "unknown error")});
    }
}

void loadPkcs11Module(const Pkcs11ModuleSearch& search)
{
    std::vector<std::string> refusals;
    if (searchModule(search, refusals))
        return;
    std::string text = "Error: PKCS#11 dynamic link library not found!\n\n\nApplication will be closed!";
    for (const std::string& refusal : refusals)
        text += "\n\n" + refusal + ".";
    reportFatal(text, "", -2); // captioned with the application's name
}

bool findPkcs11Module(const Pkcs11ModuleSearch& search)
{
    std::vector<std::string> refusals;
    return searchModule(search, refusals);
}

const std::vector<ModuleAttempt>& pkcs11ModuleAttempts()
{
    return g_attempts;
}

namespace {

bool searchCandidates(const Pkcs11ModuleSearch& search, std::vector<std::string>& refusals);

// While a card is awaited the library is started again every second, and each start searches
// afresh: a search that went exactly as the one before is not traced again.
bool searchModule(const Pkcs11ModuleSearch& search, std::vector<std::string>& refusals)
{
    if (g_module)
        return true;
    const std::vector<ModuleAttempt> previous = std::move(g_attempts);
    g_attempts.clear();
    std::vector<std::string> lines;
    g_searchTrace = &lines;
    const bool found = searchCandidates(search, refusals);
    g_searchTrace = nullptr;
    if (g_attempts != previous)
        for (const std::string& line : lines)
            traceLog("%s", line.c_str());
    return found;
}

bool searchCandidates(const Pkcs11ModuleSearch& search, std::vector<std::string>& refusals)
{

    // A refused list is skipped as if it did not exist; the user learns why when nothing
    // loads, and the trace keeps it either way.
    std::string list;
    std::string listRefusal;
    const bool useList = readModuleList(list, listRefusal);
    if (!listRefusal.empty()) {
        searchTrace(listRefusal);
        refusals.push_back(listRefusal);
        g_attempts.push_back({"./libp11.ini", "", "refused: " + listRefusal});
    }

    if (!useList) {
        tryModuleCandidates(search.builtInCandidates, search, true, refusals);
    } else {
        for (int n = 1; !g_module; ++n) {
            const std::string candidate =
                profileStringOf(list, "SmartCardDynLoad", "Library" + std::to_string(n), "", 260);
            if (candidate.empty())
                break;
            tryModuleCandidates({candidate}, search, false, refusals);
        }
    }

    // A list that is followed is all there is: what the system registers is not taken instead.
    if (!g_module && !useList && search.p11KitRegistry) {
        searchTrace("Trying PKCS#11 modules registered with p11-kit...");
        std::string withoutToken; // the first that loaded but showed no card: taken when none does
        for (const RegisteredModule& module : registeredModules()) {
            if (g_module)
                break;
            if (module.trust) {
                searchTrace("p11-kit module " + module.name + " (" + module.file
                            + ") skipped: it is a trust-anchor module");
                g_attempts.push_back({"p11-kit registry", module.file, "skipped: trust-anchor module"});
                continue;
            }
            searchTrace("p11-kit module " + module.name + " (" + module.file + ") tried");
            tryModuleCandidates({module.file}, search, false, "p11-kit registry", refusals);
            if (g_module && !showsAToken(g_module)) {
                searchTrace("p11-kit module " + module.name + " shows no card; the other modules are asked first");
                g_attempts.back().result = "loaded, but it shows no card";
                dlclose(g_module);
                g_module = nullptr;
                if (withoutToken.empty())
                    withoutToken = module.file;
            }
        }
        // None sees a card yet: the first that loads waits for one.
        if (!g_module && !withoutToken.empty())
            tryModuleCandidates({withoutToken}, search, false, "p11-kit registry", refusals);
    }

    return g_module != nullptr;
}

} // namespace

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
    const CallInFlight inFlight;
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
    void* const module = g_module;
    const CK_RV rv = finalize(nullptr);
    // No call gets the module from here on; one still in it is waited for.
    g_module = nullptr;
    if (callsLeftModule())
        dlclose(module);
    else
        traceLog("A PKCS#11 call did not return after C_Finalize; the module stays loaded");
    g_initialised = false;
    return rv;
}

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    const CallInFlight inFlight;
    if (!g_module)
        loadPkcs11Module();
    CK_C_GetFunctionList getFunctionList = nullptr;
    if (const CK_RV rv = lookupModuleFunction("C_GetFunctionList", &getFunctionList); rv != CKR_OK)
        return rv;
    return getFunctionList(ppFunctionList);
}

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    const CallInFlight inFlight;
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
        const CallInFlight inFlight;                                                               \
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

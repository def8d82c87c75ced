#pragma once

#include "smartcard/pkcs11functions.h"

#include <string>
#include <vector>

// The executable exports the PKCS#11 entry points of pkcs11functions.h (plus C_Initialize,
// C_Finalize, C_GetFunctionList, C_GetSlotList) and this flag; each forwards to the module
// that the loader below chose. Their state is process-wide and lives until the process ends.

// True after a successful C_Initialize through the forwarders, until C_Finalize.
extern "C" bool isPKCS11Initialized();

// Where the modules registered with p11-kit are read (pkcs11.conf(5)). The user's own are read
// where p11-kit reads them, from the environment: $XDG_CONFIG_HOME/pkcs11 (by default
// ~/.config/pkcs11).
struct P11KitPaths {
    std::string systemConfig;   // the system's pkcs11.conf
    std::string systemModules;  // the administrator's ".module" files
    std::string packageModules; // the packages' ".module" files
    std::string moduleDir;      // where a "module:" that is not an absolute path is
};

// The build-time folders of the system's p11-kit.
const P11KitPaths& defaultP11KitPaths();

// Where the loader looks for a module.
struct Pkcs11ModuleSearch {
    std::string systemDir;   // what "%SYSTEM%" stands for, without a trailing separator
    std::string programsDir; // what "%APPDIR%" stands for, without a trailing separator
    std::vector<std::string> builtInCandidates; // tried when ./libp11.ini does not exist
    std::string ownModulePath; // a candidate equal to its file name is skipped
    bool p11KitRegistry = true; // last when ./libp11.ini does not exist, the modules registered with p11-kit
    P11KitPaths p11Kit = defaultP11KitPaths();
};

// The build-time directories, the built-in candidates and this executable's path.
const Pkcs11ModuleSearch& defaultPkcs11ModuleSearch();

// Loads a module when none is loaded: the "LibraryN" entries of section "SmartCardDynLoad"
// of ./libp11.ini in order, and nothing else when that file exists (empty, or without
// Library1, it names none); when it does not exist, the built-in candidates and then, when
// none of them loads, the modules registered with p11-kit, read here as p11-kit reads them
// (user-config, the user's registrations before the administrator's before the packages',
// priority order, enable-in/disable-in) but only the chosen one loaded, leaving out
// trust-policy modules (p11-kit's trust module, the system's CA certificates). p11-kit reads no
// user's registrations for root, in a setuid or setgid program or with P11_KIT_NO_USER_CONFIG.
// The file is read through one descriptor and followed only when it is a regular file (not a
// symbolic link) of the user (or root) that nobody else may change, in a folder of the user
// (or root) that nobody else may change; a group that may change either must be the owner's
// own private group. Otherwise it counts as missing, and the reason goes to the trace. Returns
// whether a module is loaded; when none is, pkcs11ModuleMissingReport tells why. The
// forwarders that load (C_Initialize, C_GetFunctionList, C_GetSlotList) then return
// CKR_GENERAL_ERROR, as every forwarder does without a module: the program decides.
bool loadPkcs11Module(const Pkcs11ModuleSearch& search = defaultPkcs11ModuleSearch());

// After a search that loaded nothing, the user's report of it: "Error: PKCS#11 dynamic link
// library not found!\n\n\nApplication will be closed!", then each refusal's reason. Empty
// after a search that loaded a module.
const std::string& pkcs11ModuleMissingReport();

// One candidate the last search tried, in order.
struct ModuleAttempt {
    std::string source; // where it was named: "./libp11.ini", "built-in", "p11-kit registry"
    std::string path;   // as tried, after expansion (empty for a list that was refused)
    std::string result; // "loaded", or why it was not
    bool operator==(const ModuleAttempt&) const = default;
};
const std::vector<ModuleAttempt>& pkcs11ModuleAttempts();

// Tries the candidates in order until one loads, unless a module is loaded already. A module
// is named by an absolute path (a built-in candidate may also give a bare file name, looked for
// in the dynamic loader's search folders). It is opened one path component at a time from the
// root down without following links on its own: each folder must be of the user (or root) and
// nobody else's to change (in a sticky folder others may write, like /tmp, only the user's or
// root's entries are passed), a symbolic link is followed only from such a folder, and the file
// is checked as the list is; the very file checked is then loaded through its descriptor. A
// refused candidate is skipped, its reason traced and added to `refusals`.
void tryModuleCandidates(const std::vector<std::string>& candidates, const Pkcs11ModuleSearch& search, bool builtIn,
                         std::vector<std::string>& refusals);
// The same, for candidates named by `source` (see ModuleAttempt).
void tryModuleCandidates(const std::vector<std::string>& candidates, const Pkcs11ModuleSearch& search, bool builtIn,
                         const std::string& source, std::vector<std::string>& refusals);

// Replaces the first "%SYSTEM%", then the first "%APPDIR%" (exact case) of a candidate.
std::string expandModuleCandidate(const std::string& candidate, const std::string& systemDir,
                                  const std::string& programsDir);

// dlopen flags for a module: its own symbols first, so it keeps its own function table.
int pkcs11ModuleOpenFlags();

// The dlopen handle of the loaded module, null when none is loaded.
void* loadedPkcs11Module();

// The path of the loaded module's file as the loader reached it, without links; empty when
// none is loaded. (The dynamic loader knows it as /proc/self/fd/N, a descriptor kept open
// while the module is mapped.)
std::string loadedPkcs11ModulePath();

// A function list whose members are the exported forwarders (null where not exported).
CK_FUNCTION_LIST_PTR pkcs11Forwarders();

#include "smartcard/pkcs11loader.h"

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
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/auxv.h>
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
#ifndef KESTROVA_P11KIT_SYSCONF_DIR
#define KESTROVA_P11KIT_SYSCONF_DIR "/etc"
#endif
#ifndef KESTROVA_P11KIT_PACKAGE_MODULES
#define KESTROVA_P11KIT_PACKAGE_MODULES "/usr/share/p11-kit/modules"
#endif
#ifndef KESTROVA_P11KIT_MODULE_DIR
#define KESTROVA_P11KIT_MODULE_DIR KESTROVA_SYSTEM_DIR "/pkcs11"
#endif

namespace {

// Process-wide loader state, used from the GUI thread only, but for the module a watcher
// thread's forwarder call reads (see CallInFlight).
std::atomic<void*> g_module = nullptr;
bool g_initialised = false;
std::vector<ModuleAttempt> g_attempts; // of the last search
std::string g_missingReport;           // of the last search that loaded nothing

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
const platform::FileDemand kOwnedFolder{.directory = true, .rootMayOwn = true};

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

// The parts of a path, last first.
std::vector<std::string> componentsLastFirst(const std::string& path)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    std::reverse(parts.begin(), parts.end());
    return parts;
}

// A file reached from the root down, through folders nobody else may change.
struct CheckedFile {
    int fd = -1;          // open for reading, closed on exec
    std::string realPath; // the way the walk took, without links
    std::string refusal;  // why it is refused
    int error = 0;        // with neither a descriptor nor a refusal: why there is none (ENOENT...)
};

// Opens `path` (absolute) one component at a time, never letting the system follow a link: each
// folder from the root down must be root's or the user's and nobody else's to change, except a
// sticky one (/tmp) whose entry on the way is root's or the user's, which nobody else may then
// rename or remove. A symbolic link is read from such a folder and its target walked the same
// way. What is at the end must meet `demand` and is opened from the entry that was checked.
CheckedFile openTrusted(const std::string& path, const platform::FileDemand& demand)
{
    struct Folder {
        int fd;
        std::string path;
        std::string othersMayAdd; // why the folder alone would be refused, when it is sticky
    };
    std::vector<Folder> folders;
    CheckedFile file;
    const auto finish = [&](std::string refusal, int error = 0) {
        for (const Folder& folder : folders)
            close(folder.fd);
        file.refusal = std::move(refusal);
        file.error = error;
        return file;
    };
    // Takes the folder open at `fd` as the next on the way, or says why not.
    const auto enter = [&](int fd, const std::string& folderPath) -> std::string {
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            const std::string why = std::strerror(errno);
            close(fd);
            return "its folder " + folderPath + " cannot be checked: " + why;
        }
        std::string why = platform::fileRefusal(info, kTrustedFolder);
        const bool sticky = !why.empty() && (info.st_mode & S_ISVTX) && platform::fileRefusal(info, kOwnedFolder).empty();
        if (!why.empty() && !sticky) {
            close(fd);
            return "its folder " + folderPath + " is refused: " + why;
        }
        folders.push_back({fd, folderPath, sticky ? why : std::string()});
        return {};
    };
    if (path.empty() || path[0] != '/')
        return finish("it is not named by an absolute path");
    if (std::string why = enter(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/"); !why.empty())
        return finish(why);
    std::vector<std::string> pending = componentsLastFirst(path);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (folders.size() > 1) {
                close(folders.back().fd);
                folders.pop_back();
            }
            continue;
        }
        const Folder& here = folders.back();
        const std::string entryPath = (here.path == "/" ? "" : here.path) + "/" + name;
        const int fd = openat(here.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0) {
            const int error = errno;
            if (fd >= 0)
                close(fd);
            return finish({}, error);
        }
        if (!here.othersMayAdd.empty() && info.st_uid != geteuid() && info.st_uid != 0) {
            close(fd);
            return finish("its folder " + here.path + " is refused: " + here.othersMayAdd);
        }
        if (S_ISLNK(info.st_mode)) {
            close(fd);
            char target[4096];
            const ssize_t length = readlinkat(here.fd, name.c_str(), target, sizeof target);
            if (++links > 40 || length <= 0 || length == sizeof target)
                return finish({}, length < 0 ? errno : ELOOP);
            if (target[0] == '/')
                while (folders.size() > 1) {
                    close(folders.back().fd);
                    folders.pop_back();
                }
            const std::vector<std::string> parts = componentsLastFirst(std::string(target, std::size_t(length)));
            pending.insert(pending.end(), parts.begin(), parts.end());
            continue;
        }
        if (S_ISDIR(info.st_mode) && !pending.empty()) {
            if (std::string why = enter(fd, entryPath); !why.empty())
                return finish(why);
            continue;
        }
        if (!pending.empty()) {
            close(fd);
            return finish({}, ENOTDIR);
        }
        close(fd);
        if (std::string why = platform::fileRefusal(info, demand); !why.empty())
            return finish(why);
        // Opened from the entry checked, and taken only if it is still the file checked.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (demand.directory ? O_DIRECTORY : 0);
        const int opened = openat(here.fd, name.c_str(), flags);
        struct stat now {};
        if (opened < 0 || fstat(opened, &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
            if (opened >= 0)
                close(opened);
            return finish("it was replaced while it was checked");
        }
        fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
        file.fd = opened;
        file.realPath = entryPath;
        return finish({});
    }
    return finish({}, EISDIR);
}

// The folders the dynamic loader searches for a bare file name (LD_LIBRARY_PATH where it counts,
// the program's own run paths, the system's folders); not those only its cache knows.
std::vector<std::string> librarySearchFolders()
{
    std::vector<std::string> folders;
    void* self = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size {};
    if (self && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i)
                folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    if (self)
        dlclose(self);
    return folders;
}

// The module file a candidate names, opened and checked (see openTrusted).
CheckedFile openModuleFile(const std::string& path)
{
    if (path.find('/') != std::string::npos)
        return openTrusted(path, kTrusted);
    // The first folder that has it counts, as for the dynamic loader.
    for (const std::string& folder : librarySearchFolders())
        if (CheckedFile file = openTrusted(folder + "/" + path, kTrusted); file.fd >= 0 || !file.refusal.empty())
            return file;
    CheckedFile none;
    none.error = ENOENT;
    return none;
}

// Modules the loader mapped through a descriptor, under the name the dynamic loader then keeps
// for them ("/proc/self/fd/N"). The dynamic loader remembers that name for the object it
// returned, also when the file was mapped already under another name (and it finds it by its
// device and inode): so the descriptor stays open while the object is mapped, and the name
// never comes to stand for another file. A file loaded again is opened under its first name.
struct Mapping {
    std::string name;
    int fd;
    dev_t device;
    ino_t inode;
    std::string realPath;
};
std::vector<Mapping> g_mappings;

// After a dlclose: the descriptors of modules no longer mapped are closed.
void forgetUnmapped()
{
    std::erase_if(g_mappings, [](const Mapping& mapping) {
        if (void* still = dlopen(mapping.name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(still);
            return false;
        }
        close(mapping.fd);
        return true;
    });
}

// Loads the file checked, through its descriptor; null with the loader's error, naming the file
// by its real path, when it does not load.
void* openModule(CheckedFile& file, std::string& error)
{
    struct stat info {};
    const bool known = fstat(file.fd, &info) == 0;
    forgetUnmapped();
    for (const Mapping& mapping : g_mappings)
        if (known && mapping.device == info.st_dev && mapping.inode == info.st_ino) {
            // The same file, mapped still: its first name leads to it.
            close(file.fd);
            file.fd = -1;
            return dlopen(mapping.name.c_str(), pkcs11ModuleOpenFlags());
        }
    const std::string name = "/proc/self/fd/" + std::to_string(file.fd);
    void* module = dlopen(name.c_str(), pkcs11ModuleOpenFlags());
    if (!module) {
        const char* text = dlerror();
        error = text ? text : "unknown error";
        replaceFirst(error, name, file.realPath);
        close(file.fd);
    } else {
        g_mappings.push_back({name, file.fd, info.st_dev, info.st_ino, file.realPath});
    }
    file.fd = -1;
    return module;
}

// A module registered with p11-kit, as p11-kit names it and its file.
struct RegisteredModule {
    std::string name;
    std::string file;
    bool trust = false; // p11-kit's "trust-policy: yes": a source of trust anchors, never a card
};

using P11KitConfig = std::map<std::string, std::string>;

// "name: value" lines, blank lines and "#" comments, as p11-kit reads its files; false, with the
// line, when one is none of these.
bool parseP11KitConfig(const std::string& text, P11KitConfig& fields, std::string& badLine)
{
    const auto trim = [](std::string value) {
        const auto first = value.find_first_not_of(" \t\r\f\v");
        if (first == std::string::npos)
            return std::string();
        return value.substr(first, value.find_last_not_of(" \t\r\f\v") - first + 1);
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            badLine = line;
            return false;
        }
        fields[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return true;
}

// What a p11-kit registration search keeps: its trace goes through searchTrace, every file it
// refuses into the attempts and the refusals.
class P11KitReader {
public:
    explicit P11KitReader(std::vector<std::string>& refusals) : refusals_(refusals) {}

    // Reads the file at `path` into `fields`; false when it is missing or refused (traced).
    bool read(const std::string& path, P11KitConfig& fields)
    {
        CheckedFile file = openTrusted(path, kTrusted);
        if (!file.refusal.empty()) {
            refuse(path, file.refusal);
            return false;
        }
        if (file.fd < 0)
            return false;
        std::string text;
        const bool read = platform::readRest(file.fd, text);
        close(file.fd);
        std::string badLine;
        if (!read) {
            refuse(path, std::strerror(errno));
            return false;
        }
        if (!parseP11KitConfig(text, fields, badLine)) {
            refuse(path, "its line \"" + badLine + "\" is not \"name: value\"");
            return false;
        }
        return true;
    }

    // The regular files of the folder at `path`, by name; none when it is missing or refused.
    std::vector<std::string> list(const std::string& path)
    {
        std::vector<std::string> names;
        CheckedFile folder = openTrusted(path, kTrustedFolder);
        if (!folder.refusal.empty())
            refuse(path, folder.refusal);
        DIR* entries = folder.fd < 0 ? nullptr : fdopendir(folder.fd);
        if (!entries) {
            if (folder.fd >= 0)
                close(folder.fd);
            return names;
        }
        while (const dirent* entry = readdir(entries))
            if (entry->d_type != DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        closedir(entries);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    void refuse(const std::string& path, const std::string& why)
    {
        refusals_.push_back("p11-kit configuration " + path + " is ignored: " + why);
        searchTrace(refusals_.back());
        g_attempts.push_back({"p11-kit registry", path, "refused: " + why});
    }

    std::vector<std::string>& refusals_;
};

enum class UserConfig { none, merge, only };

// p11-kit's user-config setting: `fallback` when it is not set, nothing when it is not understood.
std::optional<UserConfig> userConfigMode(const P11KitConfig& config, UserConfig fallback)
{
    const auto value = config.find("user-config");
    if (value == config.end())
        return fallback;
    if (value->second == "none")
        return UserConfig::none;
    if (value->second == "merge")
        return UserConfig::merge;
    if (value->second == "only" || value->second == "override")
        return UserConfig::only;
    return std::nullopt;
}

// Why p11-kit would read none of the user's own configuration, or empty when it would.
std::string userConfigRefusal()
{
    if (getauxval(AT_SECURE))
        return "the program runs setuid or setgid";
    if (getuid() == 0)
        return "the program runs as root";
    if (secure_getenv("P11_KIT_NO_USER_CONFIG"))
        return "P11_KIT_NO_USER_CONFIG is set";
    return {};
}

// The user's own p11-kit folder: $XDG_CONFIG_HOME/pkcs11, by default ~/.config/pkcs11.
std::string userP11KitFolder()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/pkcs11";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/pkcs11";
    const passwd* user = getpwuid(getuid());
    return user ? std::string(user->pw_dir) + "/.config/pkcs11" : std::string();
}

// A registration's name, from its file's: without ".module" where p11-kit takes it off.
std::string registrationName(const std::string& file)
{
    const bool named = file.size() > 7 && file.ends_with(".module") && std::isalnum(static_cast<unsigned char>(file[0]))
        && std::all_of(file.begin(), file.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '-' || c == '.';
           });
    return named ? file.substr(0, file.size() - 7) : file;
}

// Whether p11-kit's enable-in/disable-in lets this program load the module.
bool enabledHere(const P11KitConfig& config, std::string& rule)
{
    const auto listed = [](const std::string& list, const std::string& program) {
        std::size_t at = 0;
        while (at < list.size()) {
            const std::size_t end = std::min(list.find_first_of(", \t\n\r\f\v", at), list.size());
            if (list.compare(at, end - at, program) == 0 && end - at == program.size())
                return true;
            at = end + 1;
        }
        return false;
    };
    const std::string program = program_invocation_short_name;
    if (const auto enableIn = config.find("enable-in"); enableIn != config.end()) {
        rule = "enable-in: " + enableIn->second;
        return listed(enableIn->second, program);
    }
    if (const auto disableIn = config.find("disable-in"); disableIn != config.end()) {
        rule = "disable-in: " + disableIn->second;
        return !listed(disableIn->second, program);
    }
    return true;
}

// The modules registered with p11-kit that it would load in this program, read as p11-kit reads
// them but loading none of them: the user's registrations (unless user-config or the way the
// program runs keeps them out), then the administrator's, then the packages' (unless
// user-config is "only"), a registration of the same name filling in only what an earlier one
// left unset; ordered by priority, highest first, then by name. Registrations skipped are traced.
std::vector<RegisteredModule> registeredModules(const P11KitPaths& paths, std::vector<std::string>& refusals)
{
    P11KitReader reader(refusals);
    P11KitConfig system;
    reader.read(paths.systemConfig, system);
    std::optional<UserConfig> mode = userConfigMode(system, UserConfig::merge);
    std::string userFolder;
    if (mode && *mode != UserConfig::none) {
        if (const std::string why = userConfigRefusal(); !why.empty()) {
            searchTrace("p11-kit user registrations are not read: " + why);
            mode = UserConfig::none;
        } else {
            userFolder = userP11KitFolder();
            P11KitConfig user;
            reader.read(userFolder + "/pkcs11.conf", user);
            mode = userConfigMode(user, *mode);
            if (mode == UserConfig::none)
                searchTrace("p11-kit user registrations are not read: user-config: none in " + userFolder + "/pkcs11.conf");
        }
    }
    if (!mode) {
        searchTrace("p11-kit lists no modules: user-config is none of none, merge, only, override");
        return {};
    }
    if (*mode == UserConfig::only)
        searchTrace("p11-kit system registrations are not read: user-config: only");

    std::vector<std::string> folders;
    if (*mode != UserConfig::none)
        folders.push_back(userFolder + "/modules");
    if (*mode != UserConfig::only) {
        folders.push_back(paths.systemModules);
        folders.push_back(paths.packageModules);
    }
    std::map<std::string, P11KitConfig> configs;
    std::map<std::string, std::string> origins; // the file each registration was first read from
    for (const std::string& folder : folders)
        for (const std::string& file : reader.list(folder)) {
            P11KitConfig fields;
            if (!reader.read(folder + "/" + file, fields))
                continue;
            const std::string name = registrationName(file);
            searchTrace("p11-kit registration " + folder + "/" + file + " read");
            origins.try_emplace(name, folder + "/" + file);
            configs[name].merge(fields); // what is set already stays
        }

    struct Ranked {
        int priority;
        RegisteredModule module;
    };
    std::vector<Ranked> ranked;
    for (const auto& entry : configs) {
        // Named, not bound: a lambda may not capture a structured binding in every compiler.
        const std::string& name = entry.first;
        const P11KitConfig& config = entry.second;
        const auto field = [&](const char* key) {
            const auto value = config.find(key);
            return value == config.end() ? std::string() : value->second;
        };
        const std::string skipped = "p11-kit registration " + name + " (" + origins[name] + ") skipped: ";
        std::string rule;
        std::string why;
        if (!enabledHere(config, rule))
            why = "it is for other programs (" + rule + ")";
        else if (!field("remote").empty())
            why = "it is reached through a remote command, which this program does not run";
        else if (field("module").empty())
            why = "it names no module";
        if (!why.empty()) {
            searchTrace(skipped + why);
            g_attempts.push_back({"p11-kit registry", origins[name], "skipped: " + why});
            continue;
        }
        std::string file = field("module");
        if (file[0] != '/')
            file = paths.moduleDir + "/" + file;
        ranked.push_back({std::atoi(field("priority").c_str()), {name, file, field("trust-policy") == "yes"}});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.priority > b.priority; });
    std::vector<RegisteredModule> found;
    for (Ranked& entry : ranked)
        found.push_back(std::move(entry.module));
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

const P11KitPaths& defaultP11KitPaths()
{
    static const P11KitPaths paths{
        KESTROVA_P11KIT_SYSCONF_DIR "/pkcs11/pkcs11.conf",
        KESTROVA_P11KIT_SYSCONF_DIR "/pkcs11/modules",
        KESTROVA_P11KIT_PACKAGE_MODULES,
        KESTROVA_P11KIT_MODULE_DIR,
    };
    return paths;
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
        // A bare file name, which the dynamic loader looks for in the system's library folders,
        // is taken only from the built-in list.
        CheckedFile file;
        if (path.find('/') == std::string::npos ? !builtIn : path[0] != '/')
            file.refusal = "it is not named by an absolute path";
        else
            file = openModuleFile(path);
        if (!file.refusal.empty()) {
            refusals.push_back("PKCS#11 module " + path + " is refused: " + file.refusal);
            searchTrace(refusals.back());
            g_attempts.push_back({source, path, "refused: " + file.refusal});
            continue;
        }
        if (file.fd < 0) {
            g_attempts.push_back({source, path,
                                  "not loaded: " + path + ": cannot open shared object file: " + std::strerror(file.error)});
            continue;
        }
        std::string error;
        if (void* module = openModule(file, error)) {
            g_module = module;
            g_attempts.push_back({source, path, "loaded"});
            return;
        }
        g_attempts.push_back({source, path, "not loaded: " + error});
    }
}

bool loadPkcs11Module(const Pkcs11ModuleSearch& search)
{
    std::vector<std::string> refusals;
    g_missingReport.clear();
    if (searchModule(search, refusals))
        return true;
    g_missingReport = "Error: PKCS#11 dynamic link library not found!\n\n\nApplication will be closed!";
    for (const std::string& refusal : refusals)
        g_missingReport += "\n\n" + refusal + ".";
    return false;
}

const std::string& pkcs11ModuleMissingReport()
{
    return g_missingReport;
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
        for (const RegisteredModule& module : registeredModules(search.p11Kit, refusals)) {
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
                forgetUnmapped();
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

std::string loadedPkcs11ModulePath()
{
    link_map* map = nullptr;
    if (void* module = g_module; !module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return {};
    for (const Mapping& mapping : g_mappings)
        if (mapping.name == map->l_name)
            return mapping.realPath;
    return map->l_name;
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
    if (callsLeftModule()) {
        dlclose(module);
        forgetUnmapped();
    } else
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

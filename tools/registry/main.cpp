// kestrova-registry: writes keys and values into the registry hive files that Kestrova reads,
// through the program's own hive code, for administrators, packagers, the demo and the tests.

#include "app/expiry/expirycheck.h"
#include "config/configuration.h"
#include "platform/registry/registry.h"
#include "platform/registry/registrynames.h"
#include "service/credentials.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <strings.h>
#include <sysexits.h>
#include <vector>

namespace {

using platform::RegistryValue;

constexpr const char* kProgram = "kestrova-registry";

const char* const kUsage =
    "Usage: kestrova-registry set DIR KEY [NAME=TEXT | --number NAME=N]...\n"
    "       kestrova-registry unset DIR KEY NAME...\n"
    "       kestrova-registry provider DIR [--name NAME] [--kind KIND] [--type N]\n"
    "       kestrova-registry middleware DIR INSTALL_DIR [VERSION]...\n"
    "       kestrova-registry --help | --version\n";

const char* const kHelp =
    "Writes keys and values into the registry hive files that Kestrova reads.\n"
    "\n"
    "DIR is the existing configuration directory that holds the hive (DIR/kestrova/registry): the\n"
    "user's ($XDG_CONFIG_HOME, ~/.config) or the machine's (/etc/xdg, an entry of\n"
    "$XDG_CONFIG_DIRS). KEY is a backslash-separated path of at least two names, such as\n"
    "'Software\\Traven\\Vovire'; names match existing ones without regard to case.\n"
    "\n"
    "Commands:\n"
    "  set         creates KEY when it is missing and sets its values: NAME=TEXT a text,\n"
    "              --number NAME=N a 32-bit number (0 to 4294967295); other values stay;\n"
    "              warns of a KEY or NAME the program does not read, and writes it all the same\n"
    "  unset       removes the values NAME of KEY, saying which it removed and which were not there\n"
    "  provider    registers a signing provider: key SOFTWARE\\Kestrova\\Providers\\NAME with\n"
    "              Kind (text, default \"card\") and Type (number, default 1); the default\n"
    "              NAME is \"Personal CSP\"\n"
    "  middleware  registers the card middleware as its installer does: INSTALL_DIR as the\n"
    "              install directory of the current version (the last VERSION, default\n"
    "              4.10.2), each VERSION as an installed version\n"
    "\n"
    "Exit status: 0 done, 64 wrong usage or a name that cannot name a key, 65 a hive file\n"
    "that is not a hive (left as it is), 66 a DIR that is not an existing directory, 74 a\n"
    "hive file that cannot be read or written.\n"
    "More in the manual: man kestrova-registry\n";

// Failures carry their exit status and a message for standard error.
struct Failure {
    // A sysexits value, which main returns as the exit status of the process; EX_USAGE also makes
    // main print the usage.
    int status;
    std::string message;
};

// The exception unwinds to main, the one place that prints it. Since neither function returns, a
// function with a result, such as run, may end in a call of usageError.
[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }
[[noreturn]] void usageError(const std::string& message) { fail(EX_USAGE, message); }

std::vector<std::string> splitKeyPath(const std::string& path)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        names.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return names;
        start = end + 1;
    }
}

// Each name of a key path becomes a directory, a file or a part of a key inside a file.
void checkKeyPath(const std::string& path)
{
    const std::vector<std::string> names = splitKeyPath(path);
    for (const std::string& name : names)
        if (!platform::isKeyName(name))
            usageError("'" + name + "' in '" + path + "' cannot name a key");
    if (names.size() < 2)
        usageError("'" + path + "' has one name; a key that holds values has at least two ('SOFTWARE\\Example')");
}

// A single key name, such as a provider name or a version, that is to stand below a key.
void checkName(const std::string& name, const char* what)
{
    // A backslash is refused here because the callers append the name to a key path, where "4\10"
    // would make two nested keys instead of one.
    if (!platform::isKeyName(name) || name.find('\\') != std::string::npos)
        usageError("'" + name + "' cannot name a key (" + what + ")");
}

uint32_t parseNumber(const std::string& text, const std::string& what)
{
    // Parsed in 64 bits, so that 4294967296 is seen to be too large instead of wrapping to 0.
    unsigned long long number = 0;
    const char* end = text.data() + text.size();
    // from_chars takes decimal digits only: no leading space, no sign and no 0x. For "12x" it
    // stops at the x, and the comparison of stop with end refuses the text.
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || stop != end || number > 0xffffffffULL)
        usageError(what + ": '" + text + "' is not a number from 0 to 4294967295");
    return static_cast<uint32_t>(number);
}

struct Assignment {
    std::string name;
    RegistryValue value;
};

Assignment parseAssignment(const std::string& text, bool number)
{
    // The first equals sign separates, so "Path=a=b" sets Path to "a=b". "Name=" is an empty text,
    // but as a number it is refused by parseNumber.
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        usageError("'" + text + "' is not NAME=VALUE");
    const std::string name = text.substr(0, equals), value = text.substr(equals + 1);
    return {name, number ? RegistryValue::fromNumber(parseNumber(value, name)) : RegistryValue::fromText(value)};
}

// Makes DIR's hive the one this process writes. The hive code writes only the current user's
// hive, found through XDG_CONFIG_HOME; a machine hive is written the same way by naming it so.
void useHiveIn(const std::string& dir)
{
    if (dir.empty())
        usageError("the configuration directory is empty");
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, error);
    if (error)
        fail(EX_IOERR, dir + ": " + error.message());
    // A mistyped DIR would otherwise become a new tree that nothing reads.
    const std::filesystem::file_status status = std::filesystem::status(absolute, error);
    if (status.type() != std::filesystem::file_type::directory)
        fail(EX_NOINPUT, "the configuration directory '" + dir + "' "
                             + (status.type() == std::filesystem::file_type::not_found ? std::string("does not exist")
                                : error ? "cannot be examined: " + error.message()
                                        : std::string("is not a directory"))
                             + "; it is not created, only the hive inside it");
    setenv("XDG_CONFIG_HOME", absolute.c_str(), 1);
    // Every user's program reads a machine hive: what is created here is readable by all.
    umask(umask(0) & 022);
}

// Returns only on success. Any other status is thrown as a Failure, so writeKey stops at the first
// step that fails, and the steps done before it stay written.
void check(int32_t status, const std::string& key)
{
    if (status == platform::RegistrySuccess)
        return;
    // Looked up only on failure, to tell the user in the message which directory was meant.
    const std::string hive = platform::registryHiveDirectories(platform::RegistryRoot::CurrentUser).front();
    switch (status) {
    case platform::RegistryInvalidData:
        fail(EX_DATAERR, "the hive file of key '" + key + "' below " + hive
                             + " is not a hive file (a JSON object of keys holding texts and numbers); "
                               "it was left as it is");
    case platform::RegistryAccessDenied:
        fail(EX_IOERR, "the hive file of key '" + key + "' below " + hive
                           + " cannot be read or written (its permissions or those of a folder above it?)");
    case platform::RegistryInvalidName:
        usageError("'" + key + "' cannot name a key");
    default:
        // A status without a case of its own keeps its number in the message, as nothing more is
        // known about it here.
        fail(EX_SOFTWARE, "writing key '" + key + "' below " + hive + " failed with code " + std::to_string(status));
    }
}

// Creates the key when it is missing and sets the values, each in one locked read-modify-write.
void writeKey(const std::string& key, const std::vector<Assignment>& values)
{
    platform::RegistryKey registryKey;
    // The key is created even when there are no values; runMiddleware relies on this to make keys
    // that only have to exist.
    check(registryKey.create(platform::RegistryRoot::CurrentUser, key), key);
    for (const Assignment& assignment : values)
        check(registryKey.setValue(assignment.name, assignment.value), key);
}

// The keys the program reads and the value names it reads in each, from the reading code's own
// constants; "*" in a path stands for any one name (a provider, a version).
struct KnownKey {
    std::string path;
    std::vector<std::string> values;
};

const std::vector<KnownKey>& knownKeys()
{
    using namespace registrynames;
    const std::string record = kCertificateRecordKeyPath;
    static const std::vector<KnownKey> keys = {
        {kSettingsKeyPath,
         {kHttpsServerValue, kEnableProxyValue, kProxyNameValue, kProxyPortValue, kProxyUsernameValue,
          kProxyPasswordValue, kProxyPasswordOutdatedValue, kClientKeyFileValue, kCaCertificateFileValue,
          kReminderDaysValue}},
        {record, {kRecordHolderValue, kLastReminderValue}},
        {record + '\\' + kDigitalSignatureKind, {kRecordSerialNumberValue, kRecordKeyUsageValue, kRecordNotAfterValue}},
        {record + '\\' + kNonRepudiationKind, {kRecordSerialNumberValue, kRecordKeyUsageValue, kRecordNotAfterValue}},
        {std::string(kProvidersKeyPath) + "\\*", {kProviderKindValue, kProviderTypeValue}},
        {kPersonalKeyPath, {kCurrentVersionValue}},
        {std::string(kPersonalKeyPath) + "\\*", {kPersonalInstallValue}},
        {kPersonalVersionsKeyPath, {}},
        {std::string(kPersonalVersionsKeyPath) + "\\*", {}},
    };
    return keys;
}

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Whether the first names of `pattern` match `names`, as the registry matches them: without
// regard to case.
bool matchesStart(const std::vector<std::string>& pattern, const std::vector<std::string>& names)
{
    if (pattern.size() < names.size())
        return false;
    for (size_t i = 0; i < names.size(); ++i)
        if (pattern[i] != "*" && !sameName(pattern[i], names[i]))
            return false;
    return true;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

void warn(const std::string& message) { std::fprintf(stderr, "%s: warning: %s\n", kProgram, message.c_str()); }

// A misspelt key or value name would be written and never read: says so, and what is read there.
void warnOfUnreadNames(const std::string& key, const std::vector<Assignment>& values)
{
    const std::vector<std::string> names = splitKeyPath(key);
    const KnownKey* known = nullptr;
    bool above = false; // a key on the way to one the program reads, which it reads no values of
    std::vector<std::string> paths;
    for (const KnownKey& candidate : knownKeys()) {
        const std::vector<std::string> pattern = splitKeyPath(candidate.path);
        if (matchesStart(pattern, names)) {
            if (pattern.size() == names.size())
                known = &candidate;
            else
                above = true;
        }
        paths.push_back(candidate.path);
    }
    if (!known && !above) {
        warn("the program reads no key '" + key + "'; the keys it reads: " + joined(paths));
        return;
    }
    const std::vector<std::string> readHere = known ? known->values : std::vector<std::string>{};
    for (const Assignment& assignment : values) {
        const bool read = std::any_of(readHere.begin(), readHere.end(),
                                      [&](const std::string& name) { return sameName(name, assignment.name); });
        if (!read)
            warn("the program reads no value '" + assignment.name + "' of key '" + key + "'; "
                 + (readHere.empty() ? std::string("it reads none there") : "the ones it reads there: " + joined(readHere)));
    }
}

bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }
// A lone "-" is an ordinary argument, while "-1" counts as an option and needs "--" before it.
bool isOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

int printUsage()
{
    std::fputs(kUsage, stdout);
    return EX_OK;
}

// The value of an option that takes one.
std::string optionValue(const std::vector<std::string>& args, size_t& i)
{
    // Moves the caller's index on to the value, so that the caller's loop does not read it again
    // as an argument. The value is taken as it stands, even when it begins with '-'.
    if (i + 1 >= args.size())
        usageError(args[i] + " needs a value");
    return args[++i];
}

int runSet(const std::vector<std::string>& args)
{
    std::vector<std::string> operands;
    std::vector<Assignment> values;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && isHelp(arg)) {
            return printUsage();
        } else if (options && (arg == "-n" || arg == "--number")) {
            values.push_back(parseAssignment(optionValue(args, i), true));
        } else if (options && isOption(arg)) {
            usageError("unknown option " + arg + " (a NAME that begins with '-' follows --)");
        } else if (operands.size() < 2) {
            operands.push_back(arg);
        } else {
            values.push_back(parseAssignment(arg, false));
        }
    }
    if (operands.size() < 2)
        usageError("set needs DIR and KEY");
    checkKeyPath(operands[1]);
    useHiveIn(operands[0]);
    warnOfUnreadNames(operands[1], values);
    writeKey(operands[1], values);
    return EX_OK;
}

// The operands of a command that takes no option of its own; false when help was asked for.
bool plainOperands(const std::vector<std::string>& args, const std::string& dashHint,
                   std::vector<std::string>& operands)
{
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--")
            options = false;
        else if (options && isHelp(arg))
            return false;
        else if (options && isOption(arg))
            usageError("unknown option " + arg + dashHint);
        else
            operands.push_back(arg);
    }
    return true;
}

int runUnset(const std::vector<std::string>& args)
{
    std::vector<std::string> operands;
    if (!plainOperands(args, " (a NAME that begins with '-' follows --)", operands))
        return printUsage();
    if (operands.size() < 3)
        usageError("unset needs DIR, KEY and at least one NAME");
    const std::string& keyPath = operands[1];
    checkKeyPath(keyPath);
    useHiveIn(operands[0]);
    platform::RegistryKey key;
    const int32_t opened = key.open(platform::RegistryRoot::CurrentUser, keyPath);
    if (opened != platform::RegistryNotFound)
        check(opened, keyPath);
    // Removing what is not there leaves the hive as wanted: reported, not an error.
    for (auto name = operands.begin() + 2; name != operands.end(); ++name) {
        const int32_t status = opened == platform::RegistryNotFound ? opened : key.deleteValue(*name);
        if (status == platform::RegistryNotFound) {
            std::printf("%s: not there (key '%s'%s), nothing removed\n", name->c_str(), keyPath.c_str(),
                        opened == platform::RegistryNotFound ? " does not exist" : "");
        } else {
            check(status, keyPath);
            std::printf("%s: removed from key '%s'\n", name->c_str(), keyPath.c_str());
        }
    }
    return EX_OK;
}

int runProvider(const std::vector<std::string>& args)
{
    std::string name = "Personal CSP", kind = registrynames::kProviderCardKind;
    uint32_t type = 1;
    std::vector<std::string> operands;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options && arg == "--")
            options = false;
        else if (options && isHelp(arg))
            return printUsage();
        else if (options && arg == "--name")
            name = optionValue(args, i);
        else if (options && arg == "--kind")
            kind = optionValue(args, i);
        else if (options && arg == "--type")
            type = parseNumber(optionValue(args, i), "--type");
        else if (options && isOption(arg))
            usageError("unknown option " + arg);
        else
            operands.push_back(arg);
    }
    if (operands.size() != 1)
        usageError("provider needs one DIR");
    checkName(name, "provider name");
    useHiveIn(operands[0]);
    writeKey(std::string(registrynames::kProvidersKeyPath) + '\\' + name, {{registrynames::kProviderKindValue, RegistryValue::fromText(kind)},
                                               {registrynames::kProviderTypeValue, RegistryValue::fromNumber(type)}});
    return EX_OK;
}

int runMiddleware(const std::vector<std::string>& args)
{
    std::vector<std::string> operands;
    if (!plainOperands(args, "", operands))
        return printUsage();
    if (operands.size() < 2)
        usageError("middleware needs DIR and INSTALL_DIR");
    const std::string installDir = operands[1];
    std::vector<std::string> versions(operands.begin() + 2, operands.end());
    if (versions.empty())
        versions.push_back("4.10.2");
    for (const std::string& version : versions)
        checkName(version, "version");
    const std::string& current = versions.back();
    useHiveIn(operands[0]);
    using namespace registrynames;
    writeKey(kPersonalKeyPath, {{kCurrentVersionValue, RegistryValue::fromText(current)}});
    writeKey(std::string(kPersonalKeyPath) + '\\' + current, {{kPersonalInstallValue, RegistryValue::fromText(installDir)}});
    const std::string versionsKey = kPersonalVersionsKeyPath;
    writeKey(versionsKey, {});
    for (const std::string& version : versions)
        writeKey(versionsKey + "\\" + version, {});
    return EX_OK;
}

int run(const std::vector<std::string>& args)
{
    if (args.empty())
        usageError("a command is missing");
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (isHelp(command)) {
        if (!rest.empty())
            usageError(command + " takes no arguments");
        std::printf("%s\n%s", kUsage, kHelp);
        return EX_OK;
    }
    if (command == "--version") {
        if (!rest.empty())
            usageError(command + " takes no arguments");
        std::printf("%s (Kestrova %s)\n", kProgram, KESTROVA_VERSION);
        return EX_OK;
    }
    if (command == "set")
        return runSet(rest);
    if (command == "unset")
        return runUnset(rest);
    if (command == "provider")
        return runProvider(rest);
    if (command == "middleware")
        return runMiddleware(rest);
    usageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", kProgram, failure.message.c_str());
        // The usage follows only when the command line was wrong; after a hive failure it would
        // bury the message.
        if (failure.status == EX_USAGE)
            std::fputs(kUsage, stderr);
        return failure.status;
    }
}

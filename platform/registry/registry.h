#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The registry: a tree of keys holding named, typed values, kept in hive files.
//
// Roots:
//   CurrentUser   one hive in "$XDG_CONFIG_HOME/kestrova/registry" (default ~/.config),
//                 read and written by the program.
//   LocalMachine  hives in "<dir>/kestrova/registry" for each <dir> of $XDG_CONFIG_DIRS
//                 (default /etc/xdg), searched in order; never written by the program.
//
// A key path is a backslash-separated list of names ("SOFTWARE\Personal\4.10.2"); names
// match without regard to case. The first two names select a file ("SOFTWARE/Personal.json"
// below the hive directory), the rest is a key inside that file; keys of one or no names
// hold sub keys only. Each file is a JSON object mapping inner key paths ("" for the file's
// own key) to objects of values: a JSON string is a text value, a JSON integer from 0 to
// 4294967295 a 32-bit number. A file that is missing, unreadable or not of this form holds
// no key and is never written over; so does a symbolic link, or anything but a regular file
// of the user or root, under a file's name: a later hive of the root then serves. Every call
// reads the file afresh; every change is one locked read-modify-write with an atomic replace,
// so two processes saving different values of one key both keep theirs.
enum class RegistryRoot { CurrentUser, LocalMachine };

// Call results; the numbers are the Win32 error codes the calling code compares against.
enum RegistryStatus : int32_t {
    RegistrySuccess = 0,
    RegistryNotFound = 2,       // key or value does not exist
    RegistryAccessDenied = 5,   // read-only root, or a file that cannot be read or written
    RegistryInvalidData = 13,   // a hive file that is not of the documented form
    RegistryInvalidName = 123,  // a key name that cannot name a file ("..", "a/b", "")
    RegistryNoMoreItems = 259,
};

// One value: a text or a 32-bit number.
struct RegistryValue {
    enum Type { Text, Number };
    Type type = Text;
    std::string text;
    uint32_t number = 0;

    static RegistryValue fromText(std::string text) { return {Text, std::move(text), 0}; }
    static RegistryValue fromNumber(uint32_t number) { return {Number, {}, number}; }

    // The data as the registry hands it out: a text with its terminating zero byte, a
    // number as 4 little-endian bytes.
    std::string data() const;
};

// A key of one root, found by path. It holds no system resource: "open" only records that
// the key existed when it was opened.
class RegistryKey {
public:
    RegistryKey() = default;

    // Opens an existing key (RegOpenKeyEx).
    int32_t open(RegistryRoot root, const std::string& path);
    // Opens a key, creating it and any missing parent key first (RegCreateKeyEx);
    // RegistryAccessDenied under LocalMachine.
    int32_t create(RegistryRoot root, const std::string& path);
    void close() { open_ = false; }
    bool isOpen() const { return open_; }

    // Reads one value (RegQueryValueEx).
    int32_t queryValue(const std::string& name, RegistryValue& value) const;
    // Writes one value, replacing one of the same name (RegSetValueEx).
    int32_t setValue(const std::string& name, const RegistryValue& value);
    // Removes one value (RegDeleteValue); RegistryNotFound when there was none.
    int32_t deleteValue(const std::string& name);
    // Makes the file that holds the key readable and writable by the user alone (0600),
    // replacing it at once with a copy of that mode when it is not; CurrentUser only.
    int32_t keepToOwner();
    // The names of the immediate sub keys, in case-insensitive alphabetical order
    // (RegEnumKeyEx over all indexes).
    int32_t subKeyNames(std::vector<std::string>& names) const;

private:
    RegistryRoot root_ = RegistryRoot::CurrentUser;
    std::vector<std::string> parts_;
    bool open_ = false;
};

// The hive directories of a root, in search order; the first one is where CurrentUser
// writes. Follows the environment at the time of the call.
std::vector<std::string> registryHiveDirectories(RegistryRoot root);

// A setting the user may give and the machine may give instead: the user's value of `type`
// wins, also when it is an empty text. False when neither key holds such a value.
bool queryUserThenMachine(const std::string& keyPath, const std::string& name, RegistryValue::Type type,
                          RegistryValue& value);

// Whether one name of a key path can be used: the first two become a directory and a file
// name, so none may be empty, "." or "..", or hold '/'.
bool isKeyName(const std::string& name);

} // namespace platform

#pragma once

#include "platform/registry/registry.h"

#include <cstdint>
#include <string>

// The key below the current user's registry that holds the settings.
inline constexpr const char* kSettingsKeyPath = "Software\\Traven\\Vovire";

// The user's settings: the HTTP proxy and the address of the certificate service. Loaded
// from the registry on construction, written back only by Save(). The proxy password is
// kept in the system secret store, not in the registry; the user's latest entry is the one
// that counts. When no store takes it, it is kept in memory for the rest of the run and
// nothing older stands in for it, in this run or a later one.
class CConfiguration {
public:
    // ReadOnly: for a look at the settings in force (a diagnosis); nothing is made, moved or
    // written, and Save does nothing.
    enum class Access { ReadWrite, ReadOnly };
    explicit CConfiguration(const std::string& keyPath, Access access = Access::ReadWrite);
    virtual ~CConfiguration();

    // Fills the fields from the registry; creates the key when it is missing.
    void Load();
    // Writes every field except httpsServer; the password goes to the secret store, and the
    // user is told when a changed one cannot be stored there.
    void Save();

    uint32_t enableProxy = 0; // 0: no proxy; anything else: use it
    std::string proxyName;
    uint32_t proxyPort = 8080; // not range-checked
    std::string proxyUsername;
    std::string proxyPassword;
    std::string httpsServer; // empty when the registry holds an empty value
    std::string keyPath;

private:
    std::string loadedPassword_; // what Load found, to tell a changed password
    bool readOnly_ = false;
};

// Moves a plain-text "ProxyPassword" that an earlier version left in the settings at
// `keyPath` into the secret store and removes it from the settings file, as the first Load
// that reaches a store does; called as the program starts. Asks the store only when there is
// such a value; without a store the value stays, and serves as before, in a settings file
// made the user's alone.
void movePlainProxyPassword(const std::string& keyPath);

// The service address: the settings' "HTTPSServer", or the https default when that value is an
// empty text. The service is never called over plain http.
std::string serviceAddress(const CConfiguration& settings);

// `address` as it may be shown or traced: without the user information ("user:password@")
// that its authority may carry.
std::string shownAddress(const std::string& address);

// Where a setting in force comes from: the user's hive, the machine's, or neither (the
// program's default). Read-only, for a diagnosis. A value counts only as the program reads it:
// of `type`; the machine's only for settings read from both hives (`machineCounts`: the
// service's files, the reminder period); for the user's alone (CConfiguration's), a text only
// when it is short enough for Load.
enum class SettingSource { User, Machine, Default };
SettingSource settingSource(const std::string& keyPath, const std::string& name, platform::RegistryValue::Type type,
                            bool machineCounts);

// The secret store's name of the proxy password of the settings at `keyPath`.
std::string proxyPasswordSecretName(const std::string& keyPath);

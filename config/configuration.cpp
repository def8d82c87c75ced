#include "config/configuration.h"

#include "config/secretstore.h"
#include "config/settingstexts.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "platform/memory.h"
#include "platform/registry/registry.h"
#include "platform/registry/registrynames.h"
#include "res/strings.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

using platform::RegistryKey;
using platform::RegistryValue;
using namespace registrynames;

// Text values are read into a buffer of this many characters of the ANSI code page (1250),
// terminator included.
constexpr size_t kTextBufferSize = 1000;

std::string secretName(const std::string& keyPath)
{
    return proxyPasswordSecretName(keyPath);
}

// The length of a UTF-8 text in the ANSI code page, where every character takes one byte:
// "č" counts one, as "c" does.
size_t ansiLength(const std::string& text)
{
    return size_t(std::count_if(text.begin(), text.end(), [](char byte) { return (byte & 0xc0) != 0x80; }));
}

// A value of another type, or one too long for the buffer, leaves the default in place.
bool readText(const RegistryKey& key, const char* name, std::string& field)
{
    RegistryValue value;
    const bool read = key.queryValue(name, value) == platform::RegistrySuccess && value.type == RegistryValue::Text
        && ansiLength(value.text) + 1 <= kTextBufferSize;
    if (read) {
        platform::wipe(field);
        field.assign(value.text.c_str(), std::strlen(value.text.c_str()));
    }
    platform::wipe(value.text); // it may be the password
    return read;
}

void readNumber(const RegistryKey& key, const char* name, uint32_t& field)
{
    RegistryValue value;
    if (key.queryValue(name, value) == platform::RegistrySuccess && value.type == RegistryValue::Number)
        field = value.number;
}

// Passwords the secret store would not take, by settings key: the user's latest entry for
// the rest of the run. Cleansed when replaced and when the process ends.
class SessionPasswords {
public:
    ~SessionPasswords()
    {
        for (auto& entry : passwords_)
            platform::wipe(entry.second);
    }
    const std::string* find(const std::string& keyPath) const
    {
        const auto it = passwords_.find(keyPath);
        return it == passwords_.end() ? nullptr : &it->second;
    }
    void set(const std::string& keyPath, const std::string& password)
    {
        forget(keyPath);
        passwords_[keyPath] = password;
    }
    void forget(const std::string& keyPath)
    {
        if (const auto it = passwords_.find(keyPath); it != passwords_.end()) {
            platform::wipe(it->second);
            passwords_.erase(it);
        }
    }

private:
    std::map<std::string, std::string> passwords_;
};

SessionPasswords& sessionPasswords()
{
    static SessionPasswords passwords;
    return passwords;
}

// No store takes the plain-text password: it stays and serves, in a file that is the user's alone.
void keepPlainPassword(RegistryKey& key)
{
    traceLog("Secret store not available: the proxy password stays in the settings file");
    if (key.keepToOwner() != platform::RegistrySuccess)
        traceLog("The settings file that holds the proxy password could not be made private");
}

// The proxy password in force into `secret`: the secret store's or, when no store answers,
// the plain-text value an earlier version left in the settings, whose file is then made the
// user's alone; false when there is none. A plain-text value is moved into the store first or,
// when the store holds a password already, only removed: once a store answers, no password
// stays in the settings file. `readOnly` changes nothing and reads what the other would leave
// in force. Never traces the password itself.
bool readPassword(RegistryKey& key, const std::string& keyPath, std::string& secret, bool readOnly)
{
    const std::string name = secretName(keyPath);
    SecretStatus status = readSecret(name, secret);
    std::string plain;
    if (!readText(key, kProxyPasswordValue, plain))
        return status == SecretStatus::Ok;
    if (status == SecretStatus::Unavailable || (readOnly && status == SecretStatus::NotFound)) {
        // Assigned, not swapped: a swap of short texts leaves pieces of them behind.
        secret.assign(plain);
        platform::wipe(plain);
        if (!readOnly)
            keepPlainPassword(key);
        return true;
    }
    if (readOnly) {
        platform::wipe(plain);
        return status == SecretStatus::Ok;
    }
    const char* done = "Plain-text proxy password removed from the settings file: the secret store holds the password";
    if (status == SecretStatus::NotFound && plain.empty()) {
        done = "Empty plain-text proxy password removed from the settings file";
    } else if (status == SecretStatus::NotFound) {
        status = writeSecret(name, plain);
        if (status == SecretStatus::Ok)
            secret.assign(plain);
        done = "Proxy password moved from the settings file into the secret store";
    }
    platform::wipe(plain);
    if (status == SecretStatus::Unavailable) {
        // The store went away between the read and the write: the plain value still serves.
        keepPlainPassword(key);
        return readText(key, kProxyPasswordValue, secret);
    }
    if (key.deleteValue(kProxyPasswordValue) == platform::RegistrySuccess)
        traceLog("%s", done);
    else
        traceLog("Plain-text proxy password could not be removed from the settings file");
    return status == SecretStatus::Ok;
}

} // namespace

void movePlainProxyPassword(const std::string& keyPath)
{
    RegistryKey key;
    RegistryValue outdated;
    if (sessionPasswords().find(keyPath)
        || key.open(platform::RegistryRoot::CurrentUser, keyPath) != platform::RegistrySuccess
        || key.queryValue(kProxyPasswordOutdatedValue, outdated) == platform::RegistrySuccess)
        return;
    std::string plain;
    const bool there = readText(key, kProxyPasswordValue, plain);
    platform::wipe(plain);
    if (!there)
        return;
    std::string secret;
    readPassword(key, keyPath, secret, false);
    platform::wipe(secret);
}

CConfiguration::CConfiguration(const std::string& keyPath, Access access)
    : httpsServer(loadString(StringId::HttpsServiceAddress)), keyPath(keyPath), readOnly_(access == Access::ReadOnly)
{
    Load();
}

CConfiguration::~CConfiguration()
{
    platform::wipe(proxyPassword);
    platform::wipe(loadedPassword_);
}

void CConfiguration::Load()
{
    RegistryKey key;
    if ((readOnly_ ? key.open(platform::RegistryRoot::CurrentUser, keyPath)
                   : key.create(platform::RegistryRoot::CurrentUser, keyPath))
        != platform::RegistrySuccess)
        return;
    readText(key, kProxyNameValue, proxyName);
    readNumber(key, kProxyPortValue, proxyPort);
    readText(key, kProxyUsernameValue, proxyUsername);
    RegistryValue outdated;
    std::string secret;
    if (const std::string* latest = sessionPasswords().find(keyPath))
        proxyPassword = *latest;
    else if (key.queryValue(kProxyPasswordOutdatedValue, outdated) == platform::RegistrySuccess)
        proxyPassword.clear();
    else if (readPassword(key, keyPath, secret, readOnly_))
        proxyPassword.assign(secret);
    platform::wipe(secret);
    loadedPassword_ = proxyPassword;
    readText(key, kHttpsServerValue, httpsServer);
    readNumber(key, kEnableProxyValue, enableProxy);
}

void CConfiguration::Save()
{
    if (readOnly_)
        return;
    RegistryKey key;
    if (key.create(platform::RegistryRoot::CurrentUser, keyPath) != platform::RegistrySuccess)
        return;
    key.setValue(kProxyNameValue, RegistryValue::fromText(proxyName));
    key.setValue(kProxyUsernameValue, RegistryValue::fromText(proxyUsername));

    const std::string name = secretName(keyPath);
    const SecretStatus stored = proxyPassword.empty() ? deleteSecret(name) : writeSecret(name, proxyPassword);
    if (stored != SecretStatus::Unavailable) {
        // The store holds the latest entry (or, cleared, none): nothing else stands for it.
        key.deleteValue(kProxyPasswordValue);
        key.deleteValue(kProxyPasswordOutdatedValue);
        sessionPasswords().forget(keyPath);
    } else if (proxyPassword != loadedPassword_) {
        // No store: the new entry serves this run from memory, and nothing older serves later.
        key.deleteValue(kProxyPasswordValue);
        key.setValue(kProxyPasswordOutdatedValue, RegistryValue::fromNumber(1));
        sessionPasswords().set(keyPath, proxyPassword);
        if (!proxyPassword.empty())
            reportWarning(kPasswordNotStoredText, loadString(StringId::Notice));
    }
    loadedPassword_ = proxyPassword;

    key.setValue(kProxyPortValue, RegistryValue::fromNumber(proxyPort));
    key.setValue(kEnableProxyValue, RegistryValue::fromNumber(enableProxy));
}

std::string serviceAddress(const CConfiguration& settings)
{
    return settings.httpsServer.empty() ? loadString(StringId::HttpsServiceAddress) : settings.httpsServer;
}

std::string shownAddress(const std::string& address)
{
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
    const std::size_t at = address.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end)
        return address;
    return address.substr(0, start) + address.substr(at + 1);
}

SettingSource settingSource(const std::string& keyPath, const std::string& name, RegistryValue::Type type,
                            bool machineCounts)
{
    for (const platform::RegistryRoot root : {platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine}) {
        if (root == platform::RegistryRoot::LocalMachine && !machineCounts)
            break;
        RegistryKey key;
        if (key.open(root, keyPath) != platform::RegistrySuccess)
            continue;
        std::string text;
        RegistryValue value;
        const bool found = type == RegistryValue::Text && !machineCounts
            ? readText(key, name.c_str(), text)
            : key.queryValue(name, value) == platform::RegistrySuccess && value.type == type;
        platform::wipe(text);
        platform::wipe(value.text);
        if (found)
            return root == platform::RegistryRoot::CurrentUser ? SettingSource::User : SettingSource::Machine;
    }
    return SettingSource::Default;
}

std::string proxyPasswordSecretName(const std::string& keyPath)
{
    return keyPath + '\\' + kProxyPasswordValue;
}

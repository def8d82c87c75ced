#include "config/configuration.h"

#include "config/secretstore.h"
#include "platform/dialogs/messagebox.h"
#include "platform/registry/registry.h"
#include "res/strings.h"

#include <cstring>

const char* const kPasswordNotStoredText =
    "Lozinku za proxy server nije bilo moguće sačuvati jer spremište lozinki nije dostupno. "
    "Ostale postavke su sačuvane, a lozinka će Vam biti ponovo zatražena.";

namespace {

using platform::RegistryKey;
using platform::RegistryValue;

constexpr const char* kPasswordValue = "ProxyPassword";
// Text values are read into a buffer of this many bytes, terminator included.
constexpr size_t kTextBufferSize = 1000;

std::string secretName(const std::string& keyPath)
{
    return keyPath + '\\' + kPasswordValue;
}

// A value of another type, or one too long for the buffer, leaves the default in place.
bool readText(const RegistryKey& key, const char* name, std::string& field)
{
    RegistryValue value;
    if (key.queryValue(name, value) != platform::RegistrySuccess || value.type != RegistryValue::Text
        || value.text.size() + 1 > kTextBufferSize)
        return false;
    field.assign(value.text.c_str(), std::strlen(value.text.c_str()));
    return true;
}

void readNumber(const RegistryKey& key, const char* name, uint32_t& field)
{
    RegistryValue value;
    if (key.queryValue(name, value) == platform::RegistrySuccess && value.type == RegistryValue::Number)
        field = value.number;
}

bool passwordNoticeShown = false;

} // namespace

CConfiguration::CConfiguration(const std::string& keyPath)
    : httpsServer(loadString(34)), keyPath(keyPath)
{
    Load();
}

CConfiguration::~CConfiguration() = default;

void CConfiguration::Load()
{
    RegistryKey key;
    if (key.create(platform::RegistryRoot::CurrentUser, keyPath) != platform::RegistrySuccess)
        return;
    readText(key, "ProxyName", proxyName);
    readNumber(key, "ProxyPort", proxyPort);
    readText(key, "ProxyUsername", proxyUsername);
    // A password left in the registry by other means still counts until Save moves it.
    if (!readText(key, kPasswordValue, proxyPassword)) {
        std::string secret;
        if (readSecret(secretName(keyPath), secret) == SecretStatus::Ok)
            proxyPassword = secret;
    }
    readText(key, "HTTPSServer", httpsServer);
    readNumber(key, "EnableProxy", enableProxy);
}

void CConfiguration::Save()
{
    RegistryKey key;
    if (key.create(platform::RegistryRoot::CurrentUser, keyPath) != platform::RegistrySuccess)
        return;
    key.setValue("ProxyName", RegistryValue::fromText(proxyName));
    key.setValue("ProxyUsername", RegistryValue::fromText(proxyUsername));

    const std::string name = secretName(keyPath);
    const SecretStatus stored = proxyPassword.empty() ? deleteSecret(name) : writeSecret(name, proxyPassword);
    if (stored != SecretStatus::Unavailable) {
        key.deleteValue(kPasswordValue);
    } else if (!proxyPassword.empty() && !passwordNoticeShown) {
        passwordNoticeShown = true;
        platform::messageBox(kPasswordNotStoredText, loadString(24), platform::MB_OK | platform::MB_ICONWARNING);
    }

    key.setValue("ProxyPort", RegistryValue::fromNumber(proxyPort));
    key.setValue("EnableProxy", RegistryValue::fromNumber(enableProxy));
}

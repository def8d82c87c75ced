#include "smartcard/middleware.h"

#include "diag/trace.h"
#include "platform/process/process.h"
#include "platform/registry/registrynames.h"
#include "smartcard/registry.h"

#include <algorithm>
#include <cstdio>

namespace {

using platform::RegistryRoot;
using namespace registrynames;

// Reads "a.b.c": exactly three groups of one to three decimal digits.
bool parseVersion(const std::string& text, int (&numbers)[3])
{
    // One position runs through the whole text: "4.19.1" gives 4, 19 and 1. On failure the numbers
    // may be partly filled, so callers must heed the result before using them.
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        // The length is tested before the character is read, and the same condition steps past the
        // dot.
        if (i > 0 && (pos >= text.size() || text[pos++] != '.'))
            return false;
        const size_t start = pos;
        numbers[i] = 0;
        // Stopping after three digits keeps a number at 999 or less. In "4.1000.1" the second
        // group ends after "100", and the next character is a "0" where a dot must be, so the text
        // is refused.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            numbers[i] = numbers[i] * 10 + (text[pos++] - '0');
        // An empty group, as in "4..1", is refused.
        if (pos == start)
            return false;
    }
    return pos == text.size();
}

std::string format(const char* pattern, const int (&n)[3])
{
    // Three groups of three digits, two dots and the closing zero take 12 bytes, so parsed numbers
    // fit.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, pattern, n[0], n[1], n[2]);
    return buffer;
}

} // namespace

std::vector<std::string> listPersonalVersions()
{
    traceLog("Opening registry key %s...", kPersonalVersionsKeyPath);
    CRegistry registry(RegistryRoot::LocalMachine, kPersonalVersionsKeyPath);
    traceLog("Getting registry sub keys...");
    std::vector<std::string> versions = registry.EnumSubKeys();
    for (const std::string& version : versions)
        traceLog("Personal version found: %s", version.c_str());
    return versions;
}

std::string pickHighestVersion(const std::vector<std::string>& versions)
{
    // Zero-padded to three digits, text order is numeric order.
    std::vector<std::string> padded;
    // "4.9.0" becomes "004.009.000" and "4.10.0" becomes "004.010.000", which sorts after it;
    // unpadded, "4.9.0" would sort last.
    for (const std::string& version : versions) {
        int numbers[3];
        if (parseVersion(version, numbers))
            padded.push_back(format("%03d.%03d.%03d", numbers));
    }
    std::sort(padded.begin(), padded.end());
    if (padded.empty())
        return {};
    // The padded text still has three groups of three digits, so parsing cannot fail and needs no
    // test. It also drops the zeros: a key named "4.09.1" comes back as "4.9.1", so the result can
    // differ from the registry's own name.
    int numbers[3];
    parseVersion(padded.back(), numbers);
    return format("%d.%d.%d", numbers);
}

std::string getPersonalInstallDir()
{
    std::string version;
    {
        CRegistry registry(RegistryRoot::LocalMachine, kPersonalKeyPath);
        if (registry.lastStatus() == 0)
            version = registry.ReadValue(kCurrentVersionValue);
    }
    if (version.empty()) {
        traceLog("Registry entry HKEY_LOCAL_MACHINE\\%s\\%s not found", kPersonalKeyPath, kCurrentVersionValue);
        traceLog("Assuming Nexus Personal is NOT INSTALLED");
        return {};
    }
    traceLog("Current Nexus Personal version: %s", version.c_str());
    const std::string keyPath = std::string(kPersonalKeyPath) + '\\' + version;
    std::string installDir;
    {
        CRegistry registry(RegistryRoot::LocalMachine, keyPath);
        if (registry.lastStatus() == 0)
            installDir = registry.ReadValue(kPersonalInstallValue);
    }
    if (!installDir.empty())
        return installDir;
    traceLog("Registry entry HKEY_LOCAL_MACHINE\\%s not found", keyPath.c_str());
    traceLog("Assuming Nexus Personal is NOT INSTALLED");
    return {};
}

// The running process is ended before the new one is started. The directory is looked up in
// between and is passed on even when it is empty.
void restartPersonal()
{
    platform::endProcessesByImageName(kPersonalImageName);
    platform::startProgram(kPersonalImageName, getPersonalInstallDir());
}

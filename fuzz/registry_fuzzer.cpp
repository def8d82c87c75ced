// The registry's hive reader: any bytes as the user's hive file of "Software\Traven", read
// through every call the program makes on it (values, sub keys, the expiry record), then one
// change, which must leave a file it cannot read as it was.
#include "app/expiry/expiryrecord.h"
#include "platform/registry/registry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace platform;

namespace {

// A private configuration directory, removed at the end; the file that holds the hive.
const fs::path& hiveFile()
{
    static const fs::path file = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-fuzz-registry-XXXXXX";
        if (!mkdtemp(dir.data()))
            std::abort();
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        static std::string removed = dir;
        std::atexit([] { std::error_code error; fs::remove_all(removed, error); });
        const fs::path hive = fs::path(dir) / "kestrova/registry/Software";
        fs::create_directories(hive);
        return hive / "Traven.json";
    }();
    return file;
}

std::string contentOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(hiveFile(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    for (const char* path : {"Software\\Traven", "Software\\Traven\\Vovire", "Software\\Traven\\Vovire\\Certificates",
                             "Software\\Traven\\Vovire\\Certificates\\DigitalSignature"}) {
        RegistryKey key;
        if (key.open(RegistryRoot::CurrentUser, path) != RegistrySuccess)
            continue;
        for (const char* name : {"HTTPSServer", "EnableProxy", "ProxyPort", "ProxyName", "ClientKeyFile", "", "NotAfter"}) {
            RegistryValue value;
            if (key.queryValue(name, value) == RegistrySuccess)
                value.data();
        }
        std::vector<std::string> names;
        key.subKeyNames(names);
    }
    readCertificateRecord();

    // A change is a locked read-modify-write: a file that does not read as a hive is never
    // written over.
    RegistryKey key;
    RegistryValue probe;
    const bool readable = key.open(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire") == RegistrySuccess
        || key.create(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire") == RegistrySuccess;
    if (!readable && contentOf(hiveFile()) != bytes)
        std::abort();
    if (readable && key.setValue("ReminderDays", RegistryValue::fromNumber(30)) == RegistrySuccess
        && (key.queryValue("ReminderDays", probe) != RegistrySuccess || probe.number != 30))
        std::abort();
    return 0;
}

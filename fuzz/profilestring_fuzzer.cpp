// The libp11.ini reader: any bytes as the file, read for the keys the loader asks for.
#include "smartcard/profilestring.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// One file in the temporary directory, rewritten for every input and removed at the end.
const std::string& iniPath()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-fuzz-ini-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0)
            std::abort();
        close(fd);
        std::atexit([] { unlink(iniPath().c_str()); });
        return name;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(iniPath().c_str(), "wb");
    if (!file)
        std::abort();
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    for (const char* key : {"Library1", "Library2", "Library3"}) {
        const std::string value = getPrivateProfileString("SmartCardDynLoad", key, "", iniPath(), 260);
        if (value.size() > 259)
            std::abort();
    }
    // A room of one character leaves room for nothing.
    if (!getPrivateProfileString("SmartCardDynLoad", "Library1", "x", iniPath(), 1).empty())
        std::abort();
    return 0;
}

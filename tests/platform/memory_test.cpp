// Secrets in memory: the PIN's buffer and the client key's password stay out of swap.
#include "platform/memory.h"
#include "platform/signing/pinprompt.h"
#include "service/serviceclient.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Whether the page holding `address` is locked in memory, by the "Locked:" line of its mapping
// in /proc/self/smaps.
bool lockedInMemory(const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.rfind("Locked:", 0) == 0)
            return std::stoul(line.substr(7)) > 0;
    }
    return false;
}

bool systemLetsUsLock()
{
    rlimit limit{};
    return ::geteuid() == 0 || (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= 65536);
}

// Whether mlock takes effect in this build: AddressSanitizer turns it into a no-op.
bool mlockTakesEffect()
{
    const long page = ::sysconf(_SC_PAGESIZE);
    void* probe = ::mmap(nullptr, std::size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    const bool locked = ::mlock(probe, std::size_t(page)) == 0 && lockedInMemory(probe);
    ::munlock(probe, std::size_t(page));
    ::munmap(probe, std::size_t(page));
    return locked;
}

TEST(SecretMemory, PinAndKeyPasswordAreLockedInMemory)
{
    if (!systemLetsUsLock())
        GTEST_SKIP() << "RLIMIT_MEMLOCK allows no locking here";
    if (!mlockTakesEffect())
        GTEST_SKIP() << "mlock has no effect in this build (AddressSanitizer ignores it)";
    // The client key's password as a call holds it; a copy is a secret of its own.
    ServiceTransport transport;
    transport.keyPassword = "the client key's password";
    EXPECT_TRUE(lockedInMemory(transport.keyPassword.c_str()));
    const ServiceTransport copy = transport;
    EXPECT_NE(copy.keyPassword.c_str(), transport.keyPassword.c_str());
    EXPECT_TRUE(lockedInMemory(copy.keyPassword.c_str()));
    EXPECT_STREQ(copy.keyPassword.c_str(), "the client key's password");

    platform::SecretBuffer pin;
    pin.assign("1234", 4);
    EXPECT_TRUE(lockedInMemory(pin.data()));
    // A second secret has pages of its own: clearing it leaves the first one locked.
    {
        platform::SecretBuffer other;
        other.assign("5678", 4);
        EXPECT_TRUE(lockedInMemory(other.data()));
    }
    EXPECT_TRUE(lockedInMemory(pin.data()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin.data()), pin.size()), "1234");
}

} // namespace

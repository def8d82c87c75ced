// A call that runs out of memory while it reads the answer ends with a fault, not with an
// exception on the call's thread. This program's memory is limited: no single allocation of
// C++ objects may exceed kLimit, as on a machine short of memory.

#include "support/testca.h"

#include "soapH.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

namespace {

constexpr std::size_t kLimit = 32u << 20;

void* allocate(std::size_t size)
{
    if (size > kLimit)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return size > kLimit ? nullptr : std::malloc(size ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return size > kLimit ? nullptr : std::malloc(size ? size : 1);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace servicetest;
using testing::HasSubstr;

namespace {

TEST(CallMemory, RunningOutOfMemoryWhileReadingEndsTheCallWithAFault)
{
    std::string whyNot;
    const TestPki* pki = testutil::testPki(&whyNot);
    ASSERT_TRUE(pki) << whyNot;
    TestCa ca;
    TestCa::Settings settings;
    settings.mode = "huge-value";
    settings.size = 48 << 20;
    std::string error;
    ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    // Without the bounds the runtime reads the whole value, then the string for it fails.
    ServiceTransport transport = tlsTransport(*pki);
    transport.maxAnswerBytes = 0;
    transport.maxValueBytes = 0;
    Client client;
    ASSERT_EQ(client.setup(transport), SOAP_OK);
    int rc = SOAP_OK;
    // On a thread of its own, as the renewal makes the call.
    std::thread call([&] { rc = client.renew(ca.endpoint()); });
    call.join();
    EXPECT_EQ(rc, SOAP_EOM);
    EXPECT_THAT(client.fault(), HasSubstr("There was not enough memory for the service's answer; reading stopped."));
}

} // namespace

#include "platform/memory.h"

#include <QByteArray>
#include <QString>

#include <openssl/crypto.h>

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Whole pages: locks do not nest, so a secret never shares a page that another one unlocks.
std::size_t pagesFor(std::size_t size)
{
    return (size + pageSize() - 1) / pageSize() * pageSize();
}

} // namespace

bool lockInMemory(const void* data, std::size_t size)
{
    if (size == 0)
        return true;
    const auto start = reinterpret_cast<std::uintptr_t>(data) / pageSize() * pageSize();
    const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
    return ::mlock(reinterpret_cast<const void*>(start), end - start) == 0;
}

void* allocateSecret(std::size_t size)
{
    void* pages = ::mmap(nullptr, pagesFor(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    ::madvise(pages, pagesFor(size), MADV_DONTDUMP);
    ::mlock(pages, pagesFor(size));
    return pages;
}

void releaseSecret(void* data, std::size_t size)
{
    if (!data)
        return;
    OPENSSL_cleanse(data, pagesFor(size));
    ::munmap(data, pagesFor(size)); // unlocks them too
}

void wipe(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

void wipe(QString& text)
{
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

} // namespace platform

#include "platform/memory.h"

#include <QByteArray>
#include <QString>

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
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
    // With 4096-byte pages, 1 and 4096 give 4096, and 4097 gives 8192. releaseSecret repeats this
    // sum, so it needs the size that was allocated.
    return (size + pageSize() - 1) / pageSize() * pageSize();
}

} // namespace

bool lockInMemory(const void* data, std::size_t size)
{
    if (size == 0)
        return true;
    // Rounded down because mlock may demand a page-aligned start; the length grows to match.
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

SecretText::SecretText(SecretText&& other) noexcept : data_(other.data_), size_(other.size_)
{
    other.data_ = nullptr;
    other.size_ = 0;
}

SecretText& SecretText::operator=(const SecretText& other)
{
    assign(other.view());
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretText& SecretText::operator=(std::string_view text)
{
    assign(text);
    return *this;
}

void SecretText::assign(std::string_view text)
{
    // The new copy is made before the old one goes: `text` may lie in it.
    char* copy = nullptr;
    if (!text.empty()) {
        copy = static_cast<char*>(allocateSecret(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = 0;
    }
    clear();
    data_ = copy;
    size_ = text.size();
}

void SecretText::clear()
{
    if (data_)
        releaseSecret(data_, size_ + 1);
    data_ = nullptr;
    size_ = 0;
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

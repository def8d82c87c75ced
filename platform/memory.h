#pragma once

#include <cstddef>
#include <string_view>
#include <string>

class QByteArray;
class QString;

namespace platform {

// Keeps the pages that hold `size` bytes at `data` in memory, never written to swap, where the
// system allows; a refusal (a low RLIMIT_MEMLOCK, say) is no error. For memory that lives as
// long as the process: the pages are never unlocked.
bool lockInMemory(const void* data, std::size_t size);

// Memory for a secret of `size` bytes (not 0): pages of its own, locked in memory where the
// system allows and left out of core dumps. Throws std::bad_alloc when none can be had.
void* allocateSecret(std::size_t size);
// Wipes and gives back what allocateSecret gave for `size` bytes; null is ignored.
void releaseSecret(void* data, std::size_t size);

// A secret text, such as a password, for as long as it is needed: its bytes and a terminating
// zero live in memory from allocateSecret, wiped when the text is cleared, replaced or goes. A
// copy is a secret of its own.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { assign(text); }
    SecretText(const SecretText& other) { assign(other.view()); }
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText& operator=(std::string_view text);
    ~SecretText() { clear(); }

    void assign(std::string_view text);
    void clear();
    const char* c_str() const { return data_ ? data_ : ""; }
    std::string_view view() const { return {c_str(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    char* data_ = nullptr; // size_ + 1 bytes from allocateSecret; null when empty
    std::size_t size_ = 0;
};
// Overwrites what a text holds that may be secret, before its memory goes back; a shared
// Qt text is detached first, so that only this copy is touched.
void wipe(std::string& text);
void wipe(QByteArray& bytes);
void wipe(QString& text);

} // namespace platform

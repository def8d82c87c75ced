#pragma once

#include <cstddef>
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

// Overwrites what a text holds that may be secret, before its memory goes back; a shared
// Qt text is detached first, so that only this copy is touched.
void wipe(std::string& text);
void wipe(QByteArray& bytes);
void wipe(QString& text);

} // namespace platform

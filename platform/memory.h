#pragma once

#include <cstddef>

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

} // namespace platform

#pragma once

#include <cstddef>

namespace platform {

// Writes all `size` bytes to `fd`, again after an interrupted or partial write; false on an
// error. Safe between fork and exec.
bool writeAll(int fd, const void* data, std::size_t size);

} // namespace platform

#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes all `size` bytes to `fd`, again after an interrupted or partial write; false on an
// error. Safe between fork and exec.
bool writeAll(int fd, const void* data, std::size_t size);

// Reads exactly `size` bytes from `fd`; false at the end of the stream or on an error.
bool readAll(int fd, void* data, std::size_t size);

// Makes the directory `path` (absolute) and its missing parents, each readable by the user
// only, and makes `path` itself the user's only if it was there already. False with the
// reason in `error` when it cannot.
bool makePrivateDirectory(const std::string& path, std::string& error);

} // namespace platform

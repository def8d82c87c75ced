#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes all `size` bytes to `fd`, again after an interrupted or partial write; false on an
// error. Safe between fork and exec.
bool writeAll(int fd, const void* data, std::size_t size);

// Reads exactly `size` bytes from `fd`; false at the end of the stream or on an error.
bool readAll(int fd, void* data, std::size_t size);

// Appends the whole of the file `path` to `data`; false with errno set when it cannot be
// opened or read (what was read then stays in `data`, for the caller to wipe if it is secret).
bool readFile(const std::string& path, std::string& data);

// Makes the directory `path` (absolute) and its missing parents, each readable by the user
// only, and makes `path` itself the user's only if it was there already. False with the
// reason in `error` when it cannot.
bool makePrivateDirectory(const std::string& path, std::string& error);

// The program's folder in the user's data directory, or `name` below it:
// $XDG_DATA_HOME/kestrova (by default ~/.local/share/kestrova). Made by nobody here.
std::string dataDirectory(const std::string& name = {});

} // namespace platform

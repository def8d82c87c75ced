#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// Writes all `size` bytes to `fd`, again after an interrupted or partial write; false on an
// error. Safe between fork and exec.
bool writeAll(int fd, const void* data, std::size_t size);

// Reads exactly `size` bytes from `fd`; false at the end of the stream or on an error.
bool readAll(int fd, void* data, std::size_t size);

// Appends the whole of the file `path` to `data`; false with errno set when it cannot be
// opened or read (what was read then stays in `data`, for the caller to wipe if it is secret).
bool readFile(const std::string& path, std::string& data);

// Appends what is left to read of `fd` to `data`; false with errno set on an error (what was
// read then stays in `data`, for the caller to wipe if it is secret).
bool readRest(int fd, std::string& data);

// What a file must be before the program uses it: its kind, its owner, who else may change it.
struct FileDemand {
    bool directory = false;   // a directory; otherwise a regular file
    bool rootMayOwn = false;  // root may own it as well as the user
    // Nobody but the owner may change it; a group that may must be the owner's own private group
    // (their primary group, with nobody else in it: the usual umask 002 set-up).
    bool onlyOwnerWrites = false;
};

// Why `info` does not meet `demand`, as an English phrase ("it is not a regular file"), or
// empty when it does.
std::string fileRefusal(const struct stat& info, const FileDemand& demand);

// Opens `path` with open(2) `flags` (and `mode` when it creates the file) without following a
// symbolic link as its last part and without waiting on a pipe, and checks what it opened
// against `demand`. The descriptor, closed on exec; -1 with errno set and the reason in
// `error` (ENOENT: there is none) when it cannot be had.
int openChecked(const std::string& path, int flags, const FileDemand& demand, std::string& error,
                mode_t mode = 0600);
// The same for `path` relative to the directory `directory` (a descriptor, or AT_FDCWD).
int openCheckedAt(int directory, const std::string& path, int flags, const FileDemand& demand, std::string& error,
                  mode_t mode = 0600);

// Creates a new file of a name no file had, `prefix` and eight random hex digits, relative to
// `directory` (a descriptor, or AT_FDCWD), opened for writing, not following a link, with
// `mode`. The descriptor, closed on exec, with the name in `name`; -1 with errno set when it
// cannot be made.
int createTemporaryAt(int directory, const std::string& prefix, mode_t mode, std::string& name);

// Replaces the file `path` with `data` at once: written whole and synced under a temporary name
// beside it, then renamed over it, so that a symbolic link of that name is replaced, never
// followed. The new file keeps the mode of `previous` (the file it replaces) or, without one,
// gets the mode open(2) gives for 0666 (the umask applies). False with the reason in `error`.
bool replaceFile(const std::string& path, const std::string& data, const struct stat* previous,
                 std::string& error);

// Makes the directory `path` (absolute) and its missing parents, each readable by the user
// only, and makes `path` itself the user's only if it was there already. `path` itself must
// be a directory of the user, not a symbolic link. False with the reason in `error` when it
// cannot.
bool makePrivateDirectory(const std::string& path, std::string& error);

// Opens the directory `base` (absolute), which must be the user's own and changeable by nobody
// else, then each name of `below` ("a/b", empty for none) inside the one before, made (0700)
// when missing and `make`: each the user's own, not a symbolic link, changeable by nobody
// else. Every step goes through the descriptor of the one before, so nothing swapped in under
// a name is used. The last directory's descriptor, closed on exec; -1 with errno set and the
// reason (naming the directory) in `error` (ENOENT: one is missing).
int openPrivateFolder(const std::string& base, const std::string& below, bool make, std::string& error);

// The program's folder in the user's data directory, or `name` below it:
// $XDG_DATA_HOME/kestrova (by default ~/.local/share/kestrova). Made by nobody here.
std::string dataDirectory(const std::string& name = {});

} // namespace platform

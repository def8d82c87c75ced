/*
 * Reads, replaces and creates files and directories through raw descriptors, and checks who owns
 * them and who may change them. The check is fileRefusal, which openCheckedAt applies to the
 * descriptor it has just opened, so what was tested is what gets used; openChecked,
 * makePrivateDirectory and openPrivateFolder build on that. Replacing a file goes through
 * createTemporaryAt, writeAll, a sync and a rename. The opening functions report both a text and
 * errno, so errno is saved around calls that could change it.
 */
#include "platform/files.h"

#include <QDir>
#include <QStandardPaths>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The usual umask 002 set-up: the owner's primary group, and nobody else in it.
bool isOwnPrivateGroup(gid_t gid, uid_t owner)
{
    std::vector<char> buffer(16384);
    passwd ownerEntry{};
    passwd* ownerFound = nullptr;
    // A lookup that fails or finds no entry counts as "not private", here and for the group below.
    if (getpwuid_r(owner, &ownerEntry, buffer.data(), buffer.size(), &ownerFound) != 0 || !ownerFound
        || ownerEntry.pw_gid != gid)
        return false;
    const std::string ownerName = ownerEntry.pw_name;

    std::vector<char> groupBuffer(16384);
    group groupEntry{};
    group* groupFound = nullptr;
    if (getgrgid_r(gid, &groupEntry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 || !groupFound)
        return false;
    // This list holds the supplementary members only; users who have the group as their primary
    // one need not appear in it, hence the walk through all users below.
    for (char** member = groupEntry.gr_mem; member && *member; ++member)
        if (ownerName != *member)
            return false;

    // Nor is it anyone else's primary group.
    bool alone = true;
    // Rewinds the user database, whose read position is shared by the whole process. Another
    // account with the owner's uid counts as the owner.
    setpwent();
    passwd entry{};
    passwd* found = nullptr;
    while (alone && getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found)
        alone = entry.pw_gid != gid || entry.pw_uid == owner;
    endpwent();
    return alone;
}

} // namespace

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size)
{
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the stream ended early: if 10 bytes are wanted and 6 come, the result is
        // false with those 6 already in data.
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool readFile(const std::string& path, std::string& data)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool read = readRest(fd, data);
    // close may change errno, and the caller needs the one from the read.
    const int error = errno;
    ::close(fd);
    errno = error;
    return read;
}

bool readRest(int fd, std::string& data)
{
    // What may be secret leaves no copy on the stack; the room for it is had at once where the
    // file's size is known, so that no growing leaves one behind in freed memory.
    struct stat info {};
    // Only a hint: pipes, devices and files that report size 0 are simply read until the end. The
    // size is the whole file's, so a descriptor already part-way through reserves more than it
    // needs.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        data.reserve(data.size() + std::size_t(info.st_size) + 1);
    char buffer[4096];
    bool read = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read = n == 0;
            break;
        }
        data.append(buffer, std::size_t(n));
    }
    const int error = errno;
    // A plain memset on a buffer about to go out of scope may be optimised away; this call is not.
    // errno is kept across it for the caller.
    OPENSSL_cleanse(buffer, sizeof buffer);
    errno = error;
    return read;
}

std::string fileRefusal(const struct stat& info, const FileDemand& demand)
{
    char why[200];
    // Can match only when info was taken without following links, as openCheckedAt does after a
    // failed open.
    if (S_ISLNK(info.st_mode))
        return "it is a symbolic link";
    if (demand.directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return demand.directory ? "it is not a directory" : "it is not a regular file";
    if (info.st_uid != ::geteuid() && !(demand.rootMayOwn && info.st_uid == 0)) {
        std::snprintf(why, sizeof why,
                      demand.rootMayOwn ? "it belongs to user %u, neither to you nor to root"
                                        : "it belongs to user %u, not to you",
                      static_cast<unsigned>(info.st_uid));
        return why;
    }
    if (!demand.onlyOwnerWrites)
        return {};
    // Drops the file type and keeps the permission, set-id and sticky bits, so 0100664 is shown as
    // 0664.
    const unsigned mode = info.st_mode & 07777;
    if (info.st_mode & S_IWOTH) {
        std::snprintf(why, sizeof why, "every user may change it (mode %04o)", mode);
        return why;
    }
    // The user and group lookups run only when the group may write. Mode 0664 passes if the group
    // is the owner's private one; 0666 has already been refused above.
    if ((info.st_mode & S_IWGRP) && !isOwnPrivateGroup(info.st_gid, info.st_uid)) {
        std::snprintf(why, sizeof why, "group %u, which is not its owner's own, may change it (mode %04o)",
                      static_cast<unsigned>(info.st_gid), mode);
        return why;
    }
    return {};
}

// The flags act before the check does: with O_CREAT or O_TRUNC the file is made or emptied even if
// it is then refused.
int openCheckedAt(int directory, const std::string& path, int flags, const FileDemand& demand, std::string& error,
                  mode_t mode)
{
    // O_NONBLOCK: a pipe planted under the name would otherwise hold the open until someone writes.
    const int fd = ::openat(directory, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    struct stat info {};
    if (fd < 0) {
        // The error text may come from the second look, but errno stays that of the open. A
        // missing file thus gives ENOENT, and a symbolic link gives "it is a symbolic link" with
        // the open's own code.
        const int code = errno;
        // Say what is there when it is that which cannot be opened.
        error = ::fstatat(directory, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? fileRefusal(info, demand)
                                                                                    : std::string();
        if (error.empty())
            error = std::strerror(code);
        errno = code;
        return -1;
    }
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        error = std::strerror(code);
        ::close(fd);
        errno = code;
        return -1;
    }
    error = fileRefusal(info, demand);
    if (!error.empty()) {
        ::close(fd);
        // The open itself succeeded, so errno is set here to tell a refusal from a missing file.
        errno = EPERM;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int openChecked(const std::string& path, int flags, const FileDemand& demand, std::string& error, mode_t mode)
{
    return openCheckedAt(AT_FDCWD, path, flags, demand, error, mode);
}

int createTemporaryAt(int directory, const std::string& prefix, mode_t mode, std::string& name)
{
    std::random_device random;
    int fd = -1;
    // O_EXCL fails on a name already taken, even by a dangling link, and only that draws another
    // number. Any other error would repeat, so it ends the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        name = prefix + suffix;
        fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    return fd;
}

bool replaceFile(const std::string& path, const std::string& data, const struct stat* previous, std::string& error)
{
    std::string temporary;
    // Placed beside the target because rename cannot cross file systems. With a previous file it
    // starts as 0600, so nobody else can open it before the right mode is set.
    const int fd = createTemporaryAt(AT_FDCWD, path + ".new-", previous ? 0600 : 0666, temporary);
    if (fd < 0) {
        error = "cannot write beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode is set before any data goes in, and the sync comes before the rename, so that a
    // crash does not leave the final name on half-written contents.
    const bool written = (!previous || ::fchmod(fd, previous->st_mode & 07777) == 0)
        && writeAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    // The rename runs only after a complete write; if either fails, the temporary file is removed
    // and the old one stays as it was.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : code);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool makePrivateDirectory(const std::string& path, std::string& error)
{
    // Makes the parents from the top down: "/a/b/c" gives "/a", "/a/b", then the whole path once
    // no slash is left. Those that already exist are passed over.
    for (std::size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        const std::string partial = path.substr(0, at);
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + partial + ": " + std::strerror(errno);
            return false;
        }
    }
    // Checked and made private through one descriptor: a link planted under the name leads
    // nowhere.
    std::string why;
    // Does not ask for onlyOwnerWrites: a directory of the user's with looser permissions is
    // accepted and tightened below, for example from 0755 to 0700.
    const int fd = openChecked(path, O_RDONLY, FileDemand{.directory = true}, why);
    if (fd < 0) {
        error = path + " is refused: " + why;
        return false;
    }
    struct stat info {};
    const bool made = ::fstat(fd, &info) == 0 && ((info.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    if (!made)
        error = "cannot make " + path + " private: " + std::strerror(errno);
    ::close(fd);
    return made;
}

int openPrivateFolder(const std::string& base, const std::string& below, bool make, std::string& error)
{
    const FileDemand demand{.directory = true, .onlyOwnerWrites = true};
    std::string why;
    // From here on fd is the deepest directory opened so far, and the only one held between steps;
    // -1 ends the walk.
    int fd = openChecked(base, O_RDONLY | O_DIRECTORY, demand, why);
    std::string path = base;
    for (std::size_t at = 0; fd >= 0 && at < below.size();) {
        std::size_t end = below.find('/', at);
        if (end == std::string::npos)
            end = below.size();
        const std::string name = below.substr(at, end - at);
        at = end + 1;
        // Doubled or trailing slashes give empty names: "a//b/" walks just a and b.
        if (name.empty())
            continue;
        path += "/" + name;
        // A directory that is already there is fine, since it goes through the same check as a new
        // one in the open below.
        if (make && ::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            const int code = errno;
            why = std::strerror(code);
            ::close(fd);
            errno = code;
            fd = -1;
            break;
        }
        // The parent must stay open until this returns, because the name is looked up relative to
        // it. It is closed afterwards whether or not the step worked.
        const int next = openCheckedAt(fd, name, O_RDONLY | O_DIRECTORY, demand, why);
        const int code = errno;
        ::close(fd);
        errno = code;
        fd = next;
    }
    if (fd < 0) {
        // Building the message may allocate and change errno, so the code is put back for the
        // caller.
        const int code = errno;
        error = path + " is not used: " + why;
        errno = code;
    }
    return fd;
}

std::string dataDirectory(const std::string& name)
{
    QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kestrova");
    if (!name.empty())
        path += QLatin1Char('/') + QString::fromStdString(name);
    // Tidies doubled slashes and "." or ".." parts in the text alone, without looking at the disk.
    return QDir::cleanPath(path).toStdString();
}

} // namespace platform

/*
 * Writes a DER certificate to a new temporary file and hands its path to the desktop. A file that
 * was not written in full or not accepted by the desktop is deleted at once. An accepted one goes
 * on a process-wide list, whose destructor deletes the files at normal program exit.
 */
#include "certificates/viewer.h"

#include "platform/files.h"
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The viewer reads the copies after viewCertificate has returned, so they are removed only
// when the program ends.
class ViewerFiles {
public:
    ~ViewerFiles()
    {
        for (const std::string& path : paths_)
            ::unlink(path.c_str());
    }
    void add(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

ViewerFiles& viewerFiles()
{
    static ViewerFiles files;
    return files;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool close()
    {
        // The member is cleared first, so the destructor cannot close the same number again, which
        // might by then belong to another file.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string tempFolder()
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string folder = dir && *dir ? dir : "/tmp";
    // "/var/tmp//" becomes "/var/tmp", while a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

int viewCertificate(const unsigned char* encoded, std::size_t length)
{
    if (!encoded || length == 0)
        return -1;

    // ".cer" is the ending desktops associate with a DER certificate.
    const std::string suffix = ".cer";
    std::string path = tempFolder() + "/kestrova-" + "XXXXXX" + suffix;
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    if (path.size() >= PATH_MAX)
        return 1;
    // Created with mode 0600.
    FileDescriptor file(::mkostemps(path.data(), int(suffix.size()), O_CLOEXEC));
    if (file.get() < 0)
        return 1;
    // Closed before the desktop gets the path, because close can still report a failed write. If
    // writing fails, the destructor closes the file.
    if (!platform::writeAll(file.get(), encoded, length) || !file.close()) {
        ::unlink(path.c_str());
        return 1;
    }
    if (!platform::openWithDesktop(path)) {
        ::unlink(path.c_str());
        return 1;
    }
    viewerFiles().add(path);
    return 0;
}

#include "diag/trace.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The trace holds the holder's name, e-mail and whole requests and answers: it is the user's
// own regular file, readable by nobody else, in the user's own "log" directory. Anything else
// under either name (a link, a pipe, another user's file or directory) is not written to.
// (This layer is below platform/files.h, whose openChecked does the same.)
FILE* openTrace()
{
    const int directory = ::open("log", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return nullptr;
    struct stat folder {};
    if (::fstat(directory, &folder) != 0 || folder.st_uid != ::geteuid()) {
        ::close(directory);
        return nullptr;
    }
    const int fd = ::openat(directory, "trace.log",
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    ::close(directory);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return nullptr;
    }
    if ((info.st_mode & 077) != 0) // made by an earlier version, open to others
        ::fchmod(fd, info.st_mode & 0700);
    FILE* file = ::fdopen(fd, "a");
    if (!file)
        ::close(fd);
    return file;
}

} // namespace

void traceLog(const char* format, ...)
{
    FILE* file = openTrace();
    if (!file)
        return;

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(file, "%d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);

    std::fputs("\n", file);
    std::fclose(file);
}

void traceApplicationEntry()
{
    traceLog("---------- Application entry ---------");
}

std::string bytesToHex(const unsigned char* data, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex(2 * static_cast<std::size_t>(length), '\0');
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0x3f gives '3', then 'f'.
        hex[2 * i] = digits[data[i] >> 4];
        hex[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return hex;
}

/*
 * Names a card by a hash of its public key and holds a non-blocking flock on a file of that name.
 * The lock belongs to the open descriptor, so it lasts until the destructor closes it. Only a lock
 * held elsewhere leaves acquired() false; other failures are traced and count as acquired, with
 * nothing shutting out a second renewal then.
 */
#include "app/recovery/renewallock.h"

#include "diag/trace.h"
#include "platform/files.h"


#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string cardKeyName(const platform::CertContextPtr& certificate)
{
    if (!certificate)
        return "no-certificate";
    const platform::Bytes& key = certificate->publicKeyInfoBlob();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    // The first 16 digest bytes make a name of 32 hex characters. The interrupted-renewal markers
    // use it too, so a change here would leave existing ones unfound.
    return bytesToHex(digest, 16);
}

std::string runtimeProgramDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime && *runtime == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode))
        return std::string(runtime) + "/kestrova";
    return {};
}

std::string renewalLockDirectory()
{
    const std::string runtime = runtimeProgramDirectory();
    return runtime.empty() ? platform::dataDirectory() : runtime;
}

RenewalLock::RenewalLock(const platform::CertContextPtr& cardCertificate)
{
    const std::string directory = renewalLockDirectory();
    path_ = directory + "/renewal-" + cardKeyName(cardCertificate) + ".lock";
    std::string error;
    if (!platform::makePrivateDirectory(directory, error)) {
        traceLog("Renewal lock not taken: %s", error.c_str());
        acquired_ = true;
        return;
    }
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps a program started
    // from this one from inheriting the descriptor and with it the lock.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        traceLog("Renewal lock not taken: cannot open %s: %s", path_.c_str(), std::strerror(errno));
        acquired_ = true;
        return;
    }
    int result;
    do
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        acquired_ = true;
    } else if (errno != EWOULDBLOCK) {
        traceLog("Renewal lock not taken: %s: %s", path_.c_str(), std::strerror(errno));
        acquired_ = true;
    }
}

RenewalLock::~RenewalLock()
{
    // Closing drops the lock; the file stays for the next renewal of the card.
    if (fd_ >= 0)
        ::close(fd_);
}

std::string renewalRunningElsewhereText()
{
    return "Obnova digitalnih potvrda ove kartice već je u toku u drugom prozoru programa. "
           "Sačekajte da se ona završi i za to vrijeme ne vadite karticu iz čitača.";
}

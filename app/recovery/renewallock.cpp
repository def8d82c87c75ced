/*
 * Names a card by a hash of its public key and holds an flock on a file of that name for the life
 * of a RenewalLock. The constructor picks the folder, opens it through openProgramFolder and opens
 * the lock file relative to that descriptor, so the folder that was checked is the one used. A
 * lock that cannot be made lets the renewal go on; a lock held by another renewal does not.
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
    // Cards without a certificate share this one name, so their renewals exclude each other.
    if (!certificate)
        return "no-certificate";
    const platform::Bytes& key = certificate->publicKeyInfoBlob();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    return bytesToHex(digest, 16);
}

namespace {

const char* runtimeBase()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime == '/' ? runtime : nullptr;
}

} // namespace

std::string runtimeProgramDirectory()
{
    const char* runtime = runtimeBase();
    if (!runtime)
        return {};
    // The program's folder need not be there yet; what is there must pass.
    std::string error;
    int fd = platform::openPrivateFolder(runtime, {}, false, error);
    if (fd >= 0) {
        ::close(fd);
        fd = platform::openPrivateFolder(runtime, "kestrova", false, error);
        // ENOENT passes because openProgramFolder can make the folder later; another error means
        // the folder was refused.
        if (fd >= 0 || errno == ENOENT) {
            if (fd >= 0)
                ::close(fd);
            return std::string(runtime) + "/kestrova";
        }
    }
    // Once a run: it is asked for at every save and every look at the saved certificates.
    static std::string traced;
    if (traced != error) {
        traceLog("Runtime directory not used: %s", error.c_str());
        traced = error;
    }
    return {};
}

int openProgramFolder(const std::string& path, bool make, std::string& error)
{
    const std::string runtime = runtimeProgramDirectory();
    // The added slash keeps a sibling such as kestrova-old from matching. With the base
    // /run/user/1000 (14 characters), /run/user/1000/kestrova/certificates is cut at 15, which
    // leaves kestrova/certificates to open below the base.
    if (!runtime.empty() && (path == runtime || path.starts_with(runtime + "/")))
        return platform::openPrivateFolder(runtimeBase(), path.substr(std::strlen(runtimeBase()) + 1), make, error);
    if (make && !platform::makePrivateDirectory(path, error))
        return -1;
    return platform::openPrivateFolder(path, {}, false, error);
}

std::string renewalLockDirectory()
{
    const std::string runtime = runtimeProgramDirectory();
    return runtime.empty() ? platform::dataDirectory() : runtime;
}

RenewalLock::RenewalLock(const platform::CertContextPtr& cardCertificate)
{
    const std::string directory = renewalLockDirectory();
    const std::string name = "renewal-" + cardKeyName(cardCertificate) + ".lock";
    path_ = directory + "/" + name;
    std::string error;
    const int folder = openProgramFolder(directory, true, error);
    if (folder < 0) {
        traceLog("Renewal lock not taken: %s", error.c_str());
        acquired_ = true;
        return;
    }
    fd_ = platform::openCheckedAt(folder, name, O_RDWR | O_CREAT, platform::FileDemand{.onlyOwnerWrites = true}, error);
    ::close(folder);
    if (fd_ < 0) {
        traceLog("Renewal lock not taken: cannot open %s: %s", path_.c_str(), error.c_str());
        acquired_ = true;
        return;
    }
    int result;
    do
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    // EWOULDBLOCK leaves acquired_ false. The lock belongs to the open file, so a second
    // RenewalLock in the same process is turned away too.
    if (result == 0) {
        acquired_ = true;
    } else if (errno != EWOULDBLOCK) {
        traceLog("Renewal lock not taken: %s: %s", path_.c_str(), std::strerror(errno));
        acquired_ = true;
    }
}

// Were the file deleted here, one process could hold the lock on the deleted file while another
// locks a new file of the same name.
RenewalLock::~RenewalLock()
{
    // Closing drops the lock; the file stays for the next renewal of the card.
    if (fd_ >= 0)
        ::close(fd_);
}


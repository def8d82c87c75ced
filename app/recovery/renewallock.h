#pragma once

#include "platform/certificate/certificate.h"

#include <string>


// Keeps two renewals of one card from running at once, in one process or in two: an
// exclusive lock (flock) on a file named by the card, held from construction to destruction.
// The system drops it when the process ends, however it ends, so a killed renewal never
// blocks the next one. The card is named by the key of its first certificate: the key stays
// when its certificate is renewed, and it tells cards apart whatever their serial numbers are.
class RenewalLock {
public:
    // Locks the card whose first certificate is `cardCertificate`. When no lock file can be
    // made the renewal is not held up: the lock counts as taken and the reason is traced.
    explicit RenewalLock(const platform::CertContextPtr& cardCertificate);
    ~RenewalLock();
    RenewalLock(const RenewalLock&) = delete;
    RenewalLock& operator=(const RenewalLock&) = delete;

    // False when another renewal of this card holds the lock.
    bool acquired() const { return acquired_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    bool acquired_ = false;
    std::string path_;
};

// The card's name in file names: a hash of the public key of its first certificate.
std::string cardKeyName(const platform::CertContextPtr& cardCertificate);

// The lock files' folder: $XDG_RUNTIME_DIR/kestrova, or without a runtime directory the
// folder "kestrova" of the user's data directory.
std::string renewalLockDirectory();

// $XDG_RUNTIME_DIR/kestrova, or empty when there is no usable runtime directory: unset, not
// absolute, or it or the program's folder in it is not the user's own or may be changed by
// others (a shared 1777 runtime directory, say). A refusal is traced.
std::string runtimeProgramDirectory();

// Opens `path`, one of the program's folders below runtimeProgramDirectory() or the user's
// data directory, made when missing and `make`, each step checked as openPrivateFolder
// (platform/files.h) checks it. The descriptor; -1 with the reason in `error`.
int openProgramFolder(const std::string& path, bool make, std::string& error);

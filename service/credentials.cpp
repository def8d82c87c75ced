/*
 * Gathers what a TLS client connection needs from the settings and the secret store, and finds out
 * in advance whether the key and CA files can be used. testServiceConnection first builds the
 * transport from the settings, then adds the key password, which is read separately, and passes
 * both file names and the password to the check. The check reads each file whole into memory,
 * parses it with OpenSSL and returns the text of the first problem, or an empty string when there
 * is none. Buffers that held key or password text are wiped before they are released.
 */
#include "service/credentials.h"

#include "config/configuration.h"
#include "config/secretstore.h"
#include "diag/trace.h"
#include "platform/certificate/opensslptr.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/registry/registry.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::OpenSslPtr;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;

// The user's value wins over the machine's; a value that is present but empty counts as set.
std::string settingValue(const char* name)
{
    RegistryValue value;
    // An empty user value hides the machine's and comes out just like a missing one; readWhole
    // then reports the setting as not set.
    return platform::queryUserThenMachine(kSettingsKeyPath, name, RegistryValue::Text, value) ? value.text
                                                                                              : std::string();
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

void wipe(std::string& data)
{
    // clear() alone would leave the bytes in the buffer. Only size() bytes are overwritten, so a
    // string must be wiped before it is shortened, not after.
    OPENSSL_cleanse(data.data(), data.size());
    data.clear();
}

// Key and CA files are a few kilobytes; anything much bigger is not read at all.
constexpr off_t kMaxCredentialFileBytes = 1024 * 1024;

// The whole file, read into one buffer sized from the opened file itself, so that no copy of a
// key is left behind in memory given back by a growing buffer; or a description of why it
// cannot be had, with `data` wiped.
bool readWhole(const char* setting, const std::string& path, std::string& data, std::string& problem)
{
    wipe(data);
    if (path.empty()) {
        problem = std::string("The setting ") + setting + " is not set (settings key " + kSettingsKeyPath
            + ", machine or user settings).";
        return false;
    }
    const std::string where = std::string("The file named by the setting ") + setting + ", " + quoted(path) + ", ";
    // Not blocking on a FIFO; the flag has no effect on reading a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        problem = where + (error == ENOENT || error == ENOTDIR ? "cannot be found: " : "cannot be read: ")
            + std::strerror(error) + ".";
        return false;
    }
    struct stat info {};
    // Asked of the open descriptor, not the path, so the type and size belong to the very file
    // that is read below.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = where + (S_ISDIR(info.st_mode) ? "is a directory." : "is not a regular file.");
        ::close(fd);
        return false;
    }
    if (info.st_size > kMaxCredentialFileBytes) {
        problem = where + "is too large for a key or certificate file (" + std::to_string(info.st_size) + " bytes).";
        ::close(fd);
        return false;
    }
    // One byte more than the file holds: a file that fills it changed while it was read.
    const std::size_t room = static_cast<std::size_t>(info.st_size) + 1;
    // For a 1700-byte file room is 1701: the reads give 1700, then 0, and total stays below room.
    // Had the file grown meanwhile, total would reach 1701 and the text be rejected as changed.
    data.assign(room, '\0');
    std::size_t total = 0;
    int error = 0;
    while (total < room) {
        const ssize_t n = ::read(fd, data.data() + total, room - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Part of a key may already be in the buffer when a later read fails, hence the wipe here too.
    if (error != 0 || total == room) {
        wipe(data);
        problem = where + (error != 0 ? std::string("cannot be read: ") + std::strerror(error) + "."
                                      : std::string("changed while it was read."));
        return false;
    }
    OPENSSL_cleanse(data.data() + total, room - total);
    data.resize(total);
    // Only the marker is looked for, so an empty or binary DER file stops here; which PEM objects
    // the file holds is for the caller to find out.
    if (data.find("-----BEGIN ") == std::string::npos) {
        wipe(data);
        problem = where + "is not a PEM file.";
        return false;
    }
    return true;
}

OpenSslPtr<BIO, BIO_free> memoryBio(const std::string& data)
{
    // The BIO reads from the string's own memory without copying it, so the string must stay
    // unchanged while the BIO lives. The size limit in readWhole keeps the cast to int from
    // overflowing.
    return OpenSslPtr<BIO, BIO_free>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

struct PasswordProbe {
    const char* password;
    bool asked = false;
};

// Hands the key's password to the PEM reader and notes that the key was encrypted.
int passwordCallback(char* buffer, int size, int, void* user)
{
    auto* probe = static_cast<PasswordProbe*>(user);
    // Set before the password is looked at, so that an encrypted key with no password can be told
    // from a file without a key.
    probe->asked = true;
    const std::size_t length = probe->password ? std::strlen(probe->password) : 0;
    // A password that does not fit is refused, not cut short; -1 makes the PEM reader give up.
    if (length == 0 || length > static_cast<std::size_t>(size))
        return -1;
    std::memcpy(buffer, probe->password, length);
    return static_cast<int>(length);
}

} // namespace

std::string writeClientKeyFile()
{
    return settingValue(kClientKeyFileValue);
}

std::string writeCaCertificateFile()
{
    return settingValue(kCaCertificateFileValue);
}

platform::SecretText readKeyPasswordText()
{
    std::string password;
    const SecretStatus status =
        readSecret(std::string(kSettingsKeyPath) + '\\' + kClientKeyPasswordName, password);
    if (status == SecretStatus::Unavailable)
        traceLog("Secret store not available: no client key password");
    // Cut through a view, so no further std::string holds the password.
    platform::SecretText text(std::string_view(password).substr(0, kMaxKeyPasswordBytes));
    wipe(password);
    return text;
}

std::string checkServiceCredentials(const std::string& keyFile, const std::string& caFile, const char* password)
{
    std::string problem;
    std::string data;
    if (!readWhole(kClientKeyFileValue, keyFile, data, problem))
        return problem;
    const std::string where = std::string("The file named by the setting ") + kClientKeyFileValue + ", "
        + quoted(keyFile) + ", ";

    PasswordProbe probe{password};
    auto keyBio = memoryBio(data);
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passwordCallback, &probe) : nullptr);
    // A second BIO, since reading the key used up the first: this one starts at the top again, so
    // key and certificate may come in either order. The first certificate in the file is taken, so
    // the client's own must precede any chain certificates.
    auto certificateBio = memoryBio(data);
    OpenSslPtr<X509, X509_free> certificate(
        certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Both BIOs point into data and go before it is wiped; the parsed key and certificate do not
    // depend on it.
    keyBio.reset();
    certificateBio.reset();
    wipe(data);
    // Failed parses leave entries in this thread's OpenSSL error queue, where later TLS calls
    // could take them for their own.
    ERR_clear_error();
    const std::string secretName = std::string(kSettingsKeyPath) + "\\" + kClientKeyPasswordName;
    if (!key) {
        if (!probe.asked)
            return where + "holds no private key.";
        if (!password || !*password)
            return where + "holds an encrypted private key, and no password for it is stored in the secret store ("
                + secretName + ").";
        return where + "holds an encrypted private key that the password stored in the secret store ("
            + secretName + ") does not decrypt.";
    }
    if (!certificate)
        return where + "holds no certificate beside the private key.";
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return where + "holds a private key that does not belong to its certificate.";
    }

    std::string ca;
    if (!readWhole(kCaCertificateFileValue, caFile, ca, problem))
        return problem;
    const auto bio = memoryBio(ca);
    int certificates = 0;
    // Reads every PEM object, including keys and revocation lists, so only entries with a
    // certificate count: a file with just a revocation list gives 0.
    if (STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
            if (sk_X509_INFO_value(infos, i)->x509)
                ++certificates;
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    if (certificates == 0)
        return std::string("The file named by the setting ") + kCaCertificateFileValue + ", " + quoted(caFile)
            + ", holds no certificate.";
    return {};
}

// keyPassword is left for the caller to fill in.
ServiceTransport transportFromSettings(const CConfiguration& settings)
{
    ServiceTransport transport;
    transport.keyFile = writeClientKeyFile();
    transport.caFile = writeCaCertificateFile();
    if (settings.enableProxy != 0) {
        transport.useProxy = true;
        // An empty name still leaves useProxy set, so the test stops with a missing proxy name
        // instead of connecting directly.
        transport.proxyHost = settings.proxyName;
        transport.proxyPort = settings.proxyPort;
        if (!settings.proxyName.empty()) {
            transport.proxyUser = settings.proxyUsername;
            transport.proxyPassword = settings.proxyPassword;
        }
    }
    return transport;
}

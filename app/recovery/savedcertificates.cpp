/*
 * Stores certificates as PEM files under a few text lines and reads them back to find those a card
 * lacks. The save and keep functions for certificates go through saveCertificateIn, which builds
 * the text and the name, and writeNewFile, which puts the file in place without replacing another;
 * answers go to writeNewFile directly. Reading runs through readFolder and readSaved, and the
 * results are then compared with the card's certificates by public key and by encoded bytes. The
 * "Kind: " line ties the two halves together: fileContent writes it and readSaved looks for it.
 */
#include "app/recovery/savedcertificates.h"

#include "app/recovery/renewallock.h"
#include "app/renewal/carddata.h"

#include "certificates/certificate.h"
#include "diag/trace.h"
#include "platform/certificate/opensslptr.h"
#include "platform/files.h"

#include <QDateTime>
#include <QString>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::Bytes;
using platform::CertContextPtr;

// These words are stored in the saved files, so changing them changes how files already on disk
// are read: a kind line with other words than "non repudiation" counts as digital signature.
constexpr const char* kKindLine = "Kind: ";
constexpr const char* kSignatureKind = "digital signature";
constexpr const char* kNonRepudiationKind = "non repudiation";

// Letters, digits, '-' and '.' stay; runs of anything else become one '_'.
std::string fileNamePart(const std::string& text)
{
    // Works on UTF-16 units, so letters with diacritics stay. "Test Holder (2)" becomes
    // "Test_Holder_2_": the space and the bracket after it give one '_', and the last '_' is cut
    // below.
    QString out;
    for (const QChar c : QString::fromUtf8(text.data(), qsizetype(text.size()))) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.'))
            out += c;
        else if (!out.endsWith(QLatin1Char('_')))
            out += QLatin1Char('_');
    }
    // A name starting with '.' would be passed over by readFolder, and its certificate never
    // offered.
    while (out.startsWith(QLatin1Char('.')) || out.startsWith(QLatin1Char('_')))
        out.remove(0, 1);
    while (out.endsWith(QLatin1Char('_')))
        out.chop(1);
    // 64 units take at most 192 bytes in UTF-8, which leaves room for the serial, a number and the
    // extension within the usual limit of 255 bytes for a file name.
    out.truncate(64);
    return out.isEmpty() ? std::string("potvrda") : out.toStdString();
}

// Parses the DER and writes it again as PEM; bytes that are not a certificate give an empty
// string. d2i_X509 moves the pointer it is given, hence the separate `p`.
std::string pemText(const Bytes& der)
{
    std::string pem;
    const unsigned char* p = der.data();
    platform::OpenSslPtr<X509, X509_free> x509(d2i_X509(nullptr, &p, long(der.size())));
    platform::OpenSslPtr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (!x509 || !bio || PEM_write_bio_X509(bio.get(), x509.get()) != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and is freed with it, so it is copied out here.
    return std::string(data, std::size_t(length));
}

// The lines above the PEM block are for people and for the kind; PEM readers skip text before the
// BEGIN line. When pemText fails the block is simply absent, which saveCertificateIn checks for.
std::string fileContent(const CertContextPtr& certificate, SavedKind kind, const std::string& heading)
{
    const CCertificate view(certificate);
    const QString saved = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    return heading + "\n"
           "Holder: " + view.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE) + "\n"
           "Serial: " + view.serialNumberHex() + "\n"
           + kKindLine + (kind == SavedKind::DigitalSignature ? kSignatureKind : kNonRepudiationKind) + "\n"
           "Saved: " + saved.toStdString() + "\n"
           + pemText(certificate->encoded());
}

// The text of the file `name` in the folder `folder` (a descriptor): the user's own regular
// file, changeable by nobody else; false when it is not that or cannot be read.
bool readOwnFile(int folder, const std::string& name, std::string& text)
{
    std::string why;
    const int fd = platform::openCheckedAt(folder, name, O_RDONLY, platform::FileDemand{.onlyOwnerWrites = true}, why);
    if (fd < 0)
        return false;
    const bool read = platform::readRest(fd, text);
    ::close(fd);
    return read;
}

// Takes the first certificate in `text` and brings it back to DER, the form in which it is
// compared with the card's. `saved` may be used only when this returns true.
bool readSaved(const std::string& text, const std::string& path, SavedCertificate& saved)
{
    platform::OpenSslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), int(text.size())));
    platform::OpenSslPtr<X509, X509_free> x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x509)
        return false;
    unsigned char* der = nullptr;
    const int length = i2d_X509(x509.get(), &der);
    if (length <= 0)
        return false;
    saved.certificate = platform::createCertificateContext(der, std::size_t(length));
    OPENSSL_free(der);
    if (!saved.certificate)
        return false;
    saved.path = path;
    // Written by us; a file without the line takes its kind from its key usage.
    const auto line = text.find(std::string("\n") + kKindLine);
    // The match begins at the line feed, which ties it to the start of a line. With the line feed
    // at position 100, the kind starts at 107: one for the line feed and six for "Kind: ".
    if (line != std::string::npos)
        saved.kind = text.compare(line + 1 + std::strlen(kKindLine), std::strlen(kNonRepudiationKind), kNonRepudiationKind) == 0
            ? SavedKind::NonRepudiation : SavedKind::DigitalSignature;
    else
        saved.kind = hasCertificateKeyUsage(saved.certificate, CERT_DIGITAL_SIGNATURE_KEY_USAGE)
            ? SavedKind::DigitalSignature : SavedKind::NonRepudiation;
    return true;
}

} // namespace

std::string savedCertificatesDirectory()
{
    return platform::dataDirectory("certificates");
}

std::string fallbackCertificatesDirectory()
{
    const std::string runtime = runtimeProgramDirectory();
    return runtime.empty() ? std::string() : runtime + "/certificates";
}

std::vector<std::string> savedCertificatesDirectories()
{
    // The order counts: saving stops at the first folder that takes the file, and
    // savedCertificates lists in the same order.
    std::vector<std::string> directories = {savedCertificatesDirectory()};
    if (const std::string fallback = fallbackCertificatesDirectory(); !fallback.empty())
        directories.push_back(fallback);
    return directories;
}

std::string refusedCertificatesDirectory()
{
    return platform::dataDirectory("refused");
}

std::string replacedCertificatesDirectory()
{
    return platform::dataDirectory("replaced");
}

namespace {

// Writes `content` into `directory` as `base` + `extension`, or `base`-2 and so on when that
// name is taken by another file; a file for which `same` holds (of its text) counts as
// written. Returns the path, or empty with `error` set.
std::string writeNewFile(const std::string& directory, const std::string& base, const std::string& extension,
                         const std::string& content, const std::function<bool(const std::string&)>& same,
                         std::string& error)
{
    const int folder = openProgramFolder(directory, true, error);
    if (folder < 0)
        return {};

    // Written whole under a temporary name, then linked to its own name: a file of that name
    // is never replaced, and no half-written file ever carries it. All of it within the
    // folder that was checked.
    std::string temporary;
    // A hard link cannot cross file systems, so the temporary file is made in the target folder
    // itself. Its leading '.' keeps readFolder from listing one that a crash left behind.
    const int fd = platform::createTemporaryAt(folder, ".saving-", 0600, temporary);
    if (fd < 0) {
        error = "cannot write in " + directory + ": " + std::strerror(errno);
        ::close(folder);
        return {};
    }
    // The data is flushed before the file gets its real name, so that after a power loss the name
    // does not stand for missing content.
    const bool written = platform::writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // Taken now because close and unlinkat may change errno before the message is built.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlinkat(folder, temporary.c_str(), 0);
        ::close(folder);
        error = "cannot write in " + directory + ": " + std::strerror(writeError);
        return {};
    }

    std::string path;
    // Tries base.pem, then base-2.pem and so on up to base-99.pem. linkat fails with EEXIST
    // instead of replacing, so the check for a free name and the taking of it are one step, even
    // with two processes saving at once.
    for (int attempt = 1; attempt < 100 && path.empty(); ++attempt) {
        const std::string name = base + (attempt == 1 ? std::string() : "-" + std::to_string(attempt)) + extension;
        std::string existing;
        if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0) {
            path = directory + "/" + name;
        } else if (errno == EEXIST) {
            // Without `same`, as for answers, a taken name is stepped over. With it, the existing
            // file must also pass readOwnFile: one that others can change does not count as saved.
            if (same && readOwnFile(folder, name, existing) && same(existing))
                path = directory + "/" + name;
        } else {
            // Not a matter of the name, so further numbers are not tried.
            error = "cannot save " + directory + "/" + name + ": " + std::strerror(errno);
            break;
        }
    }
    ::unlinkat(folder, temporary.c_str(), 0);
    // The new name is an entry of the folder, and syncing the file alone does not make that entry
    // durable.
    if (!path.empty())
        ::fsync(folder);
    ::close(folder);
    if (path.empty() && error.empty())
        error = "no free file name for " + directory + "/" + base;
    return path;
}

std::string saveCertificateIn(const std::string& directory, const CertContextPtr& certificate, SavedKind kind,
                              const std::string& heading, std::string& error)
{
    const std::string content = fileContent(certificate, kind, heading);
    // Checked before a folder is touched, so a certificate that cannot be encoded leaves no file
    // holding just the heading.
    if (content.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        error = "the certificate cannot be written as PEM";
        return {};
    }
    const CCertificate view(certificate);
    const std::string base = fileNamePart(view.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE)) + "_" + view.serialNumberHex();
    return writeNewFile(directory, base, ".pem", content,
                        [&certificate](const std::string& text) {
                            // Compares certificates and not texts: the "Saved:" time differs
                            // between two saves of one certificate, and a plain comparison would
                            // add a numbered copy each time.
                            SavedCertificate existing;
                            return readSaved(text, {}, existing)
                                && existing.certificate->encoded() == certificate->encoded();
                        },
                        error);
}

} // namespace

std::string saveRenewedCertificate(const CertContextPtr& certificate, SavedKind kind, std::string& error)
{
    const char* heading = "Renewed certificate, issued by the CA and saved by Kestrova before writing it to the card";
    std::string reasons;
    // The first folder that takes the certificate ends the search, and `error` is then left as it
    // was. When each one fails, the reasons are joined with "; " in the order tried.
    for (const std::string& directory : savedCertificatesDirectories()) {
        std::string placeError;
        const std::string path = saveCertificateIn(directory, certificate, kind, heading, placeError);
        if (!path.empty())
            return path;
        reasons += (reasons.empty() ? "" : "; ") + placeError;
    }
    error = reasons;
    return {};
}

std::string keepRefusedCertificate(const CertContextPtr& certificate, SavedKind kind, const std::string& reason,
                                   std::string& error)
{
    // Just the one folder is tried here. The fallback folder used by saveRenewedCertificate is
    // read by savedCertificates, so a refused certificate kept there would come back as a saved
    // one.
    return saveCertificateIn(refusedCertificatesDirectory(), certificate, kind,
                             "Certificate sent by the CA and refused by Kestrova: " + reason
                                 + "\nKept for support; it is not offered for the card",
                             error);
}

std::string keepReplacedCertificate(const CertContextPtr& certificate, SavedKind kind, std::string& error)
{
    // Has no fallback folder either, for the same reason; an empty result tells the caller that no
    // copy exists before the certificate leaves the card.
    return saveCertificateIn(replacedCertificatesDirectory(), certificate, kind,
                             "Certificate taken off the card by Kestrova to make room for its renewed "
                             "certificate (the card keeps one certificate per key)",
                             error);
}

std::string keepAnswerText(const std::string& text, std::string& error)
{
    // The name goes down to the second in UTC; two answers within one second are told apart by the
    // number writeNewFile adds.
    const std::string base =
        "answer-" + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toStdString();
    std::string reasons;
    for (const std::string& directory : savedCertificatesDirectories()) {
        std::string placeError;
        // The .xml extension keeps answers out of readFolder, which takes .pem files from the same
        // folder.
        const std::string path = writeNewFile(directory, base, ".xml", text, {}, placeError);
        if (!path.empty())
            return path;
        reasons += (reasons.empty() ? "" : "; ") + placeError;
    }
    error = reasons;
    return {};
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "a/b/c.pem" gives "a/b"; a path without a slash comes back whole.
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string certificatePem(const CertContextPtr& certificate)
{
    return certificate ? pemText(certificate->encoded()) : std::string();
}

namespace {

void readFolder(const std::string& place, std::vector<SavedCertificate>& list)
{
    std::string error;
    // Opened without making it: looking for certificates must not leave empty folders behind.
    const int folder = openProgramFolder(place, false, error);
    if (folder < 0) {
        // A folder that does not exist is normal before the first save and is not worth a trace.
        if (errno != ENOENT)
            traceLog("Saved certificates not read: %s", error.c_str());
        return;
    }
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a duplicate; `folder` is still
    // needed to open the files below.
    if (DIR* entries = ::fdopendir(::dup(folder))) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.ends_with(".pem") && name.front() != '.')
                names.push_back(name);
        }
        ::closedir(entries);
    }
    // readdir promises no order; sorting gives the file-name order callers are told to expect.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string text;
        SavedCertificate saved;
        // A file that cannot be used is traced and passed over, so one bad file does not hide the
        // others.
        if (readOwnFile(folder, name, text) && readSaved(text, place + "/" + name, saved))
            list.push_back(std::move(saved));
        else
            traceLog("Saved certificate %s/%s not read: not the user's own file, or not a certificate", place.c_str(),
                     name.c_str());
    }
    ::close(folder);
}

} // namespace

std::vector<SavedCertificate> savedCertificates()
{
    std::vector<SavedCertificate> list;
    for (const std::string& place : savedCertificatesDirectories())
        readFolder(place, list);
    return list;
}

std::vector<SavedCertificate> replacedCertificatesOf(const std::vector<CertContextPtr>& onCard)
{
    std::vector<SavedCertificate> replaced;
    readFolder(replacedCertificatesDirectory(), replaced);
    // Keeps an entry when a certificate on the card has its key and none has its exact bytes. An
    // empty `onCard` therefore gives an empty list.
    std::erase_if(replaced, [&](const SavedCertificate& item) {
        const auto& key = item.certificate->publicKeyInfoBlob();
        const auto& der = item.certificate->encoded();
        const bool ours = std::any_of(onCard.begin(), onCard.end(), [&](const CertContextPtr& c) { return c->publicKeyInfoBlob() == key; });
        const bool present = std::any_of(onCard.begin(), onCard.end(), [&](const CertContextPtr& c) { return c->encoded() == der; });
        return !ours || present;
    });
    return replaced;
}

std::vector<SavedCertificate> savedCertificatesMissingFrom(const std::vector<CertContextPtr>& onCard)
{
    std::vector<SavedCertificate> missing;
    const std::time_t now = std::time(nullptr);
    for (SavedCertificate& saved : savedCertificates()) {
        const auto& der = saved.certificate->encoded();
        const auto& key = saved.certificate->publicKeyInfoBlob();
        const bool present = std::any_of(onCard.begin(), onCard.end(), [&](const CertContextPtr& c) { return c->encoded() == der; });
        const bool ours = std::any_of(onCard.begin(), onCard.end(), [&](const CertContextPtr& c) { return c->publicKeyInfoBlob() == key; });
        // One the card has since been renewed past (a card that keeps one certificate per key
        // gave it up for a newer one) is history, not missing.
        const bool superseded = std::any_of(onCard.begin(), onCard.end(), [&](const CertContextPtr& c) {
            // One certificate on the card with this key is enough to rule the saved one out,
            // unless the saved one is newer. If the card holds B for a key and A (older) and C
            // (newer) are saved for it, C alone is left.
            return c->publicKeyInfoBlob() == key && !isNewerCertificate(*saved.certificate, *c);
        });
        // `der` and `key` refer into the saved certificate, so the tests have to be done before it
        // is moved from.
        if (!present && ours && !superseded && saved.certificate->notAfter() > now)
            missing.push_back(std::move(saved));
    }
    // Written as a renewal writes them: the digital-signature certificate first.
    std::stable_sort(missing.begin(), missing.end(), [](const SavedCertificate& a, const SavedCertificate& b) {
        // The stable sort changes the order between kinds only; within a kind, folder and
        // file-name order stay.
        return a.kind == SavedKind::DigitalSignature && b.kind != SavedKind::DigitalSignature;
    });
    return missing;
}

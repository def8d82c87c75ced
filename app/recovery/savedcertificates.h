#pragma once

#include "platform/certificate/certificate.h"

#include <string>
#include <vector>

// Certificates the CA issued, kept in the user's data directory before they go onto the
// card, so that a failing card write or a crash never loses one. One PEM file each, readable
// by the user only, named by holder and serial; a saved file is never replaced.

// $XDG_DATA_HOME/kestrova/certificates (by default ~/.local/share/kestrova/certificates).
std::string savedCertificatesDirectory();

// Kinds as the card write takes them.
enum class SavedKind { DigitalSignature, NonRepudiation };

struct SavedCertificate {
    std::string path;
    platform::CertContextPtr certificate;
    SavedKind kind = SavedKind::DigitalSignature;
};

// Saves `certificate` with its kind. A file with the same certificate counts as saved.
// Returns the file's path; empty, with `error` set, when it could not be saved.
std::string saveRenewedCertificate(const platform::CertContextPtr& certificate, SavedKind kind,
                                   std::string& error);

// Every saved certificate that can be read, in file-name order.
std::vector<SavedCertificate> savedCertificates();

// Saved certificates that belong to this card (their key is the key of one of `onCard`),
// are not on it and have not expired; digital-signature certificates first.
std::vector<SavedCertificate> savedCertificatesMissingFrom(const std::vector<platform::CertContextPtr>& onCard);

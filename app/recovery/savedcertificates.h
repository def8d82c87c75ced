#pragma once

#include "platform/certificate/certificate.h"

#include <string>
#include <vector>

// Certificates the CA issued, kept in the user's data directory before they go onto the
// card, so that a failing card write or a crash never loses one. One PEM file each, readable
// by the user only, named by holder and serial; a saved file is never replaced.

// $XDG_DATA_HOME/kestrova/certificates (by default ~/.local/share/kestrova/certificates).
std::string savedCertificatesDirectory();

// Where a certificate that cannot be saved there goes: $XDG_RUNTIME_DIR/kestrova/certificates.
// The runtime directory is a file system of its own (memory), the user's alone, so it takes a
// file when the home folder is full or its folder cannot be written; it lasts until the user
// logs out, which spans the next start that offers what it holds. Empty without one, or when
// it is not the user's alone (runtimeProgramDirectory): then nothing is kept or looked for
// there, and a certificate the data directory cannot take is saved nowhere, as the holder is
// told.
std::string fallbackCertificatesDirectory();

// Both places, the data directory's first; certificates saved in either are offered.
std::vector<std::string> savedCertificatesDirectories();

// Certificates that came in an answer but do not answer its requests: kept for support, never
// offered. $XDG_DATA_HOME/kestrova/refused.
std::string refusedCertificatesDirectory();

// Certificates taken off a card that keeps one certificate per key, to make room for the
// renewed one: the card's history, never offered. $XDG_DATA_HOME/kestrova/replaced.
std::string replacedCertificatesDirectory();

// Kinds as the card write takes them.
enum class SavedKind { DigitalSignature, NonRepudiation };

struct SavedCertificate {
    std::string path;
    platform::CertContextPtr certificate;
    SavedKind kind = SavedKind::DigitalSignature;
};

// Saves `certificate` with its kind, in the data directory's folder or, when that cannot be
// written, in the fallback folder. A file with the same certificate counts as saved.
// Returns the file's path; empty, with `error` set (the reason of each place), when it could
// not be saved.
std::string saveRenewedCertificate(const platform::CertContextPtr& certificate, SavedKind kind,
                                   std::string& error);

// Keeps a certificate that may not go onto the card in the refused folder, with `reason`.
// Returns the file's path; empty, with `error` set, when it could not be kept.
std::string keepRefusedCertificate(const platform::CertContextPtr& certificate, SavedKind kind,
                                   const std::string& reason, std::string& error);

// Keeps a certificate of the card before it is taken off the card, in the replaced folder.
// Returns the file's path; empty, with `error` set, when it could not be kept.
std::string keepReplacedCertificate(const platform::CertContextPtr& certificate, SavedKind kind, std::string& error);

// Keeps an answer of the CA as it came (`text`) beside the saved certificates, readable by
// the user only. Returns the file's path; empty, with `error` set, when it could not be kept.
std::string keepAnswerText(const std::string& text, std::string& error);

// The folder a saved file lies in.
std::string folderOf(const std::string& path);

// The certificate as PEM text; empty when it cannot be written so.
std::string certificatePem(const platform::CertContextPtr& certificate);

// Every saved certificate that can be read, folder by folder, in file-name order.
std::vector<SavedCertificate> savedCertificates();

// Certificates of this card's keys (those of `onCard`) that were taken off it and are not on
// it again, in file-name order.
std::vector<SavedCertificate> replacedCertificatesOf(const std::vector<platform::CertContextPtr>& onCard);

// Saved certificates that belong to this card (their key is the key of one of `onCard`),
// are not on it, are newer than what it holds for their key and have not expired;
// digital-signature certificates first.
std::vector<SavedCertificate> savedCertificatesMissingFrom(const std::vector<platform::CertContextPtr>& onCard);

#pragma once

#include "platform/certificate/certificate.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class QWidget;

// The holder and the card's current certificates, kept in the user's settings so that the
// expiry check can remind the holder without the card. Not secret: what any reader of the
// card sees. Layout below the key:
//   "Holder"                      text: the holder's name (simple display name)
//   "<kind>\SerialNumber"         text: lower-case hex, most significant byte first
//   "<kind>\KeyUsage"             number: the certificate's first key-usage byte
//   "<kind>\NotAfter"             text: end of validity, ISO 8601 in UTC ("2026-03-01T09:30:00Z")
// with <kind> "DigitalSignature" or "NonRepudiation"; a kind without values is not recorded.
inline constexpr const char* kCertificateRecordKeyPath = "Software\\Traven\\Vovire\\Certificates";

// One recorded certificate: of its kind, the one on the card that ends last.
struct RecordedCertificate {
    std::string kind; // "DigitalSignature" or "NonRepudiation"
    std::string serialNumber;
    std::uint32_t keyUsage = 0;
    std::time_t notAfter = 0;
};

struct CertificateRecord {
    std::string holder;
    std::vector<RecordedCertificate> certificates; // digital signature first
};

// Records the holder of certificate 0 and, for each kind, the certificate of the list that
// ends last; a kind the list lacks is removed. Silent: failures leave the record as it was.
void recordCardCertificates(const std::vector<platform::CertContextPtr>& certificates);

// After certificates were written to the card: each one that ends later than the recorded
// certificate of its kind takes its place. Null entries are skipped.
void recordWrittenCertificates(const std::vector<platform::CertContextPtr>& written);

// What was recorded; no certificates when nothing (readable) was.
CertificateRecord readCertificateRecord();

// The days left as the holder reads them (daysLeftText), counted in calendar days of the local
// time zone.
std::string expiryText(std::time_t notAfter, std::time_t now);

// Puts the days left until `notAfter` on the validity field as its tool tip.
void showDaysLeft(QWidget* validityField, std::time_t notAfter);

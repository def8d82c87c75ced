#pragma once

#include <string>

// Exit codes of `kestrova --diagnose`: 0 when every check passed, otherwise the first check
// that failed. Apart from --check-expiry's (0 to 3) and the usage (64) and no-display (69) codes.
enum DiagnosisResult {
    kDiagnosisAllGood = 0,
    kDiagnosisNoModule = 10,            // no PKCS#11 module loads
    kDiagnosisNoCard = 11,              // no usable card: no token, an uninitialised one, a locked PIN, a PKCS#11 error
    kDiagnosisNoHolderCertificate = 12, // the card lacks a current certificate of either kind, or the holder's has ended
    kDiagnosisSettingsUnreadable = 13,  // a settings hive file exists but cannot be read
    kDiagnosisCredentialsUnusable = 14, // the service's client key, its password or the CA file
    kDiagnosisServiceUnreachable = 15,  // the connection test did not reach the service
    kDiagnosisPinFewTries = 16,         // a card's PIN has few tries left, or its last one
    kDiagnosisSavedNotOnCard = 17,      // certificates the CA issued are saved but not on the card
    kDiagnosisNoProvider = 18,          // the signing provider a renewal opens does not open
    kDiagnosisInterruptedRenewal = 19,  // a renewal's call started and its answer was never taken in
};

// `kestrova --diagnose` (needs a QCoreApplication, no display): checks, in order, the program's
// version, the PKCS#11 module, the card's slots and tokens, the holder's certificates, the
// settings in force, the service's credentials, the connection to the service, the signing
// provider and an interrupted renewal, and prints
// one plain-text report for support on standard output. Each check runs even when an earlier
// one failed, where it can. No PIN is asked for and no password shows. `versionLine` is what
// --version prints. Returns the result.
int runDiagnosis(const std::string& versionLine);

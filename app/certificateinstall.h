#pragma once

#include "app/savedcertificates.h"
#include "platform/certificate/certificate.h"

#include <string>
#include <vector>

class CPkcs11Token;
struct RenewalAnswer;

// The certificates of a successful answer, ready for the card.
struct RenewedCertificates {
    platform::CertContextPtr signature;      // null when it did not decode
    platform::CertContextPtr nonRepudiation; // null when the answer held none
};

// Decodes and parses "dsig" and, when it is not empty, "nrep". Anything that is not exactly
// one certificate ends the program through the fatal report, the card untouched; a good
// certificate beside a bad one is saved first.
RenewedCertificates decodeRenewedCertificates(const RenewalAnswer& answer);

// Saves the certificates (those that are set) before anything is written to the card, and
// has a failing card write, or any other fatal report, say where they are. Returns where they
// were saved (empty when none could be).
std::string saveRenewedCertificates(const RenewedCertificates& certificates);

// Writes the certificates to the card's slot index 1 as new objects with the key identifiers
// of the card's first (digital signature) and second (non-repudiation) certificate.
void writeRenewedCertificates(CPkcs11Token& token, const RenewedCertificates& certificates);

// Writes saved certificates to the card the same way. Returns the one to show: the last
// digital-signature certificate, or without one the first written.
platform::CertContextPtr writeSavedCertificates(CPkcs11Token& token, const std::vector<SavedCertificate>& saved);

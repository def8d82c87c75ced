#pragma once

#include "app/recovery/savedcertificates.h"
#include "platform/certificate/certificate.h"
#include "smartcard/pkcs11token.h"

#include <string>
#include <utility>
#include <vector>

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

// What a series of card writes did.
struct CardWrites {
    std::vector<TokenCertificate> written;        // as they now lie on the card
    std::vector<std::pair<platform::CertContextPtr, int>> refused; // with their kind: their key is not on the card
    // The one to show as the new certificate: the last digital-signature certificate written,
    // or without one the first written; null when nothing was written.
    platform::CertContextPtr shown;
};

// Writes each new certificate beside the key of the card certificate it renews (null: none),
// on that certificate's token and with its CKA_ID. A certificate whose public key is not the
// renewed one's is never written: the key it belongs to is on no token of this card.
CardWrites writeRenewedCertificates(CPkcs11Token& token, const RenewedCertificates& certificates,
                                    const TokenCertificate* renewsSignature,
                                    const TokenCertificate* renewsNonRepudiation);

// Writes saved certificates the same way, each beside the card certificate that carries its
// public key (the first of `onCard` that does, current ones coming first).
CardWrites writeSavedCertificates(CPkcs11Token& token, const std::vector<SavedCertificate>& saved,
                                  const std::vector<TokenCertificate>& onCard);

// What the holder is told of new certificates not written because their key is not on the card,
// and where they are kept (`folder`; empty: they could not be kept).
std::string refusedCertificatesText(const std::vector<std::pair<platform::CertContextPtr, int>>& refused,
                                    const std::string& folder);

// One line of a list of certificates shown to the holder:
// "\n• digitalni potpis, serijski br. …, važi do …".
std::string listedCertificateLine(const platform::CertContextPtr& certificate, int kind);

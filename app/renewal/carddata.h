#pragma once

#include "platform/certificate/certificate.h"
#include "smartcard/pkcs11token.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the main dialog read from the card, touched only from the user-interface thread.
struct CardData {
    // The card's certificates, each with its slot and key identifier: the current ones first
    // (orderCardCertificates), then any written since start-up.
    std::vector<TokenCertificate> certificates;
    // One description per slot with a token, trailing blanks kept.
    std::vector<std::string> slotDescriptions;
    // Card number of slot index 1 at start-up.
    std::int64_t startupCardId = 0;
};

// Whether `a` replaces `b` as the certificate of their key: it ends later, or on the same
// day and second starts later.
bool isNewerCertificate(const platform::CertificateContext& a, const platform::CertificateContext& b);

// Per key pair (the token and CKA_ID a certificate lies beside) the newest certificate is the
// current one; older ones stay on the card. Current certificates come first, in slot order
// with the digital-signature one at the front (the holder's certificate), then the older ones,
// newest first. Each position and its role go to the trace.
std::vector<TokenCertificate> orderCardCertificates(std::vector<TokenCertificate> found);

// For each position of `certificates`: whether it is the newest of its key pair.
std::vector<bool> currentCertificateFlags(const std::vector<TokenCertificate>& certificates);

// The same certificates, the current ones first, each part in list order.
std::vector<TokenCertificate> currentFirst(const std::vector<TokenCertificate>& certificates);

// The current certificates alone, in list order.
std::vector<platform::CertContextPtr> currentCertificates(const std::vector<TokenCertificate>& certificates);

// The contexts alone, in list order.
std::vector<platform::CertContextPtr> certificateContexts(const std::vector<TokenCertificate>& certificates);

#pragma once

// What the signing and renewal tests share besides the card (support/virtualcard.h): scripted
// PIN answers, the requests a run traced, and certificates made for the card's keys.

#include "platform/certificate/certificate.h"
#include "platform/signing/pinprompt.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace signingtest {

// Answers PIN prompts from a script and records what was asked; installed while it lives.
class ScriptedPrompt : public platform::PinPrompt {
public:
    ScriptedPrompt() { platform::setPinPrompt(this); }
    ~ScriptedPrompt() override { platform::setPinPrompt(nullptr); }

    // Each answer is a PIN, or nothing for Cancel.
    std::deque<std::optional<std::string>> answers;
    std::vector<platform::PinRequest> asked;
    std::vector<platform::PinRequest> lockedShown;

    bool askPin(const platform::PinRequest& request, platform::SecretBuffer& pin) override;
    void showLocked(const platform::PinRequest& request) override;
};

// The messages from the last "Let's do some renewal business..." on.
std::vector<std::string> lastRun(const std::vector<std::string>& messages);
// Whether a message matches the regular expression whole.
bool has(const std::vector<std::string>& messages, const std::string& pattern);
// The DER request whose base64 text follows `prefix` in a message; empty if none.
platform::Bytes requestFrom(const std::vector<std::string>& messages, const std::string& prefix);
constexpr const char* kSignaturePrefix = "Digital signature certificate request: ";
constexpr const char* kNonRepudiationPrefix = "Non repudiation certificate request: ";

// A certificate for `subjectAndKeyOf`'s name and key with the given first key-usage byte,
// from a throwaway issuer.
platform::Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage);
// The same from the CA whose certificate and (unencrypted) key are in the given PEM files.
platform::Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage,
                                 const std::string& issuerCertificateFile, const std::string& issuerKeyFile);

// What a reissued certificate changes in the card certificate it copies.
struct Reissue {
    std::string holder{}; // common name of another holder; empty: the old certificate's subject
    std::string issuer{}; // common name of the issuer named; empty: the old certificate's issuer
    long long notBefore = -60, notAfter = 2 * 365 * 86400LL; // seconds from now
    std::string basicConstraints{}, keyUsage{}; // OpenSSL extension texts; empty: the old one's
};

// A copy of the card certificate `old` (its key and extensions) with a new serial and
// `changes`, signed by a throwaway key whatever issuer it names. Empty when it cannot be made.
platform::Bytes reissue(const platform::CertContextPtr& old, const Reissue& changes = {});

// Checks a DER request as the test CA does (testca::checkRenewalRequest: version 1,
// sha1WithRSAEncryption with NULL parameters, a signature that verifies, `certificate`'s key
// and subject), and beyond that: `certificate`'s subject and public-key info byte for byte,
// no attributes.
::testing::AssertionResult isRequestFor(const platform::Bytes& request, const platform::CertContextPtr& certificate);

// Whether the request's signature verifies with the public key of `certificate`.
bool signedBy(const platform::Bytes& request, const platform::CertContextPtr& certificate);

} // namespace signingtest

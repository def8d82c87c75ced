#pragma once

#include "platform/certificate/certificate.h"
#include "platform/signing/pinprompt.h"
#include "support/test_util.h"
#include "support/virtualcard.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace signingtest {

// Answers PIN prompts from a script and records what was asked; installed while it lives.
class ScriptedPrompt final : public platform::PinPrompt {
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

// A private copy of the virtual card (made once per process by the project's script), a
// machine hive for signing providers, a user hive and a working directory with libp11.ini
// and "log". The environment points the program at them.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a provider in the machine hive through kestrova-registry.
    void registerProvider(const std::string& name, const std::string& kind = "card", int type = 1);
    // Makes libp11.ini name the failure-injecting module in front of SoftHSM2, with `items`
    // as its instructions; false when that module was not built.
    bool useInjectingModule(const std::string& items);
    // Sets (or, with no value, removes) an environment variable until the test ends.
    void setEnv(const char* name, const std::optional<std::string>& value);
    // C_Initialize / C_Finalize through the exported forwarders.
    void initLibrary();
    void finalizeLibrary();

    // The card's certificates as the script issued them ("dsig", "nrep").
    platform::CertContextPtr certificate(const std::string& role) const;
    // Slots with an initialised token, in the module's order (library initialised).
    std::vector<unsigned long> tokenSlots() const;
    // The card holds `der` in place of the certificate `old`, with the same CKA_ID; an empty
    // `der` only takes `old` off the card.
    void replaceCertificate(const platform::CertContextPtr& old, const platform::Bytes& der);
    void removeCertificate(const platform::CertContextPtr& certificate);

    // Trace messages without their time stamps; base64 texts run over several lines, so
    // a message is everything up to the next time stamp.
    std::vector<std::string> traceMessages() const;
    // The messages from the last "Let's do some renewal business..." on.
    std::vector<std::string> lastRun() const;
    // Whether a message matches the regular expression whole.
    static bool has(const std::vector<std::string>& messages, const std::string& pattern);
    // The DER request whose base64 text follows `prefix` in a message; empty if none.
    static platform::Bytes requestFrom(const std::vector<std::string>& messages, const std::string& prefix);
    static constexpr const char* kSignaturePrefix = "Digital signature certificate request: ";
    static constexpr const char* kNonRepudiationPrefix = "Non repudiation certificate request: ";

    const testutil::VirtualCard* card = nullptr;
    testutil::TempDir dir;
    std::filesystem::path work;
    std::string module;

private:
    std::unique_ptr<testutil::ScopedCwd> cwd_;
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
    bool initialised_ = false;
};


// A certificate for `subjectAndKeyOf`'s name and key with the given first key-usage byte,
// from a throwaway issuer.
platform::Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage);
// The same from the CA whose certificate and (unencrypted) key are in the given PEM files.
platform::Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage,
                                 const std::string& issuerCertificateFile, const std::string& issuerKeyFile);

// Checks a DER request: it parses, has version 1, `certificate`'s subject and public-key
// info byte for byte, no attributes, sha1WithRSAEncryption with NULL parameters, and its
// signature verifies with the certificate's key.
::testing::AssertionResult isRequestFor(const platform::Bytes& request, const platform::CertContextPtr& certificate);

// Whether the request's signature verifies with the public key of `certificate`.
bool signedBy(const platform::Bytes& request, const platform::CertContextPtr& certificate);

} // namespace signingtest

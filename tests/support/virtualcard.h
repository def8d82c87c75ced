#pragma once

#include "platform/certificate/certificate.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

class CardStack;

// A SoftHSM2 card made by tools/virtualcard/make-virtual-card in a directory of its own.
class VirtualCard {
public:
    // Options are passed to the script as they stand (e.g. {"--given", ""}); an empty `pin`
    // keeps the script's user PIN. Returns null, with the script's output in `error`, when the
    // script fails.
    static std::unique_ptr<VirtualCard> make(const std::vector<std::string>& options, std::string* error,
                                             const std::string& pin = {});
    // The default card, made once per test program and handed on to the test programs it
    // starts (death tests) through the environment; null (with the reason) when it cannot be.
    static const VirtualCard* shared(std::string* error);

    const std::filesystem::path& dir() const { return borrowed_.empty() ? dir_.path() : borrowed_; }
    std::string libp11Ini() const { return (dir() / "libp11.ini").string(); }
    // The SoftHSM2 module the card's libp11.ini names.
    std::string module() const;
    // The user PIN of both tokens.
    const std::string& pin() const { return pin_; }

private:
    VirtualCard() = default;
    TempDir dir_;
    std::filesystem::path borrowed_; // a card made by the parent test program
    std::string pin_ = "1234";
};

// A private copy of a virtual card and a place to run the program on it, as long as the object
// lives. Below dir(): the copy of the card's tokens ("card", selected through SOFTHSM2_CONF);
// the working directory ("work", the current one) with the card's libp11.ini and a "log"
// folder; the user's settings ("home", XDG_CONFIG_HOME), the machine's ("machine",
// XDG_CONFIG_DIRS) and the data folder ("data", XDG_DATA_HOME). No failure is injected
// (KESTROVA_INJECT is unset). When it goes, the PKCS#11 library is finalised, so that the next
// run loads a module afresh, and all it set in the environment is restored.
class PrivateCard {
public:
    // On the shared card.
    PrivateCard();
    // On a card made for it alone with the script's `options` and `pin` (see VirtualCard::make).
    explicit PrivateCard(const std::vector<std::string>& options, const std::string& pin = {});
    // On `card`, which outlives it.
    explicit PrivateCard(const VirtualCard& card);
    // On the emulated card(s) of `stack` (OpenSC through pcscd), which outlives it: the working
    // directory's libp11.ini names OpenSC's module and the stack's environment is set. The
    // stack must hold a personalised card.
    explicit PrivateCard(const CardStack& stack);
    ~PrivateCard();
    PrivateCard(const PrivateCard&) = delete;
    PrivateCard& operator=(const PrivateCard&) = delete;

    // False, with the reason, when the card could not be made; nothing is set up then.
    bool ready() const { return card_ != nullptr || stack_ != nullptr; }
    const std::string& error() const { return error_; }

    const VirtualCard& virtualCard() const { return *card_; }
    // The stack it runs on; null on a SoftHSM2 card.
    const CardStack* stack() const { return stack_; }
    std::string module() const;
    const std::string& pin() const;
    // Where the card's certificates as issued (dsig.pem, nrep.pem, old-ca.pem) are.
    std::filesystem::path cardDir() const;
    // Its own temporary directory; a test may keep files of its own there.
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path work() const { return dir() / "work"; }
    std::filesystem::path userHive() const { return dir() / "home"; }
    std::filesystem::path machineHive() const { return dir() / "machine"; }
    std::filesystem::path data() const { return dir() / "data"; }
    std::string softhsmConf() const { return (dir() / "card/softhsm2.conf").string(); }

    // The trace the runs in the working directory wrote, and its messages (traceMessages).
    std::string trace() const;
    std::vector<std::string> traceMessages() const;

    // Sets (or, with no value, removes) an environment variable until the object goes.
    void setEnv(const char* name, const std::optional<std::string>& value);
    // The working directory's libp11.ini names the failure-injecting module in front of the
    // card's, with `items` as its instructions (KESTROVA_INJECT).
    void useInjectingModule(const std::string& items);
    // The card's own module again, after useInjectingModule.
    void useCardModule();
    // Registers a signing provider in the machine's settings through kestrova-registry.
    void registerProvider(const std::string& name, const std::string& kind = "card", int type = 1);

    // A certificate as the script issued it: "dsig", "nrep" (the card's) or "old-ca".
    platform::CertContextPtr certificate(const std::string& name) const;

    // C_Initialize / C_Finalize through the exported forwarders.
    void initLibrary();
    void finalizeLibrary();
    // Slots with an initialised token, in the module's order (library initialised).
    std::vector<unsigned long> tokenSlots() const;
    // The card holds `der` in place of the certificate `old`, with the same CKA_ID; an empty
    // `der` only takes `old` off the card.
    void replaceCertificate(const platform::CertContextPtr& old, const platform::Bytes& der);
    void removeCertificate(const platform::CertContextPtr& certificate);

private:
    void setUp();
    void setUpOnStack();

    std::string error_; // before the card: making it may set it
    std::unique_ptr<VirtualCard> owned_;
    const VirtualCard* card_ = nullptr;
    const CardStack* stack_ = nullptr;
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<ScopedCwd> cwd_;
};

// A test on a PrivateCard made in SetUp (fails the test when it cannot be made).
class PrivateCardTest : public ::testing::Test {
public:
    std::unique_ptr<PrivateCard> card;

protected:
    void SetUp() override;
    void TearDown() override;
    // The card of the test; by default one on the shared card.
    virtual std::unique_ptr<PrivateCard> makeCard();
};

} // namespace testutil

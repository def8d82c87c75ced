#pragma once

#include "support/program.h"
#include "support/test_util.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// two cards: reader 0's card holds the digital-signature key, reader 1's the non-repudiation
// one, one PIN each; one card: both keys under one PIN in reader 0.
enum class CardLayout { TwoCards, OneCard };

// Emulated cards personalised by tools/cardstack/personalise-card in a directory of its own:
// the state files, old-ca.pem, dsig.pem, nrep.pem, libp11.ini (naming OpenSC) and the machine
// hive with the signing provider.
class PersonalisedCard {
public:
    // Options go to the script as they stand; null, with the script's output, when it fails.
    static std::unique_ptr<PersonalisedCard> make(CardLayout layout, const std::vector<std::string>& options,
                                                  std::string* error);
    // The default card of `layout`, personalised once per test program and handed on to the
    // test programs it starts through the environment.
    static const PersonalisedCard* shared(CardLayout layout, std::string* error);

    CardLayout layout() const { return layout_; }
    const std::filesystem::path& dir() const { return borrowed_.empty() ? dir_.path() : borrowed_; }
    std::vector<std::filesystem::path> states() const;
    std::string libp11Ini() const { return (dir() / "libp11.ini").string(); }
    const std::string& pin() const { return pin_; }

private:
    PersonalisedCard() = default;
    CardLayout layout_ = CardLayout::TwoCards;
    TempDir dir_;
    std::filesystem::path borrowed_;
    std::string pin_ = "1234";
};

// kestrova-cardstack running for a test: pcscd on a private socket, the vpcd readers and one
// emulator per card, on fresh copies of a personalised card (or on state files given). The
// destructor stops the launcher, which stops the rest; every process is stopped by PID.
class CardStack {
public:
    // On a fresh copy of the shared card of `layout`.
    explicit CardStack(CardLayout layout = CardLayout::TwoCards);
    // On a fresh copy of `card`, which outlives the stack.
    explicit CardStack(const PersonalisedCard& card);
    // On these state files as they are (a missing one is a blank card); `card` may be null.
    CardStack(std::vector<std::filesystem::path> states, const PersonalisedCard* card);
    ~CardStack();
    CardStack(const CardStack&) = delete;
    CardStack& operator=(const CardStack&) = delete;

    bool ready() const { return launcher_ > 0; }
    const std::string& error() const { return error_; }

    // The clients' environment as the launcher printed it (PCSCLITE_CSOCK_NAME, OPENSC_CONF, ...).
    const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
    std::string env(const std::string& name) const;
    // This process's environment with the stack's, for programs started on the stack.
    QProcessEnvironment processEnvironment() const;
    std::string module() const { return env("KESTROVA_OPENSC_MODULE"); }
    const PersonalisedCard* card() const { return card_; }
    const std::vector<std::filesystem::path>& states() const { return states_; }
    // The run's folder (socket, configuration, pcscd.log, the emulators' logs), in dir().
    std::filesystem::path runDir() const { return dir_.path() / "run"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    pid_t launcherPid() const { return launcher_; }
    std::vector<pid_t> pids() const; // pcscd and the emulators

    // Pulls or puts back the card of `reader`; returns once pcscd has seen it.
    bool pull(std::size_t reader, std::string* error = nullptr);
    bool insert(std::size_t reader, std::string* error = nullptr);

    // Runs an OpenSC tool (or any program) on the stack; `out` ends with its standard error.
    ProgramRun run(const QString& program, const QStringList& arguments, const std::string& input = {}) const;

    // Stops the stack now; false with the reason when a process had to be killed.
    bool stop(std::string* error = nullptr);

private:
    void start();
    bool command(const std::string& line, std::string* error);
    std::string readLine(int timeoutMs);

    const PersonalisedCard* card_ = nullptr;
    TempDir dir_;
    std::vector<std::filesystem::path> states_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::string error_;
    pid_t launcher_ = -1;
    int toLauncher_ = -1;
    int fromLauncher_ = -1;
    std::string pending_;
};

} // namespace testutil

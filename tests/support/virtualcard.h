#pragma once

#include "support/test_util.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testutil {

// A SoftHSM2 card made by tools/virtualcard/make-virtual-card in a directory of its own.
class VirtualCard {
public:
    // Options are passed to the script as they stand (e.g. {"--given", ""}). Returns null,
    // with the script's output in `error`, when the script fails.
    static std::unique_ptr<VirtualCard> make(const std::vector<std::string>& options, std::string* error);
    // The default card, made once per test program and handed on to the test programs it
    // starts (death tests) through the environment; null (with the reason) when it cannot be.
    static const VirtualCard* shared(std::string* error);

    const std::filesystem::path& dir() const { return borrowed_.empty() ? dir_.path() : borrowed_; }
    std::string softhsmConf() const { return (dir() / "softhsm2.conf").string(); }
    std::string libp11Ini() const { return (dir() / "libp11.ini").string(); }
    // The SoftHSM2 module the card's libp11.ini names.
    std::string module() const;

    // Copies the card's tokens below `target` and writes a softhsm2.conf there that uses the
    // copy, so that a test may change its card without touching anyone else's; returns the
    // path of that softhsm2.conf.
    std::string copyTokensTo(const std::filesystem::path& target) const;

private:
    VirtualCard() = default;
    TempDir dir_;
    std::filesystem::path borrowed_; // a card made by the parent test program
};

// A working directory for one run of the program on a private copy of a card: holds the
// card's libp11.ini and a "log" directory; selects the copy through SOFTHSM2_CONF and gives
// the run settings of its own (XDG_CONFIG_HOME), since a start records the card there. On
// destruction the PKCS#11 library is finalised, so that the next run loads a module afresh.
class CardRun {
public:
    explicit CardRun(const VirtualCard& card);
    ~CardRun();
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string trace() const;

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> conf_;
    std::unique_ptr<ScopedEnv> settings_;
    std::unique_ptr<ScopedCwd> cwd_;
};

} // namespace testutil

#pragma once

#include "support/test_util.h"

#include <memory>
#include <string>
#include <vector>

namespace testutil {

// A SoftHSM2 card made by tools/virtualcard/make-virtual-card in a directory of its own.
class VirtualCard {
public:
    // Options are passed to the script as they stand (e.g. {"--given", ""}). Returns null,
    // with the reason in `error`, when the script fails or its tools are missing.
    static std::unique_ptr<VirtualCard> make(const std::vector<std::string>& options, std::string* error);

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string softhsmConf() const { return (dir() / "softhsm2.conf").string(); }
    std::string libp11Ini() const { return (dir() / "libp11.ini").string(); }

private:
    VirtualCard() = default;
    TempDir dir_;
};

// A working directory for one run of the program on a card: holds a copy of the card's
// libp11.ini and a "log" directory; selects the card through SOFTHSM2_CONF. On destruction
// the PKCS#11 library is finalised, so that the next run loads a module afresh.
class CardRun {
public:
    explicit CardRun(const VirtualCard& card);
    ~CardRun();
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string trace() const;

private:
    TempDir dir_;
    std::unique_ptr<ScopedCwd> cwd_;
};

} // namespace testutil

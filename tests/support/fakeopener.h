#pragma once

#include "support/test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testutil {

// A recording "xdg-open" first on PATH while the object lives. Each call, numbered from 1 in
// the order the calls begin, keeps what it was given: its arguments, a copy of the file its
// first argument names with that file's mode, and what its open descriptors lead to.
class FakeOpener {
public:
    // Keeps the opener and what it was given in a temporary directory of its own, or in `dir`
    // (for a test whose TMPDIR must stay empty).
    FakeOpener();
    explicit FakeOpener(const std::filesystem::path& dir);

    // The folder the fake opener is in.
    std::filesystem::path bin() const { return dir_ / "bin"; }
    // How many calls have begun.
    int calls() const;
    // Waits at most 30 s for call `n` to have ended; false, and a test failure, when it has not.
    bool waitForCall(int n = 1) const;
    // What call `n` was given, once it has ended (waited for as by waitForCall): its arguments,
    // its first argument, the bytes and the mode (as `stat -c %a` writes it) of the file that
    // names, and the targets of its open descriptors, one a line.
    std::vector<std::string> arguments(int n = 1) const;
    std::string target(int n = 1) const;
    std::string seen(int n = 1) const;
    std::string mode(int n = 1) const;
    std::string descriptors(int n = 1) const;
    // The first argument of every call in order, once no fake opener runs any more (waited for
    // at most 30 s). A call that was started runs already: its start returns after the exec.
    std::vector<std::string> targets() const;
    // Makes every later call end with `status` once it has recorded itself, as xdg-open ends
    // with 3 when nothing on the desktop opens the target, or without a desktop session.
    void exitWith(int status);
    // Makes every later call, once it has recorded itself, wait until `file` exists (or the
    // opener's folder is gone), as xdg-open waits for the application it started.
    void waitFor(const std::filesystem::path& file);

private:
    std::filesystem::path call(int n) const { return dir_ / ("call-" + std::to_string(n)); }
    void install();
    void writeScript() const;
    bool running() const;

    int status_ = 0;
    std::filesystem::path waitFor_;

    std::unique_ptr<TempDir> own_;
    std::filesystem::path dir_;
    std::unique_ptr<ScopedEnv> path_;
};

// A test with a FakeOpener and a private, empty TMPDIR.
class DesktopTest : public ::testing::Test {
protected:
    std::filesystem::path tmp() const { return dir.path() / "tmp"; }

    FakeOpener opener;
    TempDir dir;

private:
    bool made_ = std::filesystem::create_directories(tmp());
    ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
};

} // namespace testutil

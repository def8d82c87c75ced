#pragma once

#include "support/test_util.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testdesktop {

namespace fs = std::filesystem;

using testutil::ScopedEnv;

// A recording "xdg-open" first on PATH and a private TMPDIR. The fake opener writes what its
// open descriptors lead to, its arguments and a copy of the file it was given, then marks
// itself done.
class FakeDesktop : public ::testing::Test {
protected:
    FakeDesktop()
    {
        fs::create_directories(bin());
        fs::create_directories(tmp());
        std::ofstream script(bin() / "xdg-open");
        script << "#!/bin/sh\n"
               << "out='" << dir_.str() << "'\n"
               << "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$out/fds\"\n"
               << "printf '%s\\n' \"$#\" \"$@\" > \"$out/args\"\n"
               << "cat \"$1\" > \"$out/seen\" 2>/dev/null\n"
               << "stat -c %a \"$1\" > \"$out/mode\" 2>/dev/null\n"
               << "printf '%s\\n' \"$1\" >> \"$out/opened\"\n"
               << "touch \"$out/done\"\n";
        script.close();
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    }

    // Makes the fake opener end with `status` once it has recorded its call, as xdg-open ends
    // with 3 when nothing on the desktop opens the target, or without a desktop session.
    void openerExitsWith(int status)
    {
        std::ofstream(bin() / "xdg-open", std::ios::app) << "exit " << status << "\n";
    }

    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    fs::path record(const char* name) const { return dir_.path() / name; }

    // Waits at most 20 s for the fake opener to finish (it runs detached from the caller).
    bool openerFinished() const
    {
        return QTest::qWaitFor([this] { return fs::exists(record("done")); }, 20000);
    }

    // Every target the fake opener was given, in order, once no fake opener runs any more.
    // An opener that was started runs already (its start returns after the exec), so none
    // can be missed.
    std::vector<std::string> openedTargets() const
    {
        if (!QTest::qWaitFor([this] { return !openerRunning(); }, 20000))
            ADD_FAILURE() << "a fake opener still ran 20 s after it was started";
        std::vector<std::string> lines;
        std::ifstream in(record("opened"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Whether a process runs the fake opener script (one of its arguments is the script).
    bool openerRunning() const
    {
        const std::string script = (bin() / "xdg-open").string();
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            for (std::string argument; std::getline(in, argument, '\0');)
                if (argument == script)
                    return true;
        }
        return false;
    }

    std::vector<std::string> openerArguments() const
    {
        std::vector<std::string> lines;
        std::ifstream in(record("args"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    testutil::TempDir dir_;
    ScopedEnv path_{"PATH", bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
};

} // namespace testdesktop

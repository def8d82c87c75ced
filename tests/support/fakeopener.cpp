/*
 * Puts a shell script named xdg-open first on PATH and reads back what programs passed to it. Each
 * run of the script records its descriptors, arguments and the target's content and mode in a
 * numbered folder, then creates "done". The accessors wait for that mark before they read a
 * record. Changing the exit status or the file to wait for rewrites the script, so it affects
 * later calls only.
 */
#include "support/fakeopener.h"

#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testutil {

namespace {

constexpr int kWaitMs = 30000;

std::string pathWith(const fs::path& first)
{
    const char* path = std::getenv("PATH");
    return first.string() + ":" + (path ? path : "/usr/bin:/bin");
}

} // namespace

FakeOpener::FakeOpener() : own_(std::make_unique<TempDir>()), dir_(own_->path())
{
    install();
}

FakeOpener::FakeOpener(const fs::path& dir) : dir_(dir)
{
    install();
}

void FakeOpener::install()
{
    // The folder must exist before the script is written into it.
    fs::create_directories(bin());
    path_ = std::make_unique<ScopedEnv>("PATH", pathWith(bin()));
    writeScript();
}

void FakeOpener::writeScript() const
{
    // Written aside and renamed, so that a call starting meanwhile runs the old or the new one.
    const fs::path next = bin() / "xdg-open.new";
    std::ofstream script(next);
    // Each call takes the first free number by making its folder; "done" marks its end.
    script << "#!/bin/sh\n"
           << "out='" << dir_.string() << "'\n"
           << "n=1\n"
           << "while ! mkdir \"$out/call-$n\" 2>/dev/null; do n=$((n + 1)); done\n"
           << "call=\"$out/call-$n\"\n"
           << "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$call/fds\"\n"
           << "{ printf '%s\\0' \"$#\"; printf '%s\\0' \"$@\"; } > \"$call/args\"\n"
           << "cat \"$1\" > \"$call/seen\" 2>/dev/null\n"
           << "stat -c %a \"$1\" > \"$call/mode\" 2>/dev/null\n"
           << "touch \"$call/done\"\n";
    if (!waitFor_.empty())
        script << "while [ ! -e '" << waitFor_.string() << "' ] && [ -d \"$out\" ]; do sleep 0.05; done\n";
    script << "exit " << status_ << "\n";
    script.close();
    fs::permissions(next, fs::perms::owner_all);
    fs::rename(next, bin() / "xdg-open");
}

void FakeOpener::exitWith(int status)
{
    status_ = status;
    writeScript();
}

void FakeOpener::waitFor(const fs::path& file)
{
    waitFor_ = file;
    writeScript();
}

// Counts up to the first missing folder, which is enough because the script takes the lowest free
// number. Calls that have not finished are included.
int FakeOpener::calls() const
{
    int n = 0;
    while (fs::exists(call(n + 1)))
        ++n;
    return n;
}

bool FakeOpener::waitForCall(int n) const
{
    const fs::path done = call(n) / "done";
    // qWaitFor keeps Qt events running, so an opener call that depends on this process's event
    // loop can still happen.
    if (QTest::qWaitFor([&done] { return fs::exists(done); }, kWaitMs))
        return true;
    ADD_FAILURE() << "the desktop opener's call " << n << " did not end within " << kWaitMs / 1000 << " s";
    return false;
}

std::vector<std::string> FakeOpener::arguments(int n) const
{
    waitForCall(n);
    std::istringstream in(readFile(call(n) / "args"));
    std::vector<std::string> fields;
    for (std::string field; std::getline(in, field, '\0');)
        fields.push_back(field);
    // The first field is the argument count: fields 2, a, b give a and b. Taking the smaller bound
    // keeps the range inside the fields when the record is cut short.
    const std::size_t count = fields.empty() ? 0 : std::stoul(fields[0]);
    return std::vector<std::string>(fields.begin() + (fields.empty() ? 0 : 1),
                                    fields.begin() + static_cast<std::ptrdiff_t>(std::min(fields.size(), count + 1)));
}

std::string FakeOpener::target(int n) const
{
    const std::vector<std::string> given = arguments(n);
    return given.empty() ? std::string() : given[0];
}

std::string FakeOpener::seen(int n) const
{
    waitForCall(n);
    return readFile(call(n) / "seen");
}

std::string FakeOpener::mode(int n) const
{
    waitForCall(n);
    return readFile(call(n) / "mode");
}

std::string FakeOpener::descriptors(int n) const
{
    waitForCall(n);
    return readFile(call(n) / "fds");
}

std::vector<std::string> FakeOpener::targets() const
{
    // A script that has started but not yet made its folder is missing from calls(), so the count
    // is taken only once none runs.
    if (!QTest::qWaitFor([this] { return !running(); }, kWaitMs))
        ADD_FAILURE() << "a fake opener still ran " << kWaitMs / 1000 << " s after it was started";
    std::vector<std::string> all;
    for (int n = 1; n <= calls(); ++n)
        all.push_back(target(n));
    return all;
}

// Whether a process runs the fake opener script (one of its arguments is the script).
bool FakeOpener::running() const
{
    const std::string script = (bin() / "xdg-open").string();
    // Processes may vanish during the scan; the error code keeps that from throwing. Arguments in
    // cmdline end in NUL and are compared whole, so the script's path inside a longer argument
    // does not match.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        for (std::string argument; std::getline(in, argument, '\0');)
            if (argument == script)
                return true;
    }
    return false;
}

} // namespace testutil

#include "certificates/viewer.h"
#include "platform/shell/shell.h"
#include "testcerts.h"

#include "support/test_util.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A recording "xdg-open" first on PATH and a private TMPDIR. The fake opener writes its
// arguments and a copy of the file it was given, then marks itself done.
class FakeDesktop : public ::testing::Test {
protected:
    FakeDesktop()
    {
        fs::create_directories(bin());
        fs::create_directories(tmp());
        std::ofstream script(bin() / "xdg-open");
        script << "#!/bin/sh\n"
               << "out='" << dir_.str() << "'\n"
               << "printf '%s\\n' \"$#\" \"$@\" > \"$out/args\"\n"
               << "cat \"$1\" > \"$out/seen\" 2>/dev/null\n"
               << "stat -c %a \"$1\" > \"$out/mode\" 2>/dev/null\n"
               << "touch \"$out/done\"\n";
        script.close();
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    }

    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    fs::path record(const char* name) const { return dir_.path() / name; }

    // Waits for the fake opener to finish (it runs detached from the caller).
    bool openerFinished() const
    {
        QElapsedTimer clock;
        clock.start();
        while (!fs::exists(record("done"))) {
            if (clock.elapsed() > 20000)
                return false;
            QThread::msleep(10);
        }
        return true;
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

using Viewer = FakeDesktop;

TEST_F(Viewer, NoBytesTouchNothing)
{
    const unsigned char byte = 0x30;
    EXPECT_EQ(viewCertificate(&byte, 0), -1);
    EXPECT_EQ(viewCertificate(nullptr, 1), -1);
    EXPECT_EQ(viewCertificate(nullptr, 0), -1);
    EXPECT_TRUE(fs::is_empty(tmp()));
    EXPECT_FALSE(fs::exists(record("args")));
}

TEST_F(Viewer, OpensAPrivateCopyOfExactlyTheBytes)
{
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana Anić"}}}).get());
    ASSERT_EQ(viewCertificate(der.data(), der.size()), 0);
    ASSERT_TRUE(openerFinished()) << "the fake xdg-open never ran";

    const std::vector<std::string> args = openerArguments();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "1");
    const fs::path file = args[1];
    EXPECT_EQ(file.parent_path(), tmp());
    EXPECT_EQ(file.extension(), ".cer");
    EXPECT_EQ(testutil::readFile(record("seen")), std::string(der.begin(), der.end()));
    EXPECT_EQ(testutil::readFile(record("mode")), "600\n");
    // Still there for a viewer that reads late.
    EXPECT_EQ(testutil::readFile(file), std::string(der.begin(), der.end()));
}

TEST_F(Viewer, TemporaryCopiesGoWhenTheProgramEnds)
{
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana"}}}).get());
    // The child shows the certificate, waits for the viewer to read it, then exits normally.
    EXPECT_EXIT(
        {
            const int result = viewCertificate(der.data(), der.size());
            std::exit(result == 0 && openerFinished() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    const std::vector<std::string> args = openerArguments();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(testutil::readFile(record("seen")), std::string(der.begin(), der.end()));
    EXPECT_FALSE(fs::exists(args[1]));
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(Viewer, FailuresReportOneAndLeaveNoFile)
{
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana"}}}).get());
    {
        // No opener anywhere on PATH.
        ScopedEnv path("PATH", tmp().string());
        EXPECT_EQ(viewCertificate(der.data(), der.size()), 1);
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
    {
        ScopedEnv tmpdir("TMPDIR", (dir_.path() / "missing").string());
        EXPECT_EQ(viewCertificate(der.data(), der.size()), 1);
    }
    EXPECT_FALSE(fs::exists(record("args")));
}

using Shell = FakeDesktop;

// The target is one argument as given, never re-read by a shell or taken as an option.
TEST_F(Shell, PassesTheTargetAsOneArgument)
{
    const std::string url = "https://ca.traven.example/a b;$(touch pwned)&x='1'";
    ASSERT_TRUE(platform::openWithDesktop(url));
    ASSERT_TRUE(openerFinished());
    const std::vector<std::string> args = openerArguments();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], url);
    EXPECT_FALSE(fs::exists("pwned"));

    EXPECT_FALSE(platform::openWithDesktop(""));
    EXPECT_FALSE(platform::openWithDesktop("--version"));
}

} // namespace

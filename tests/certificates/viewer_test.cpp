/*
 * Runs viewCertificate and platform::openWithDesktop against a recording opener and checks what
 * reached it and what stayed on disk. The certificate bytes go into a file in the temporary
 * directory, whose path is the opener's single argument. That file outlives a successful call and
 * is gone once the program ends, but after a failure it is gone as soon as the call returns.
 * viewCertificate gives 0 when the certificate was opened, 1 for a failure and -1 when there are
 * no bytes to show.
 */
#include "certificates/viewer.h"
#include "platform/shell/shell.h"
#include "support/testcerts.h"

#include "support/fakeopener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testutil::ScopedEnv;

using Viewer = testutil::DesktopTest;

TEST_F(Viewer, NoBytesTouchNothing)
{
    const unsigned char byte = 0x30;
    // A real pointer with length 0, then null with length 1, then both: either one alone is enough
    // for -1.
    EXPECT_EQ(viewCertificate(&byte, 0), -1);
    EXPECT_EQ(viewCertificate(nullptr, 1), -1);
    EXPECT_EQ(viewCertificate(nullptr, 0), -1);
    EXPECT_TRUE(fs::is_empty(tmp()));
    EXPECT_EQ(opener.calls(), 0);
}

TEST_F(Viewer, OpensAPrivateCopyOfExactlyTheBytes)
{
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana Anić"}}}).get());
    ASSERT_EQ(viewCertificate(der.data(), der.size()), 0);
    ASSERT_TRUE(opener.waitForCall());

    const std::vector<std::string> args = opener.arguments();
    // This has to stop the test on a mismatch, since args[0] is read next and an empty list has no
    // such element.
    ASSERT_EQ(args.size(), 1u);
    const fs::path file = args[0];
    EXPECT_EQ(file.parent_path(), tmp());
    EXPECT_EQ(file.extension(), ".cer");
    EXPECT_EQ(opener.seen(), std::string(der.begin(), der.end()));
    EXPECT_EQ(opener.mode(), "600\n");
    // Still there for a viewer that reads late.
    EXPECT_EQ(testutil::readFile(file), std::string(der.begin(), der.end()));
}

TEST_F(Viewer, TheViewerGetsNoDescriptorOfOurs)
{
    // Open without close-on-exec, as libraries in the process may leave theirs.
    const fs::path marker = dir.path() / "marker";
    const int ours = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(ours, 0);
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana"}}}).get());
    ASSERT_EQ(viewCertificate(der.data(), der.size()), 0);
    // Our descriptor must stay open until the opener has recorded its own; closed earlier, it
    // might not have been there to inherit, and the test would prove nothing.
    ASSERT_TRUE(opener.waitForCall());
    ::close(ours);
    const std::string descriptors = opener.descriptors();
    // An empty record would let the search below pass without any evidence.
    EXPECT_FALSE(descriptors.empty());
    EXPECT_EQ(descriptors.find(marker.string()), std::string::npos) << descriptors;
}

// The certificate is shown by a child process because the copies go when the process that made
// them ends, and this test has to look afterwards.
TEST_F(Viewer, TemporaryCopiesGoWhenTheProgramEnds)
{
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana"}}}).get());
    // Kept outside tmp(), which must be empty at the end.
    const fs::path file = dir.path() / "ana.der";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
    // A program shows the certificate and ends normally.
    const testutil::ProgramRun run = testutil::runProgram(QStringLiteral(KESTROVA_VIEWER_PROBE),
                                                          {QString::fromStdString(file.string())});
    ASSERT_TRUE(run.succeeded()) << run.report();
    // The probe exits with 0 whatever viewCertificate returned, so the result has to be read from
    // its output.
    EXPECT_EQ(run.out, "viewCertificate 0\n");
    const std::vector<std::string> args = opener.arguments();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(opener.seen(), std::string(der.begin(), der.end()));
    EXPECT_EQ(fs::path(args[0]).parent_path(), tmp());
    EXPECT_FALSE(fs::exists(args[0]));
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(Viewer, FailuresReportOneAndLeaveNoFile)
{
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana"}}}).get());
    {
        // No opener anywhere on PATH.
        ScopedEnv path("PATH", tmp().string());
        // PATH now names only the temporary directory, which holds no xdg-open.
        EXPECT_EQ(viewCertificate(der.data(), der.size()), 1);
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
    {
        ScopedEnv tmpdir("TMPDIR", (dir.path() / "missing").string());
        // The directory TMPDIR names was never created, so no copy can be written there.
        EXPECT_EQ(viewCertificate(der.data(), der.size()), 1);
    }
    EXPECT_EQ(opener.calls(), 0);
}

// The desktop cannot show a certificate (xdg-open ends with 3): reported as a failure, and the
// copy is gone.
TEST_F(Viewer, AnOpenerThatFailsReportsOneAndLeavesNoFile)
{
    opener.exitWith(3);
    const platform::Bytes der = testcerts::der(testcerts::make({.subject = {{"CN", "Ana"}}}).get());
    EXPECT_EQ(viewCertificate(der.data(), der.size()), 1);
    // One recorded target shows that the opener was reached, so the 1 comes from its exit status
    // and not from an earlier step.
    EXPECT_EQ(opener.targets().size(), 1u) << "the opener was not asked";
    EXPECT_TRUE(fs::is_empty(tmp()));
}

using Shell = testutil::DesktopTest;

TEST_F(Shell, TellsWhetherTheDesktopOpenedTheTarget)
{
    EXPECT_TRUE(platform::openWithDesktop("https://ca.traven.example/"));
    opener.exitWith(4);
    EXPECT_FALSE(platform::openWithDesktop("https://ca.traven.example/"));
    // An opener that waits for the application it started counts as one that opened.
    const fs::path go = dir.path() / "go";
    opener.waitFor(go);
    // The file the opener waits for is created only after this call, so the call has to return
    // true while the opener is still running.
    EXPECT_TRUE(platform::openWithDesktop("https://ca.traven.example/", 200));
    // Releases the waiting opener, which has to end before targets() can give its answer.
    std::ofstream(go).put('\n');
    EXPECT_EQ(opener.targets().size(), 3u); // once no opener runs any more
}

// The target is one argument as given, never re-read by a shell or taken as an option.
TEST_F(Shell, PassesTheTargetAsOneArgument)
{
    const std::string url = "https://ca.traven.example/a b;$(touch pwned)&x='1'";
    ASSERT_TRUE(platform::openWithDesktop(url));
    ASSERT_TRUE(opener.waitForCall());
    const std::vector<std::string> args = opener.arguments();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], url);
    // A shell that read the target would have run the touch inside it and left this file in the
    // working directory.
    EXPECT_FALSE(fs::exists("pwned"));

    // An empty target is refused, and so is one with leading dashes, which an opener could read as
    // an option.
    EXPECT_FALSE(platform::openWithDesktop(""));
    EXPECT_FALSE(platform::openWithDesktop("--version"));
}

} // namespace

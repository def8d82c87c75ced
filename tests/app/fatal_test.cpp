// The program's end on what it cannot go on from: the unexpected-system-error report, the
// note a renewal sets for it while it holds certificates, and the end itself.
#include "app/fatal.h"

#include "diag/report.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

const std::string kUnexpected = "Unexpected system error:\n";
const std::string kContact = "\n\nPlease contact your software manufacturer";

TEST(FatalReport, TheUnexpectedErrorReportCarriesTheNoteAndDetailsOnlyWhileTheyAreSet)
{
    const UserReport plain = unexpectedErrorReport("C_Login: 100%s %d %n");
    EXPECT_EQ(plain.kind, UserReport::Fatal);
    EXPECT_EQ(plain.caption, "Error");
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(plain.text, kUnexpected + "C_Login: 100%s %d %n" + kContact);
    EXPECT_EQ(plain.details, "");
    {
        const FatalReportNote outer("Nove digitalne potvrde su sačuvane.", "PEM");
        {
            const FatalReportNote inner("Unutra.", "");
            EXPECT_EQ(unexpectedErrorReport("x").text, kUnexpected + "x" + kContact + "\n\nUnutra.");
            EXPECT_EQ(unexpectedErrorReport("x").details, "");
        }
        const UserReport noted = unexpectedErrorReport("C_Login: 7");
        EXPECT_EQ(noted.text, kUnexpected + "C_Login: 7" + kContact + "\n\nNove digitalne potvrde su sačuvane.");
        EXPECT_EQ(noted.details, "PEM");
    }
    EXPECT_EQ(unexpectedErrorReport("x").text, kUnexpected + "x" + kContact);
    EXPECT_EQ(unexpectedErrorReport("x").details, "");
}

TEST(FatalReport, AFatalCheckThatHoldsDoesNothing)
{
    testutil::TempDir dir;
    const testutil::ScopedCwd cwd(dir.path());
    std::filesystem::create_directory("log");
    fatalCheck(1, "Internal inconsistency. Certificate count: %d", 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "log" / "trace.log"));
}

// The one place the program ends: the report is traced without its note (the note may name
// folders; the trace is for the error), shown, and the process ends with exit code 1.
TEST(FatalReport, AFailedCheckTracesTheReportShowsItAndEndsWithOne)
{
    testutil::TempDir dir;
    const testutil::ScopedCwd cwd(dir.path());
    std::filesystem::create_directory("log");
    const auto run = [] {
        setUserReportHandler(nullptr); // the box's test is the message box's own
        const FatalReportNote note("Sačuvane su u folderu /x.", "");
        fatalCheck(0, "Internal inconsistency. Certificate count: %d", 0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "Internal inconsistency");
    const std::string trace = testutil::readFile(dir.path() / "log" / "trace.log");
    EXPECT_TRUE(std::regex_match(trace, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} Unexpected system "
                                                   "error:\nInternal inconsistency. Certificate count: 0\n\n"
                                                   "Please contact your software manufacturer\n")))
        << trace;
}

} // namespace

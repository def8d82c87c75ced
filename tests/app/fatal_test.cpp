// The program's end on what it cannot go on from: the unexpected-system-error report, the
// note a renewal sets for it while it holds certificates, and the end itself.
#include "app/fatal.h"

#include "diag/report.h"
#include "support/test_util.h"
#include "support/tracelog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

using FatalCheck = testutil::TraceDirTest;

TEST_F(FatalCheck, ThatHoldsDoesNothing)
{
    std::filesystem::create_directory("log");
    fatalCheck(1, "Internal inconsistency. Certificate count: %d", 0);
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

// The one place the program ends: the report is traced without its note (the note may name
// folders; the trace is for the error), shown, and the process ends with exit code 1. What
// the message holds is traced as it stands, a format's "%" too; without a log folder nothing
// is made.
TEST_F(FatalCheck, ThatFailsTracesTheReportShowsItAndEndsWithOne)
{
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string message;
        bool logFolder;
    } cases[] = {
        {"a count", [] { fatalCheck(0, "Internal inconsistency. Certificate count: %d", 0); },
         "Internal inconsistency. Certificate count: 0", true},
        {"percent signs in the message", [] { fatalCheck(0, "C_Login: %s", "100%s %d %n"); }, "C_Login: 100%s %d %n",
         true},
        {"no log folder", [] { fatalCheck(0, "%s", "no log"); }, "no log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("log");
        if (c.logFolder)
            std::filesystem::create_directory("log");
        const auto run = [&c] {
            setUserReportHandler(nullptr); // the box's test is the message box's own
            const FatalReportNote note("Sačuvane su u folderu /x.", "");
            c.fail();
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), testutil::regexLiteral(c.message));
        if (!c.logFolder) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
            continue;
        }
        const std::string trace = testutil::readFile(logFile());
        EXPECT_TRUE(std::regex_match(trace, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                                       + testutil::regexLiteral(kUnexpected + c.message + kContact)
                                                       + "\n")))
            << trace;
    }
}

} // namespace

// How the lower layers' reports reach the user: the one handler, and the default without one.
#include "diag/report.h"
#include "diag/trace.h"
#include "support/test_util.h"
#include "ui/userreport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What the recording handler last saw.
UserReport seen;
// Counts the calls of record; a test sets it to 0 before installing the handler.
int calls = 0;

void record(const UserReport& report)
{
    seen = report;
    ++calls;
}

// A handler that comes back even from a fatal report, telling stderr what it got.
void describeAndReturn(const UserReport& report)
{
    std::fprintf(stderr, "handled kind=%d caption=[%s] code=%d text=[%s]\n", static_cast<int>(report.kind),
                 report.caption.c_str(), report.exitCode, report.text.c_str());
    std::fflush(stderr);
}

TEST(UserReport, WithoutHandlerAFatalReportGoesToStandardErrorAndEndsWithItsCode)
{
    // The handler is changed inside the child process that EXPECT_EXIT starts, so the test program
    // keeps its own. Only the low 8 bits of an exit code reach the parent: -2 becomes 256 - 2 =
    // 254.
    const auto run = [] {
        setUserReportHandler(nullptr);
        reportFatal("Error: PKCS#11 dynamic link library not found!", "Kestrova", -2);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(254), "Kestrova: Error: PKCS#11 dynamic link library not found!\n");
}

TEST(UserReport, WithoutHandlerAReportWithoutCaptionIsItsTextAlone)
{
    const auto run = [] {
        setUserReportHandler(nullptr);
        // The expected text is searched for anywhere in the output, so this mark right before
        // "gone" proves that no caption or separator precedes it.
        std::fprintf(stderr, "<");
        reportFatal("gone", "", 3);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "<gone\n");
}

TEST(UserReport, WithoutHandlerAWarningGoesToStandardErrorAndReturns)
{
    const auto run = [] {
        setUserReportHandler(nullptr);
        reportWarning("Lozinka nije sačuvana.", "Upozorenje");
        std::fprintf(stderr, "returned\n");
        // Reached only if reportWarning returns, so code 7 proves that it did.
        std::exit(7);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(7), "Upozorenje: Lozinka nije sačuvana.\nreturned\n");
}

TEST(UserReport, TheProgramsStartInstallsTheMessageBoxes)
{
    // The setter returns the handler it replaces. Setting null is thus how the current one is
    // read, and it is put back at once.
    const UserReportHandler installed = setUserReportHandler(nullptr);
    setUserReportHandler(installed);
    EXPECT_EQ(installed, &showUserReport);
}

TEST(UserReport, TheInstalledHandlerGetsAWarningAndTheCallGoesOn)
{
    calls = 0;
    const UserReportHandler previous = setUserReportHandler(record);
    reportWarning("text", "caption");
    // Puts the former handler back before the checks and shows that record was still installed.
    EXPECT_EQ(setUserReportHandler(previous), &record);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.kind, UserReport::Warning);
    EXPECT_EQ(seen.text, "text");
    EXPECT_EQ(seen.caption, "caption");
}

TEST(UserReport, AFatalReportEndsTheProcessWithItsCodeEvenWhenTheHandlerReturns)
{
    const auto run = [] {
        // This handler returns, so the exit with 254 must come from reportFatal itself.
        setUserReportHandler(describeAndReturn);
        reportFatal("no module", "", -2);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(254), "handled kind=1 caption=\\[\\] code=-2 text=\\[no module\\]\n");
}

TEST(UserReport, FatalCheckHandsTheUnexpectedErrorReportToTheHandler)
{
    testutil::TempDir dir;
    // fatalCheck also writes to the trace, whose path is relative to the working directory; an
    // empty directory without "log" keeps it from leaving a file.
    testutil::ScopedCwd cwd(dir.path());
    const auto run = [] {
        setUserReportHandler(describeAndReturn);
        setFatalReportNote("Nove digitalne potvrde su sačuvane.");
        // A condition of 0 is the failure. The note set before it is added to the end of the
        // report after a blank line.
        fatalCheck(0, "C_Login: %d", 7);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "handled kind=1 caption=\\[Error\\] code=1 text=\\[Unexpected system error:\nC_Login: 7\n\n"
                "Please contact your software manufacturer\n\nNove digitalne potvrde su sačuvane.\\]\n");
}

} // namespace

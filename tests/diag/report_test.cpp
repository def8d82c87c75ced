// How the lower layers' reports reach the user: the one handler, and the default without one.
#include "diag/report.h"
#include "support/test_util.h"
#include "ui/userreport.h"

#include <gtest/gtest.h>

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


// Without a handler (a tool, say) a report is "<caption>: <text>", or the text alone, then its
// details, on standard error; the call comes back, also from a fatal report.
TEST(UserReport, WithoutHandlerAReportGoesToStandardErrorAndTheCallComesBack)
{
    const struct {
        UserReport report;
        std::string written;
    } cases[] = {
        {{UserReport::Fatal, "Error: PKCS#11 dynamic link library not found!", "Kestrova", -2},
         "Kestrova: Error: PKCS#11 dynamic link library not found!\n"},
        {{UserReport::Fatal, "gone", "", 3}, "gone\n"},
        {{UserReport::Fatal, "kept", "Error", 1, "PEM"}, "Error: kept\nPEM\n"},
    };
    const UserReportHandler previous = setUserReportHandler(nullptr);
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        deliverUserReport(c.report);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written);
    }
    ::testing::internal::CaptureStderr();
    reportWarning("Lozinka nije sačuvana.", "Upozorenje");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Upozorenje: Lozinka nije sačuvana.\n");
    setUserReportHandler(previous);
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

} // namespace

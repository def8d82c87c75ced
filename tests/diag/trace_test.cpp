/*
 * Checks traceLog, which appends stamped lines to log/trace.log below the working directory, and
 * bytesToHex, which prepares bytes for such lines. The "log" folder acts as the switch: without it
 * nothing is written, so the tests that expect entries create it first. The tests then read the
 * file back for its format, its mode and its time zone, or look at planted files and folders to
 * see that no entry reached them.
 */
#include "diag/trace.h"
#include "support/test_util.h"
#include "support/tracelog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using testutil::readFile;

namespace {

using TraceLogTest = testutil::TraceDirTest;

TEST_F(TraceLogTest, WritesNothingAndCreatesNothingWithoutLogDirectory)
{
    // The missing folder is not created either, so the directory stays empty.
    traceLog("Loading PKCS#11 library...");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TraceLogTest, EntryHasLocalTimeStampMessageAndOneLineEnd)
{
    std::filesystem::create_directory("log");
    const std::time_t before = std::time(nullptr);
    traceLog("Closing session 0x%x", 0x2au);
    traceLog("Key ID: 0x%s", bytesToHex(reinterpret_cast<const unsigned char*>("\x01\xfe"), 2).c_str());
    // The entry's own line end is added even when the message has one, so an empty line follows in
    // the expected text.
    traceLog("ends in a line feed\n");
    // The text goes through the format even without arguments, so "%%" comes out as "%".
    traceLog("100%% literal, no arguments");

    const std::string text = readFile(logFile());
    const std::regex line(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line));
    // Position 0 means nothing stands before the first stamp.
    EXPECT_EQ(m.position(0), 0);
    std::tm local{};
    localtime_r(&before, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);

    const std::string stamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ";
    // regex_match has to cover the whole text, so extra bytes or a missing line end fail. The
    // stamps are matched by shape only, as the entries may fall in different seconds.
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "Closing session 0x2a\n" + stamp + "Key ID: 0x01fe\n" + stamp
                                                 + "ends in a line feed\n\n" + stamp + "100% literal, no arguments\n")))
        << text;
}

TEST_F(TraceLogTest, AppendsAcrossCallsAndKeepsEarlierContent)
{
    std::filesystem::create_directory("log");
    {
        FILE* f = std::fopen("log/trace.log", "w");
        std::fputs("earlier run\n", f);
        std::fclose(f);
    }
    traceLog("first");
    traceLog("second");
    const std::string text = readFile(logFile());
    // rfind from position 0 can match only at the start, so this asks whether the old content
    // still comes first.
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    EXPECT_LT(text.find(" first\n"), text.find(" second\n"));
}

// The trace holds personal data: it is the user's own file, readable by nobody else.
TEST_F(TraceLogTest, TraceIsReadableByItsOwnerOnly)
{
    std::filesystem::create_directory("log");
    const auto mode = [this] {
        // A file that cannot be examined gives 0, which fails the comparison with 0600.
        struct stat info {};
        return ::stat(logFile().c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    traceLog("created");
    EXPECT_EQ(mode(), 0600u);
    // One an earlier version made open to others is closed at the next entry.
    std::filesystem::permissions(logFile(), std::filesystem::perms(0644));
    traceLog("appended");
    EXPECT_EQ(mode(), 0600u);
    // Closing the file to others must not cost the entry that caused it.
    EXPECT_NE(readFile(logFile()).find(" appended\n"), std::string::npos);
}

// What someone else planted under the trace's name, or the name of its folder, is neither
// written to nor followed.
TEST_F(TraceLogTest, AnythingButTheUsersOwnFileUnderItsNameIsNotWritten)
{
    const std::filesystem::path elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const struct {
        const char* name;
        std::function<void()> plant;
        std::filesystem::path untouched; // stays as planted
        std::string content;             // what it holds; empty: it does not exist
        bool asRoot = false;             // giving a file away needs root
    } cases[] = {
        {"a link to an existing file",
         [&] {
             // The text written before linking shows whether an entry was appended through the
             // link.
             std::ofstream(elsewhere / "profile") << "kept\n";
             std::filesystem::create_symlink(elsewhere / "profile", logFile());
         },
         elsewhere / "profile", "kept\n"},
        {"a link to where no file is yet",
         [&] { std::filesystem::create_symlink(elsewhere / "created", logFile()); }, elsewhere / "created", ""},
        {"a file of another user",
         [&] {
             std::ofstream(logFile()) << "theirs\n";
             const passwd* nobody = getpwnam("nobody");
             ASSERT_TRUE(nobody);
             ASSERT_EQ(::chown(logFile().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             // Open to everyone, so the owner is what must rule the file out, not its permissions.
             std::filesystem::permissions(logFile(), std::filesystem::perms(0666));
         },
         logFile(), "theirs\n", true},
        {"a log folder that is a link to another folder",
         [&] {
             // The name has to be free before a link can take it; remove works here because the
             // folder is still empty.
             std::filesystem::remove("log");
             std::filesystem::create_directory_symlink(elsewhere, "log");
         },
         elsewhere / "trace.log", ""},
        {"a log folder of another user",
         [&] {
             const passwd* nobody = getpwnam("nobody");
             ASSERT_TRUE(nobody);
             ASSERT_EQ(::chown("log", nobody->pw_uid, nobody->pw_gid), 0);
             std::filesystem::permissions("log", std::filesystem::perms(0777));
         },
         logFile(), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRoot && ::geteuid() != 0)
            continue;
        // Each case starts from two new, empty folders. If "log" is a link, only the link is
        // removed.
        std::filesystem::remove_all("log");
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directory("log");
        std::filesystem::create_directory(elsewhere);
        c.plant();
        // A failed ASSERT inside plant leaves only that lambda, so the test itself has to stop
        // here.
        if (::testing::Test::HasFatalFailure())
            return;
        traceLog("Holder: Ana Anić");
        // Empty content stands for a file that must not have come into being.
        if (c.content.empty())
            EXPECT_FALSE(std::filesystem::exists(c.untouched));
        else
            EXPECT_EQ(readFile(c.untouched), c.content);
    }
}

TEST_F(TraceLogTest, StampUsesTheLocalTimeZone)
{
    std::filesystem::create_directory("log");
    std::tm local{};
    {
        // In TZ the sign is reversed, so "UTC-14" lies ahead of UTC: 20:30 UTC on 1 May is stamped
        // 10:30 on 2 May.
        testutil::ScopedEnv tz("TZ", "UTC-14"); // +14 h: the stamp must differ from UTC in the hour or day
        const std::time_t now = std::time(nullptr);
        traceLog("zoned");
        // Converted while TZ is still set, as the expected stamp needs the same zone as the entry.
        localtime_r(&now, &local);
    }

    char expected[32];
    // Stops after the hour, so a minute or second passing between the two clock reads does not
    // matter.
    std::snprintf(expected, sizeof expected, "%d-%02d-%02d %02d:", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour);
    EXPECT_EQ(readFile(logFile()).rfind(expected, 0), 0u) << readFile(logFile());
}

TEST(BytesToHex, RendersLowerCaseWithoutSeparators)
{
    // 0x00 must neither end the output nor lose a digit, and 0xAB checks for lower case.
    const unsigned char bytes[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(bytesToHex(bytes, 3), "00ab10");
    EXPECT_EQ(bytesToHex(bytes, 0), "");
    // 0x0f and 0xf0 would trade places if the two digits of a byte were swapped.
    const unsigned char all[] = {0xff, 0x0f, 0xf0, 0x99};
    EXPECT_EQ(bytesToHex(all, 4), "ff0ff099");
}

} // namespace

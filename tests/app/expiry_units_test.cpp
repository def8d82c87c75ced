// The expiry reminder's systemd user units as an install puts them: in place below a prefix,
// passing systemd's verification, enabled for every user by a full install.
#include "support/program.h"
#include "support/test_util.h"

#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs a tool to its end; returns its exit code (-1 when it did not end by itself) and leaves
// what it wrote, or why it did not end, in `output`.
int runTool(const QString& program, const QStringList& arguments, std::string& output,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    testutil::ProgramOptions options;
    options.environment = environment;
    options.channels = QProcess::MergedChannels;
    options.timeoutMs = 300000;
    const testutil::ProgramRun run = testutil::runProgram(program, arguments, options);
    output = run.problem.empty() ? run.out : run.problem;
    return run.exitCode;
}

TEST(ExpiryUnits, InstallRunningTheCheckDailyAndAtLoginAndPassVerification)
{
    testutil::TempDir dir;
    const fs::path prefix = dir.path() / "prefix";
    std::string output;
    // The timer's enabling goes below /etc; it is checked below DESTDIR further down.
    ASSERT_EQ(runTool(QStringLiteral(KESTROVA_CMAKE),
                      {"--install", KESTROVA_BINARY_DIR, "--prefix", QString::fromStdString(prefix.string()),
                       "--component", "Unspecified"},
                      output),
              0)
        << output;
    const fs::path units = prefix / "lib/systemd/user";
    const std::string service = testutil::readFile(units / "kestrova-expiry.service");
    const std::string timer = testutil::readFile(units / "kestrova-expiry.timer");
    EXPECT_TRUE(contains(service, "\nExecStart=" + (prefix / "bin/kestrova").string() + " --check-expiry\n")) << service;
    EXPECT_TRUE(contains(service, "\nSuccessExitStatus=1 2 3\n")) << service;
    for (const char* line : {"\nOnCalendar=daily\n", "\nPersistent=true\n", "\nOnStartupSec=", "\nWantedBy=timers.target\n"})
        EXPECT_TRUE(contains(timer, line)) << line;

    // Warnings leave the exit code at 0: the output must stay empty too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((dir.path() / "runtime").string()));
    EXPECT_EQ(runTool(QStringLiteral("systemd-analyze"),
                      {"verify", "--user", QString::fromStdString((units / "kestrova-expiry.timer").string()),
                       QString::fromStdString((units / "kestrova-expiry.service").string())},
                      output, environment),
              0)
        << output;
    EXPECT_EQ(output, "");

    // A full install enables the timer for every user; an administrator disables it again.
    const fs::path stage = dir.path() / "stage";
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), QString::fromStdString(stage.string()));
    ASSERT_EQ(runTool(QStringLiteral(KESTROVA_CMAKE), {"--install", KESTROVA_BINARY_DIR, "--prefix", "/usr"}, output,
                      environment),
              0)
        << output;
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(stage / "etc/systemd/user/timers.target.wants/kestrova-expiry.timer", error),
              "/usr/lib/systemd/user/kestrova-expiry.timer");
    EXPECT_TRUE(contains(testutil::readFile(stage / "usr/lib/systemd/user/kestrova-expiry.service"),
                         "\nExecStart=/usr/bin/kestrova --check-expiry\n"));
    const QString root = QStringLiteral("--root=") + QString::fromStdString(stage.string());
    runTool(QStringLiteral("systemctl"), {root, "--global", "is-enabled", "kestrova-expiry.timer"}, output);
    EXPECT_EQ(output, "enabled\n");
    ASSERT_EQ(runTool(QStringLiteral("systemctl"), {root, "--global", "disable", "kestrova-expiry.timer"}, output), 0)
        << output;
    runTool(QStringLiteral("systemctl"), {root, "--global", "is-enabled", "kestrova-expiry.timer"}, output);
    EXPECT_EQ(output, "disabled\n");
}

} // namespace

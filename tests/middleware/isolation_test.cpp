// The restart tests end every process of the user named like the card software's resident
// process; they must end only what they started themselves.
#include "smartcard/middleware.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The name and state letter of a process, from /proc; empty when it is gone.
std::pair<std::string, char> nameAndState(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos || stat.size() < stat.rfind(')') + 3)
        return {};
    return {stat.substr(stat.find('(') + 1, stat.rfind(')') - stat.find('(') - 1), stat[stat.rfind(')') + 2]};
}

TEST(MiddlewareIsolationTest, AProcessNamedLikeTheResidentOneOutlivesTheRestartTests)
{
    // Started by hand, as far as the restart tests know: not theirs, but of the same user
    // and with the resident process's name.
    testutil::Program unrelated;
    ASSERT_TRUE(unrelated.start(QStringLiteral(KESTROVA_PERSONAL_STANDIN), {})) << unrelated.end().problem;
    ASSERT_FALSE(unrelated.readLine(30000).empty()) << "the stand-in did not print its pids within 30 s";
    ASSERT_EQ(nameAndState(unrelated.pid()).first, kPersonalImageName);

    // The restart tests, run as ctest runs them.
    testutil::ProgramOptions options;
    options.timeoutMs = 240000;
    const testutil::ProgramRun run = testutil::runProgram(
        QStringLiteral(KESTROVA_OWN_PROCESSES),
        {QStringLiteral(KESTROVA_MIDDLEWARE_TEST), QStringLiteral("--gtest_filter=RestartTest.*")}, options);
    if (run.exitCode == 77)
        GTEST_SKIP() << run.err;
    ASSERT_TRUE(run.succeeded()) << run.report();
    EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;

    // Still running, neither ended nor left stopped.
    const auto [name, state] = nameAndState(unrelated.pid());
    EXPECT_EQ(name, kPersonalImageName);
    EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
    unrelated.kill();
}

} // namespace

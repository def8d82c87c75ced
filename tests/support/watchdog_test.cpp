#include "support/program.h"
#include "support/test_util.h"

#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Run only as programs of their own, by the tests below.
TEST(WatchdogProbe, DISABLED_NobodyAnswers)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Bez odgovora"), QStringLiteral("?"), QMessageBox::Ok);
    box.exec();
}

// The answer itself takes longer than the watchdog's idle limit: a test at work, not a dialog
// nobody answers.
TEST(WatchdogProbe, DISABLED_AnAnswerAtWork)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Odgovor radi"), QStringLiteral("?"), QMessageBox::Ok);
    testutil::answerNextModal([&](QWidget*) {
        QProcess work;
        work.start(QStringLiteral("sleep"), {QStringLiteral("6")});
        EXPECT_TRUE(QTest::qWaitFor([&] { return work.state() == QProcess::NotRunning; }, 30000));
        box.accept();
    });
    box.exec();
}

testutil::ProgramRun runProbe(const char* name)
{
    return testutil::runOwnTest(QStringLiteral("WatchdogProbe.DISABLED_") + QString::fromLatin1(name));
}

TEST(ModalWatchdog, FailsTheTestOfADialogNobodyAnswersAndClosesIt)
{
    const testutil::ProgramRun run = runProbe("NobodyAnswers");
    EXPECT_TRUE(run.problem.empty()) << run.report();
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("a dialog nobody answered: QMessageBox \"Bez odgovora\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("closed after 5 s"), std::string::npos) << run.out;
}

TEST(ModalWatchdog, LeavesADialogWhoseAnswerIsAtWork)
{
    const testutil::ProgramRun run = runProbe("AnAnswerAtWork");
    EXPECT_TRUE(testutil::passedOneTest(run));
}

} // namespace

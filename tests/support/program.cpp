/*
 * Runs a child program through QProcess and gathers how it ended. start comes first; readLine and
 * waitForEnd then follow the child, and end turns its state and unread output into a ProgramRun. A
 * failed start is kept in problem_, which end reports in place of an exit code. runProgram does
 * the whole sequence within a time limit, while startDetached leaves its child to itself.
 */
#include "support/program.h"

#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace testutil {

std::string ProgramRun::report() const
{
    return (problem.empty() ? "exit code " + std::to_string(exitCode) : problem) + "; it wrote: " + err;
}

Program::~Program()
{
    stop();
}

bool Program::start(const QString& program, const QStringList& arguments, const ProgramOptions& options)
{
    name_ = program.toStdString();
    problem_.clear();
    if (options.environment)
        process_.setProcessEnvironment(*options.environment);
    if (!options.workingDirectory.empty())
        process_.setWorkingDirectory(QString::fromStdString(options.workingDirectory.string()));
    process_.setProcessChannelMode(options.channels);
    // What a test starts must not outlive it when it crashes or is killed.
    const pid_t parent = getpid();
    const std::function<void()> inChild = options.inChild;
    process_.setChildProcessModifier([parent, inChild] {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The signal comes only for a parent that dies after prctl. If it died before, the child
        // already has another parent and must end itself; _exit does so without running the exit
        // handlers copied from the test.
        if (getppid() != parent)
            _exit(127);
        if (inChild)
            inChild();
    });
    process_.start(program, arguments);
    if (!process_.waitForStarted(30000)) {
        problem_ = name_ + " did not start: " + process_.errorString().toStdString();
        return false;
    }
    if (!options.input.empty())
        process_.write(options.input.data(), static_cast<qint64>(options.input.size()));
    // Pending input is still written first; then the program reads end of file instead of waiting
    // for more.
    process_.closeWriteChannel();
    return true;
}

std::string Program::readLine(int timeoutMs)
{
    // The end of the program also ends the wait, but a line it left behind is still returned. An
    // empty result may be a blank line, a timeout or the end.
    const bool came = QTest::qWaitFor([this] { return process_.canReadLine() || !running(); }, timeoutMs);
    if (!came || !process_.canReadLine())
        return {};
    std::string line = process_.readLine().toStdString();
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

bool Program::waitForEnd(int timeoutMs, bool serveEvents)
{
    if (!running())
        return true;
    if (serveEvents)
        return QTest::qWaitFor([this] { return !running(); }, timeoutMs);
    return process_.waitForFinished(timeoutMs);
}

void Program::kill()
{
    if (!running())
        return;
    process_.kill();
    process_.waitForFinished(10000);
}

void Program::stop()
{
    if (!running())
        return;
    // Asks with SIGTERM and gives the program 10 s to clean up before it is killed.
    process_.terminate();
    if (!process_.waitForFinished(10000))
        kill();
}

ProgramRun Program::end()
{
    ProgramRun run;
    run.problem = problem_;
    if (problem_.empty()) {
        if (running())
            run.problem = name_ + " still runs";
        else if (process_.exitStatus() != QProcess::NormalExit)
            run.problem = name_ + " crashed";
        else
            run.exitCode = process_.exitCode();
        run.crashed = !running() && process_.exitStatus() == QProcess::CrashExit;
    }
    // Reading empties the buffers, so output already taken by readLine or errorOutput is not in
    // the run.
    run.out = process_.readAllStandardOutput().toStdString();
    run.err = process_.readAllStandardError().toStdString();
    return run;
}

std::string Program::errorOutput()
{
    return process_.readAllStandardError().toStdString();
}

qint64 startDetached(const QString& program, const QStringList& arguments, const std::filesystem::path& output)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QString::fromStdString(output.string()));
    qint64 pid = 0;
    return process.startDetached(&pid) ? pid : 0;
}

ProgramRun runProgram(const QString& program, const QStringList& arguments, const ProgramOptions& options)
{
    Program running;
    if (running.start(program, arguments, options) && !running.waitForEnd(options.timeoutMs, options.serveEvents)) {
        running.kill();
        ProgramRun run = running.end();
        // Replaces the "crashed" that end() reports for a program ended by kill().
        run.problem = program.toStdString() + " did not end within " + std::to_string(options.timeoutMs / 1000) + " s";
        return run;
    }
    return running.end();
}

} // namespace testutil

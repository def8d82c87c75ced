#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testutil {

// How a program the test starts runs.
struct ProgramOptions {
    std::optional<QProcessEnvironment> environment; // none: this process's own
    std::filesystem::path workingDirectory;         // empty: this process's own
    // Its output: kept apart for the test (SeparateChannels), kept as one (MergedChannels), or
    // passed on to the test's own (ForwardedErrorChannel, ForwardedChannels).
    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
    std::string input;             // written to its standard input, which is then closed
    std::function<void()> inChild; // runs in the child just before the program (a umask, say)
    // runProgram: how long it waits for the end, and whether the test's event loop runs
    // meanwhile (for a program that talks back to the test: its bus, its dialogs).
    int timeoutMs = 60000;
    bool serveEvents = false;
};

// A program as it ended, or why it did not.
struct ProgramRun {
    int exitCode = -1;    // -1 unless it exited by itself
    bool crashed = false; // it ended by a signal (killed, for one)
    std::string out;      // standard output (with standard error when merged)
    std::string err;      // standard error
    std::string problem;  // why it did not exit by itself: did not start, crashed, still ran
    bool succeeded() const { return problem.empty() && exitCode == 0; }
    // For failure messages: what went wrong, the exit code and what it wrote on stderr.
    std::string report() const;
};

// A program the test started and that runs while the test goes on (the test CA, a daemon, a
// renewal to be broken off). It ends with the test process if that dies first, and is stopped
// when the object goes.
class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts it and waits at most 30 s for it to run; false, with the reason in end().problem,
    // when it does not.
    bool start(const QString& program, const QStringList& arguments, const ProgramOptions& options = {});
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }

    // One line of its standard output (without the line break), waiting at most `timeoutMs`
    // while the event loop runs; empty when none came.
    std::string readLine(int timeoutMs);
    // Waits at most `timeoutMs` for its end, the event loop running with `serveEvents`; false
    // when it still runs.
    bool waitForEnd(int timeoutMs, bool serveEvents = true);
    // SIGKILL, and waits for the end.
    void kill();
    // SIGTERM, then SIGKILL when it has not ended within 10 s; waits for the end.
    void stop();
    // How it ended (what it wrote that was not read yet): for a program that has ended.
    ProgramRun end();
    // What it wrote on standard error so far, for a report about one that misbehaves.
    std::string errorOutput();

private:
    QProcess process_;
    std::string name_;
    std::string problem_;
};

// Starts a program that is no child of the test, as the desktop starts one, its standard
// output into `output`: its pid, or 0 when it did not start. Nothing stops it: the test ends it.
qint64 startDetached(const QString& program, const QStringList& arguments, const std::filesystem::path& output);

// Runs a program to its end, waiting at most `options.timeoutMs`; one still running then is
// killed.
ProgramRun runProgram(const QString& program, const QStringList& arguments, const ProgramOptions& options = {});

} // namespace testutil

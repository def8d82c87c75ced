/*
 * Personalises emulated cards with a script and runs the kestrova-cardstack launcher on their
 * state files. Two pipes drive the launcher: it prints export lines, which become the environment
 * for clients, then "# ready", and afterwards answers each command line with "ok " and that same
 * line. A constructor that fails leaves its reason in error_ and launcher_ at -1, so callers check
 * readiness before use. Shutdown starts by closing the launcher's input and then follows the PIDs
 * found among the exports.
 */
#include "support/cardstack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace testutil {

namespace {

const char* layoutName(CardLayout layout)
{
    return layout == CardLayout::TwoCards ? "two-cards" : "one-card";
}

std::string unquote(const std::string& value)
{
    // The launcher quotes as a shell would: '...' with ' written as '\''.
    std::string text;
    // Quotes only switch the mode and are dropped. For 'it'\''s' the second quote leaves the
    // quoted mode, the backslash lets the next quote through as text, and the one after it enters
    // the mode again, giving it's.
    bool inQuotes = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\'')
            inQuotes = !inQuotes;
        else if (value[i] == '\\' && !inQuotes && i + 1 < value.size())
            text += value[++i];
        else
            text += value[i];
    }
    return text;
}

// Polls, as waitpid has no timeout of its own. True means the child has been reaped, so its PID
// must not be waited for or signalled again; false leaves it still to be reaped by the caller.
bool waitGone(pid_t pid, std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

std::unique_ptr<PersonalisedCard> PersonalisedCard::make(CardLayout layout, const std::vector<std::string>& options,
                                                         std::string* error)
{
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<PersonalisedCard> card(new PersonalisedCard);
    card->layout_ = layout;
    QStringList args{"--layout", layoutName(layout), "--stack", KESTROVA_CARDSTACK, "--registry-tool",
                     KESTROVA_REGISTRY_TOOL};
    for (std::size_t i = 0; i < options.size(); ++i) {
        args << QString::fromStdString(options[i]);
        // The PIN is also kept for the tests: options {"--pin", "4321"} make pin() return 4321,
        // and without the option it stays 1234.
        if (options[i] == "--pin" && i + 1 < options.size())
            card->pin_ = options[i + 1];
    }
    args << "--force" << QString::fromStdString(card->dir().string());
    const ProgramRun run = runProgram(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/cardstack/personalise-card"), args);
    // A zero exit status is not enough: the stacks copy card0.state, so it has to be there.
    if (!run.succeeded() || !fs::exists(card->dir() / "card0.state")) {
        if (error)
            *error = "personalise-card failed: " + run.report() + run.out;
        return nullptr;
    }
    return card;
}

// The card belongs to a static and lives until the program ends; callers must not delete it. A
// failure is remembered too: later calls return null with the same text instead of running the
// script again.
const PersonalisedCard* PersonalisedCard::shared(CardLayout layout, std::string* error)
{
    struct Shared {
        std::unique_ptr<PersonalisedCard> card;
        std::string failure;
        bool tried = false;
    };
    static Shared cards[2];
    Shared& shared = cards[layout == CardLayout::TwoCards ? 0 : 1];
    if (!shared.tried) {
        shared.tried = true;
        const std::string inherited = std::string("KESTROVA_TEST_STACK_CARD_") + (layout == CardLayout::TwoCards ? "TWO" : "ONE");
        // A directory named by the parent program is used only while it still holds a card state;
        // otherwise a new card is made. The borrowed card keeps the default PIN, which fits
        // because shared cards are made without options.
        if (const char* dir = std::getenv(inherited.c_str()); dir && fs::exists(fs::path(dir) / "card0.state")) {
            shared.card.reset(new PersonalisedCard);
            shared.card->layout_ = layout;
            shared.card->borrowed_ = dir;
        } else {
            shared.card = make(layout, {}, &shared.failure);
            if (shared.card)
                setenv(inherited.c_str(), shared.card->dir().c_str(), 1);
        }
    }
    if (error)
        *error = shared.failure;
    return shared.card.get();
}

std::vector<fs::path> PersonalisedCard::states() const
{
    // The order matters: the launcher gets its --card arguments in this order.
    std::vector<fs::path> states{dir() / "card0.state"};
    if (layout_ == CardLayout::TwoCards)
        states.push_back(dir() / "card1.state");
    return states;
}

CardStack::CardStack(CardLayout layout)
{
    card_ = PersonalisedCard::shared(layout, &error_);
    if (!card_)
        return;
    // The stack works on copies in its own folder, so whatever a run writes to them leaves the
    // shared card as it was.
    for (const auto& state : card_->states()) {
        states_.push_back(dir() / state.filename());
        fs::copy_file(state, states_.back());
    }
    start();
}

CardStack::CardStack(const PersonalisedCard& card) : card_(&card)
{
    for (const auto& state : card.states()) {
        states_.push_back(dir() / state.filename());
        fs::copy_file(state, states_.back());
    }
    start();
}

CardStack::CardStack(std::vector<fs::path> states, const PersonalisedCard* card)
    : card_(card), states_(std::move(states))
{
    // Nothing is copied here, so what one stack writes to these files is there for the next one
    // started on them.
    start();
}

void CardStack::start()
{
    std::vector<std::string> args{KESTROVA_CARDSTACK, "--dir", runDir().string()};
    for (const auto& state : states_) {
        args.emplace_back("--card");
        args.push_back(state.string());
    }
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of every program started later. A stray copy of
    // the write end would keep the launcher's input open after stop() closes it. The dup2 actions
    // below clear the flag on descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string errors = (dir() / "launcher.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, or a read would never see the end of the output once the
    // launcher is gone.
    close(in[0]);
    close(out[1]);
    // Stored before the spawn result is checked, so that stop() closes them after a failed spawn
    // as well.
    toLauncher_ = in[1];
    fromLauncher_ = out[0];
    // posix_spawn returns the error number, so errno is not consulted.
    if (spawned != 0) {
        error_ = std::string("cannot start kestrova-cardstack: ") + std::strerror(spawned);
        return;
    }
    launcher_ = pid;
    for (;;) {
        // The 30 seconds apply to each line, not to the whole start. Any line that is neither an
        // export nor the ready mark ends the start as failed, including the texts readLine returns
        // on timeout or end of output.
        const std::string line = readLine(30000);
        if (line == "# ready")
            return;
        if (line.rfind("export ", 0) == 0) {
            const auto eq = line.find('=');
            // The 7 is the length of "export ". For export KEY='a b' the equals sign is at 10, so
            // the name is the 3 characters from 7 and the value becomes a b.
            env_.emplace_back(line.substr(7, eq - 7), unquote(line.substr(eq + 1)));
            continue;
        }
        // The launcher ended (or hung) before it was ready.
        stop();
        // Read after stop(), when the launcher has exited and written its last message.
        error_ = "kestrova-cardstack did not start: " + readFile(errors);
        launcher_ = -1;
        return;
    }
}

CardStack::~CardStack()
{
    stop();
}

// Returns one line without its newline; bytes read beyond it stay in pending_ for the next call.
// Timeout and end of output come back as texts in parentheses, which match no expected answer.
std::string CardStack::readLine(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // Worked out anew on each pass, so partial lines and interrupted polls do not extend the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "(no answer from kestrova-cardstack)";
        pollfd fd{fromLauncher_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[1024];
        const ssize_t n = read(fromLauncher_, buffer, sizeof buffer);
        if (n <= 0)
            return "(kestrova-cardstack ended)";
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string CardStack::env(const std::string& name) const
{
    for (const auto& [key, value] : env_)
        if (key == name)
            return value;
    return {};
}

QProcessEnvironment CardStack::processEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : env_)
        environment.insert(QString::fromStdString(key), QString::fromStdString(value));
    return environment;
}

// Picks the exports whose names end in _PID. They stay in env_ after the launcher is gone, which
// lets stop() look for survivors.
std::vector<pid_t> CardStack::pids() const
{
    std::vector<pid_t> pids;
    for (const auto& [key, value] : env_)
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "_PID") == 0)
            pids.push_back(static_cast<pid_t>(std::stol(value)));
    return pids;
}

bool CardStack::command(const std::string& line, std::string* error)
{
    if (!ready()) {
        if (error)
            *error = "the stack is not running";
        return false;
    }
    const std::string request = line + "\n";
    if (write(toLauncher_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        if (error)
            *error = std::string("cannot reach kestrova-cardstack: ") + std::strerror(errno);
        return false;
    }
    // For "pull 1" the only good answer is "ok pull 1"; anything else is handed back as the error.
    const std::string answer = readLine(30000);
    if (answer == "ok " + line)
        return true;
    if (error)
        *error = answer;
    return false;
}

bool CardStack::pull(std::size_t reader, std::string* error)
{
    return command("pull " + std::to_string(reader), error);
}

bool CardStack::insert(std::size_t reader, std::string* error)
{
    return command("insert " + std::to_string(reader), error);
}

ProgramRun CardStack::run(const QString& program, const QStringList& arguments, const std::string& input) const
{
    ProgramOptions options;
    options.environment = processEnvironment();
    options.input = input;
    ProgramRun run = runProgram(program, arguments, options);
    // OpenSC's tools say what failed on either stream.
    run.out += run.err;
    return run;
}

// Can be called again, as the destructor does after an explicit stop: each handle is reset once
// dealt with. The read end is closed last, so the launcher can still print while it shuts down.
bool CardStack::stop(std::string* error)
{
    if (toLauncher_ >= 0) {
        // Its standard input closing is the launcher's sign to stop everything.
        close(toLauncher_);
        toLauncher_ = -1;
    }
    bool clean = true;
    if (launcher_ > 0) {
        if (!waitGone(launcher_, std::chrono::seconds(15))) {
            clean = false;
            kill(launcher_, SIGKILL);
            waitpid(launcher_, nullptr, 0);
            if (error)
                *error = "kestrova-cardstack had to be killed";
        }
        launcher_ = -1;
        // Its children die with it (they are tied to it); any left is killed by PID.
        for (pid_t pid : pids()) {
            // Signal 0 only asks whether the PID exists. These are not our children, so waitpid
            // cannot be used; each gets up to 200 times 10 ms, or 2 seconds.
            for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (kill(pid, 0) == 0) {
                clean = false;
                kill(pid, SIGKILL);
                if (error)
                    *error = "a process of the stack outlived the launcher: " + std::to_string(pid);
            }
        }
    }
    if (fromLauncher_ >= 0) {
        close(fromLauncher_);
        fromLauncher_ = -1;
    }
    return clean;
}

} // namespace testutil

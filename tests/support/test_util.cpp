/*
 * Sets up and restores the surroundings of a test, starts the test program anew for single tests,
 * and acts on dialogs while the test is held in their modal loops. Every wait for a dialog or
 * condition becomes a Pending entry in one shared list, with a timer that polls it on the GUI
 * thread. Once the moment has come, the entry leaves the list and its action runs, counted as test
 * code. Entries left at the end of a test are cleared by failUnansweredModals. For the p11-kit
 * helpers, files are handed to the unprivileged user before a child switches to it.
 */
#include "test_util.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace testutil {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in the string's own buffer, so the path is
    // taken afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path())
{
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd()
{
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
{
    // Read before the change. When the variable was not set, old_ stays empty and the destructor
    // removes it again rather than leaving it set to an empty text.
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
    // The variable may be TZ, and the C library is sure to take up a new zone only with this call.
    tzset();
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
    tzset();
}

// A file that cannot be opened reads as an empty string, without an error.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool waitUntilBlockedIn(int64_t pid, std::initializer_list<int> calls)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    const bool blocked = QTest::qWaitFor(
        [&] {
            // The kernel's line starts with the system call's number while the process is blocked
            // in one, and reads "running" otherwise, which fails to parse as a number. "7 0x..."
            // matches when 7 is among `calls`. A process that is gone gives an empty text and so
            // no match either.
            std::istringstream line(readFile(file));
            int call = -1;
            return line >> call && std::find(calls.begin(), calls.end(), call) != calls.end();
        },
        10000);
    if (!blocked)
        ADD_FAILURE() << "process " << pid << " did not block in the calls awaited within 10 s";
    return blocked;
}

ProgramRun runOwnTest(const QString& filter, const std::optional<QProcessEnvironment>& environment, int timeoutMs)
{
    ProgramOptions options;
    options.environment = environment;
    // One stream, so that passedOneTest finds everything the run wrote in `out`.
    options.channels = QProcess::MergedChannels;
    options.timeoutMs = timeoutMs;
    const QString self = QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string());
    // Disabled tests are allowed so that a test meant just for such a run can be named DISABLED_
    // and stay out of the normal one.
    return runProgram(self, {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + filter},
                      options);
}

::testing::AssertionResult passedOneTest(const ProgramRun& run)
{
    // The exit code alone would not do: a filter that matches nothing also exits with 0, but
    // reports "0 tests.".
    if (run.succeeded() && run.out.find("[  PASSED  ] 1 test.") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the test's own run: " << run.report() << "\n" << run.out;
}

std::string savePicture(QWidget* widget, const std::string& name)
{
    QDir().mkpath(QStringLiteral(KESTROVA_ARTIFACT_DIR));
    const QString file = QStringLiteral(KESTROVA_ARTIFACT_DIR "/") + QString::fromStdString(name) + ".png";
    widget->grab().save(file);
    return file.toStdString();
}

namespace {

// What a test waits for on the GUI thread: `poll` gives the action to take once the moment has
// come, nothing before.
using Poll = std::function<std::function<void()>()>;

struct Pending {
    std::string what;
    Poll poll;
    int timeoutMs = -1; // -1: it must come before the test ends
    QElapsedTimer clock;
    QTimer* timer = nullptr;
};

std::list<std::shared_ptr<Pending>>& pendingList()
{
    static std::list<std::shared_ptr<Pending>> pending;
    return pending;
}

// Often called from the timer's own timeout signal, where deleting the timer at once would destroy
// the sender, hence deleteLater. The caller must hold a shared_ptr of its own, not a reference
// into the list, as remove() drops the list's.
void withdraw(const std::shared_ptr<Pending>& pending)
{
    pending->timer->stop();
    pending->timer->deleteLater();
    pendingList().remove(pending);
}

void arm(const std::string& what, Poll poll, int timeoutMs)
{
    auto pending = std::make_shared<Pending>();
    pending->what = what;
    pending->poll = std::move(poll);
    pending->timeoutMs = timeoutMs;
    pending->clock.start();
    pending->timer = new QTimer(qApp);
    pendingList().push_back(pending);
    // The list alone keeps the entry alive; a tick after the withdrawal finds nothing and returns.
    std::weak_ptr<Pending> weak = pending;
    QObject::connect(pending->timer, &QTimer::timeout, [weak] {
        const std::shared_ptr<Pending> pending = weak.lock();
        if (!pending)
            return;
        if (const std::function<void()> action = pending->poll()) {
            // Withdrawn first: the action may arm the next wait or run a modal loop of its own.
            withdraw(pending);
            const TestCodeRuns running;
            action();
            return;
        }
        // Checked after the poll, so a moment that comes on the last tick still counts. With a
        // limit of 200, the first tick later than 200 ms drops the wait without a failure.
        if (pending->timeoutMs >= 0 && pending->clock.elapsed() > pending->timeoutMs)
            withdraw(pending);
    });
    // The timer also fires inside a dialog's nested event loop, which is how an answer gets
    // through while the test itself is stuck in exec().
    pending->timer->start(10);
}

// A dialog in a modal run of its own: QDialog::exec marks it so while it runs. A window that
// blocks input while work goes on (the renewal's progress window) says that it has no run.
bool inModalRun(QWidget* widget)
{
    return widget && widget->isVisible() && widget->testAttribute(Qt::WA_ShowModal)
        && !widget->property("modalWithoutRun").toBool();
}

std::string describe(QWidget* widget)
{
    std::string text = std::string(widget->metaObject()->className()) + " \"" + widget->windowTitle().toStdString() + "\"";
    if (auto box = qobject_cast<QMessageBox*>(widget))
        text += " saying \"" + box->text().toStdString() + "\"";
    return text;
}

void armAnswer(const std::string& what, std::function<bool(QWidget*)> matches, std::function<void(QWidget*)> answer,
               int timeoutMs)
{
    // A dialog already running when the wait is armed is not the one awaited: test code inside
    // dialog A can arm an answer for B, and A on top is passed over until B opens. QPointer turns
    // null when a dialog is deleted, so a new one at the same address is not mistaken for it.
    std::vector<QPointer<QWidget>> alreadyOpen;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (inModalRun(widget))
            alreadyOpen.emplace_back(widget);
    arm(what,
        [what, matches = std::move(matches), answer = std::move(answer), alreadyOpen]() -> std::function<void()> {
            QWidget* modal = QApplication::activeModalWidget();
            const bool wasOpen = std::any_of(alreadyOpen.begin(), alreadyOpen.end(),
                                             [modal](const QPointer<QWidget>& open) { return open == modal; });
            if (!inModalRun(modal) || wasOpen)
                return {};
            // The raw pointer is good enough, since arm() runs the action directly after the poll,
            // in the same tick.
            if (matches(modal))
                return [answer, modal] { answer(modal); };
            // The wrong dialog uses up the wait: the failure is recorded and the dialog closed, so
            // the test goes on instead of hanging in it.
            return [what, modal] {
                ADD_FAILURE() << "waited for " << what << ", but " << describe(modal) << " came first";
                if (auto dialog = qobject_cast<QDialog*>(modal))
                    dialog->done(QDialog::Rejected);
                else
                    modal->close();
            };
        },
        timeoutMs);
}

} // namespace

void answerNext(const std::string& what, std::function<bool(QWidget*)> matches, std::function<void(QWidget*)> answer)
{
    armAnswer(what, std::move(matches), std::move(answer), -1);
}

void answerNextModal(std::function<void(QWidget*)> answer)
{
    answerNext("a modal dialog", [](QWidget*) { return true; }, std::move(answer));
}

void answerNextModal(std::function<void(QWidget*)> answer, int timeoutMs)
{
    armAnswer("a modal dialog", [](QWidget*) { return true; }, std::move(answer), timeoutMs);
}

// `ready` runs about every 10 ms on the GUI thread until it holds, so it should be quick and
// change nothing.
void when(const std::string& what, std::function<bool()> ready, std::function<void()> action)
{
    arm(what, [ready = std::move(ready), action = std::move(action)]() -> std::function<void()> {
        return ready() ? action : std::function<void()>();
    }, -1);
}

namespace {

// A count, not a flag, because actions nest: one that opens a dialog may have a second run inside
// it. The depth goes 1, 2, 1, and test code still counts as running after the inner one ends.
int& testCodeDepth()
{
    static int depth = 0;
    return depth;
}

} // namespace

TestCodeRuns::TestCodeRuns()
{
    ++testCodeDepth();
}

TestCodeRuns::~TestCodeRuns()
{
    --testCodeDepth();
}

bool testCodeRuns()
{
    return testCodeDepth() > 0;
}

bool answersPending()
{
    return !pendingList().empty();
}

void failUnansweredModals()
{
    while (!pendingList().empty()) {
        // A copy, as withdraw() takes the entry off the list; the loop then looks at the new
        // front. Waits with a time limit were allowed to stay unanswered and go without a failure.
        const std::shared_ptr<Pending> pending = pendingList().front();
        if (pending->timeoutMs < 0)
            ADD_FAILURE() << pending->what << " never came";
        withdraw(pending);
    }
}

void press(int key, Qt::KeyboardModifiers modifiers)
{
    QWidget* focus = QApplication::focusWidget();
    // ASSERT_TRUE leaves just this function; the calling test goes on with the failure recorded.
    ASSERT_TRUE(focus) << "no widget has the focus";
    QTest::keyClick(focus, Qt::Key(key), modifiers);
}

void type(const QString& text)
{
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << "no widget has the focus";
    QTest::keyClicks(focus, text);
}

void writeP11KitRegistry(const std::filesystem::path& configHome,
                         const std::vector<std::pair<std::string, std::string>>& modules, const P11KitRegistry& registry)
{
    const std::filesystem::path config = configHome / "pkcs11";
    std::filesystem::create_directories(config / "modules");
    if (registry.config)
        std::ofstream(config / "pkcs11.conf") << *registry.config;
    // The system's own trust module entry is preferred, and a minimal one is written where none is
    // installed. copy_file throws if the target exists, so a configHome is to be filled once.
    const std::filesystem::path trust = "/usr/share/p11-kit/modules/p11-kit-trust.module";
    if (registry.trustModule && std::filesystem::exists(trust))
        std::filesystem::copy_file(trust, config / "modules/p11-kit-trust.module");
    else if (registry.trustModule)
        std::ofstream(config / "modules/p11-kit-trust.module") << "module: p11-kit-trust.so\npriority: 1\ntrust-policy: yes\n";
    // Written last, so an entry named like the trust module replaces it.
    for (const auto& [name, text] : modules)
        std::ofstream(config / "modules" / name) << text;
}

namespace {
// Looked up once, in the test (giveToRegistryUser comes first), not in a forked child.
const passwd* registryUser()
{
    static const std::optional<passwd> user = []() -> std::optional<passwd> {
        // Without root there is no user to switch to, and both functions below do nothing. The
        // copied struct still points to getpwnam's own strings; only its numeric ids are used.
        const passwd* found = geteuid() == 0 ? getpwnam("nobody") : nullptr;
        return found ? std::optional<passwd>(*found) : std::nullopt;
    }();
    return user ? &*user : nullptr;
}
} // namespace

void giveToRegistryUser(const std::filesystem::path& path)
{
    const passwd* user = registryUser();
    if (!user)
        return;
    const auto give = [&](const std::filesystem::path& p) {
        // lchown changes a symbolic link itself, not the file it leads to.
        if (lchown(p.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot give " + p.string() + " to nobody");
    };
    // The recursive iterator does not yield the directory it starts from, so that one is given
    // separately.
    give(path);
    if (std::filesystem::is_directory(path))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            give(entry.path());
}

void becomeRegistryUser()
{
    const passwd* user = registryUser();
    if (!user)
        return;
    // The order counts: after setuid the process may no longer change its groups. _exit ends a
    // forked child without running the exit handlers or flushing the buffers it inherited from the
    // test.
    if (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)
        _exit(97);
}

} // namespace testutil

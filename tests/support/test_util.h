#pragma once

#include "support/program.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testutil {

// A fresh directory below the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

// Sets an environment variable (or, with no value, removes it) for the lifetime of the object;
// tzset() follows a TZ change.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, std::optional<std::string>(value)) {}
    ScopedEnv(const char* name, const char* value) : ScopedEnv(name, std::optional<std::string>(value)) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string readFile(const std::filesystem::path& path);

// The owner of "someone else's" files a test plants (as root): a user id no account has, and
// not "nobody", as whom tests run a program that must not read root's files (becomeRegistryUser).
constexpr uid_t kStranger = 65533;

// A p11-kit registry below `configHome`, laid out as p11-kit's own below ~/.config (or
// $XDG_CONFIG_HOME) and /etc: pkcs11/pkcs11.conf and the ".module" files in pkcs11/modules,
// `modules` giving their names and contents. By default it is the user's own, the only one that
// counts (user-config: only), so that what the machine registers (Debian's softhsm2 registers
// SoftHSM2) does not, and p11-kit's trust module is registered there as the machine registers it.
struct P11KitRegistry {
    std::optional<std::string> config = "user-config: only\n"; // pkcs11.conf; none: no such file
    bool trustModule = true;
};
void writeP11KitRegistry(const std::filesystem::path& configHome,
                         const std::vector<std::pair<std::string, std::string>>& modules,
                         const P11KitRegistry& registry = {});
// p11-kit reads no user's registry in a program running as root. A test running as root runs
// the program as "nobody" (becomeRegistryUser, in the child) and gives it what it made
// (giveToRegistryUser); otherwise both do nothing.
void giveToRegistryUser(const std::filesystem::path& path);
void becomeRegistryUser();

// Runs this test program again, in a process of its own, for the tests `filter` names (disabled
// ones too), with `environment` (this process's when none); its standard error is merged into its
// standard output. For what a process settles once (the locale it reads, a dialog's watchdog).
ProgramRun runOwnTest(const QString& filter, const std::optional<QProcessEnvironment>& environment = {},
                      int timeoutMs = ProgramOptions().timeoutMs);
// For EXPECT_TRUE: the run ended well, and one test ran and passed (not none: a filter that
// matched nothing passes too).
::testing::AssertionResult passedOneTest(const ProgramRun& run);

// Waits until the process blocks in one of the system calls named by number (x86-64), as a
// program does once it has started and settled; right after exec its dynamic loader still
// holds descriptors of its own. False (and a test failure) when it does not within 10 s.
bool waitUntilBlockedIn(int64_t pid, std::initializer_list<int> calls);

// Saves a picture of the widget into the build tree's artifacts folder; returns its path.
std::string savePicture(QWidget* widget, const std::string& name);

// Answering modal dialogs. A dialog "comes" when a modal run (QDialog::exec) shows it on
// top; the modal dialogs already open when the answer is armed (the main dialog, say) and
// windows that are modal without a run of their own (a progress window) do not count.
// Answers are given on the GUI thread (polled by a timer), never from another thread.

// Runs `answer` on the next dialog that comes, if `matches` accepts it. The test fails at
// once, naming `what`, when another dialog comes first (that one is then closed, so that the
// run goes on), and when the test ends without the dialog having come.
void answerNext(const std::string& what, std::function<bool(QWidget*)> matches,
                std::function<void(QWidget*)> answer);

// The same for the next dialog of class T.
template <class T> void answerNext(const std::string& what, std::function<void(T*)> answer)
{
    answerNext(what, [](QWidget* w) { return qobject_cast<T*>(w) != nullptr; },
               [answer](QWidget* w) { answer(qobject_cast<T*>(w)); });
}

// Runs `answer` on the next dialog that comes, whatever it is ("a modal dialog" above).
void answerNextModal(std::function<void(QWidget*)> answer);

// Runs `answer` on a dialog that may come within `timeoutMs`; none coming is no failure.
void answerNextModal(std::function<void(QWidget*)> answer, int timeoutMs);

// Runs `action` on the GUI thread as soon as `ready` holds (asked every 10 ms while the event
// loop runs). The test fails, naming `what`, when it ends first.
void when(const std::string& what, std::function<bool()> ready, std::function<void()> action);

// Whether an answer or `when` armed above is still waiting (one with a timeout counts until its
// time is up).
bool answersPending();

// Whether test code runs now inside an event loop it did not start: an answer or `when` action
// above, or what a test does inside the main dialog (withMainDialog). It may be waiting there,
// so a dialog on top is not yet one nobody answers. Marked by a TestCodeRuns while it lives.
bool testCodeRuns();
class TestCodeRuns {
public:
    TestCodeRuns();
    ~TestCodeRuns();
    TestCodeRuns(const TestCodeRuns&) = delete;
    TestCodeRuns& operator=(const TestCodeRuns&) = delete;
};

// Fails the running test once for each answer whose dialog never came and each `when` whose
// moment never came, naming it, and withdraws them all. The test main calls it at the end of
// every test.
void failUnansweredModals();

// A key, or text, as the user types it: to the widget with the focus (fails the test when
// none has it).
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
void type(const QString& text);

} // namespace testutil

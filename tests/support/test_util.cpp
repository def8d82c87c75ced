#include "test_util.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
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
#include <unistd.h>

namespace testutil {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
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
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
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

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string ProgramRun::report() const
{
    return (problem.empty() ? "exit code " + std::to_string(exitCode) : problem) + "; it wrote: " + err;
}

ProgramRun runProgram(const QString& program, const QStringList& arguments, int timeoutMs)
{
    ProgramRun run;
    QProcess process;
    process.start(program, arguments);
    const std::string name = program.toStdString();
    if (!process.waitForStarted(timeoutMs)) {
        run.problem = name + " did not start: " + process.errorString().toStdString();
        return run;
    }
    if (!process.waitForFinished(timeoutMs)) {
        run.problem = name + " did not end within " + std::to_string(timeoutMs / 1000) + " s";
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() != QProcess::NormalExit) {
        run.problem = name + " crashed";
    } else {
        run.exitCode = process.exitCode();
    }
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

bool waitUntilBlockedIn(int64_t pid, std::initializer_list<int> calls)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    const bool blocked = QTest::qWaitFor(
        [&] {
            std::istringstream line(readFile(file));
            int call = -1;
            return line >> call && std::find(calls.begin(), calls.end(), call) != calls.end();
        },
        10000);
    if (!blocked)
        ADD_FAILURE() << "process " << pid << " did not block in the calls awaited within 10 s";
    return blocked;
}

std::string savePicture(QWidget* widget, const std::string& name)
{
    QDir().mkpath(QStringLiteral(KESTROVA_ARTIFACT_DIR));
    const QString file = QStringLiteral(KESTROVA_ARTIFACT_DIR "/") + QString::fromStdString(name) + ".png";
    widget->grab().save(file);
    return file.toStdString();
}

namespace {

struct PendingAnswer {
    std::string what;
    std::function<bool(QWidget*)> matches;
    std::function<void(QWidget*)> answer;
    std::vector<QPointer<QWidget>> alreadyOpen;
    int timeoutMs = -1; // -1: the dialog must come
    QElapsedTimer clock;
    QTimer* timer = nullptr;
};

std::list<std::shared_ptr<PendingAnswer>>& pendingAnswers()
{
    static std::list<std::shared_ptr<PendingAnswer>> pending;
    return pending;
}

void withdraw(const std::shared_ptr<PendingAnswer>& pending)
{
    pending->timer->stop();
    pending->timer->deleteLater();
    pendingAnswers().remove(pending);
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

void arm(std::shared_ptr<PendingAnswer> pending)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (inModalRun(widget))
            pending->alreadyOpen.emplace_back(widget);
    pending->clock.start();
    pending->timer = new QTimer(qApp);
    pendingAnswers().push_back(pending);
    std::weak_ptr<PendingAnswer> weak = pending;
    QObject::connect(pending->timer, &QTimer::timeout, [weak] {
        const std::shared_ptr<PendingAnswer> pending = weak.lock();
        if (!pending)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        const bool wasOpen = std::any_of(pending->alreadyOpen.begin(), pending->alreadyOpen.end(),
                                         [modal](const QPointer<QWidget>& open) { return open == modal; });
        if (inModalRun(modal) && !wasOpen) {
            withdraw(pending);
            if (pending->matches(modal)) {
                pending->answer(modal);
            } else {
                ADD_FAILURE() << "waited for " << pending->what << ", but " << describe(modal) << " came first";
                if (auto dialog = qobject_cast<QDialog*>(modal))
                    dialog->done(QDialog::Rejected);
                else
                    modal->close();
            }
            return;
        }
        if (pending->timeoutMs >= 0 && pending->clock.elapsed() > pending->timeoutMs)
            withdraw(pending);
    });
    pending->timer->start(10);
}

} // namespace

void answerNext(const std::string& what, std::function<bool(QWidget*)> matches, std::function<void(QWidget*)> answer)
{
    auto pending = std::make_shared<PendingAnswer>();
    pending->what = what;
    pending->matches = std::move(matches);
    pending->answer = std::move(answer);
    arm(pending);
}

void answerNextModal(std::function<void(QWidget*)> answer)
{
    answerNext("a modal dialog", [](QWidget*) { return true; }, std::move(answer));
}

void answerNextModal(std::function<void(QWidget*)> answer, int timeoutMs)
{
    auto pending = std::make_shared<PendingAnswer>();
    pending->what = "a modal dialog";
    pending->matches = [](QWidget*) { return true; };
    pending->answer = std::move(answer);
    pending->timeoutMs = timeoutMs;
    arm(pending);
}

void failUnansweredModals()
{
    while (!pendingAnswers().empty()) {
        const std::shared_ptr<PendingAnswer> pending = pendingAnswers().front();
        if (pending->timeoutMs < 0)
            ADD_FAILURE() << pending->what << " never came";
        withdraw(pending);
    }
}

void press(int key, Qt::KeyboardModifiers modifiers)
{
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << "no widget has the focus";
    QTest::keyClick(focus, Qt::Key(key), modifiers);
}

void type(const QString& text)
{
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << "no widget has the focus";
    QTest::keyClicks(focus, text);
}

} // namespace testutil

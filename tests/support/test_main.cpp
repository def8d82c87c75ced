#include "support/privatebus.h"
#include "support/test_util.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A dialog a test waited for and that never came fails that test, not a later one; the secrets
// a test left in the private store go with it.
class UnansweredModals : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        testutil::failUnansweredModals();
        std::string error;
        if (!testutil::clearPrivateSecretStore(error))
            ADD_FAILURE() << "the private secret store was not cleared: " << error;
    }
};

// A modal dialog nobody answers fails the running test within seconds, naming the dialog, and
// is closed, instead of holding the test program until CTest's timeout. Nobody answers a
// dialog whose own modal run sits idle: no answer is armed, no test code runs inside it, and
// no event loop was started above it (a renewal's work waiting in one). A dialog on top while
// something is still armed or running gets the long limit.
class ModalWatchdog : public QObject {
public:
    static constexpr int kIdleLimitMs = 5000;
    static constexpr int kLimitMs = 45000;
    static constexpr int kIntervalMs = 250;

    ModalWatchdog()
    {
        timer_.setInterval(kIntervalMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
        timer_.start();
    }

private:
    void check()
    {
        QWidget* modal = QApplication::activeModalWidget();
        const int level = QThread::currentThread()->loopLevel();
        // A gap between two checks: the thread was busy, not waiting for anyone.
        const bool continuous = sinceCheck_.isValid() && sinceCheck_.elapsed() < 4 * kIntervalMs;
        sinceCheck_.start();
        if (modal != seen_) {
            seen_ = modal;
            since_.start();
            idle_.invalidate();
        }
        if (!modal)
            return;
        const bool idle = continuous && level == level_ && !testutil::answersPending() && !testutil::testCodeRuns()
            && !modal->property("modalWithoutRun").toBool();
        level_ = level;
        if (!idle)
            idle_.invalidate();
        else if (!idle_.isValid())
            idle_.start();
        const bool idleTooLong = idle_.isValid() && idle_.elapsed() >= kIdleLimitMs;
        if (!idleTooLong && since_.elapsed() < kLimitMs)
            return;
        ADD_FAILURE() << "a dialog nobody answered: " << modal->metaObject()->className() << " \""
                      << modal->windowTitle().toStdString() << "\" (" << modal->objectName().toStdString()
                      << "); closed after " << (idleTooLong ? idle_.elapsed() : since_.elapsed()) / 1000 << " s";
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        since_.start();
        idle_.invalidate();
    }

    QTimer timer_;
    QPointer<QWidget> seen_;
    int level_ = -1;
    QElapsedTimer since_;       // since it came on top
    QElapsedTimer idle_;        // since its run sat idle
    QElapsedTimer sinceCheck_;
};

} // namespace

int main(int argc, char** argv)
{
    // No test reaches a secret store but a private one of its own (usePrivateSecretStore):
    // the desktop's session bus, a developer's keyring on it, is out of reach.
    if (!testutil::onPrivateBus(nullptr))
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-test-no-session-bus", 1);
    // Dialog tests need a QApplication; the test command sets the offscreen platform.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // End events reach the listeners last added first, so its failures count for the test.
    ::testing::UnitTest::GetInstance()->listeners().Append(new UnansweredModals);
    const ModalWatchdog watchdog;
    return RUN_ALL_TESTS();
}

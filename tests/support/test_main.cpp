#include "support/privatebus.h"
#include "support/test_util.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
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
// is closed, instead of holding the test program until CTest's timeout.
class ModalWatchdog : public QObject {
public:
    static constexpr int kLimitMs = 45000;

    ModalWatchdog()
    {
        timer_.setInterval(500);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
        timer_.start();
    }

private:
    void check()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != seen_) {
            seen_ = modal;
            since_.start();
            return;
        }
        if (!modal || since_.elapsed() < kLimitMs)
            return;
        ADD_FAILURE() << "a dialog nobody answered: " << modal->metaObject()->className() << " \""
                      << modal->windowTitle().toStdString() << "\" (" << modal->objectName().toStdString()
                      << "); closed after " << kLimitMs / 1000 << " s";
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        since_.start();
    }

    QTimer timer_;
    QPointer<QWidget> seen_;
    QElapsedTimer since_;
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

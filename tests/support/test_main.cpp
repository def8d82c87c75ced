#include "support/privatebus.h"
#include "support/test_util.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A dialog a test waited for and that never came fails that test, not a later one.
class UnansweredModals : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { testutil::failUnansweredModals(); }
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
    return RUN_ALL_TESTS();
}

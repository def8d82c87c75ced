#include "support/test_util.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {

// A dialog a test waited for and that never came fails that test, not a later one.
class UnansweredModals : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { testutil::failUnansweredModals(); }
};

} // namespace

int main(int argc, char** argv)
{
    // Dialog tests need a QApplication; the test command sets the offscreen platform.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // End events reach the listeners last added first, so its failures count for the test.
    ::testing::UnitTest::GetInstance()->listeners().Append(new UnansweredModals);
    return RUN_ALL_TESTS();
}

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Dialog tests need a QApplication; the test command sets the offscreen platform.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "foundation/LeakCheck.h"

#include <QApplication>

#include <gtest/gtest.h>

// Every test binary gets a Qt application (offscreen), so queued work, D-Bus delivery and
// widgets behave as in a host.
int main(int argc, char **argv)
{
    const rv::LeakCheckAtMainEnd leakCheck;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

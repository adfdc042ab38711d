#include <QApplication>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Every test binary gets a Qt application (offscreen), so queued work, D-Bus delivery and
// widgets behave as in a host.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
#if defined(__SANITIZE_ADDRESS__)
    // Look for leaks now, while Qt's D-Bus thread still runs. At exit that thread may still be
    // tearing down when the check looks, and its thread data would read as leaked.
    __lsan_do_leak_check();
#endif
    return result;
}

// With a display the hosts are real windows: on an X server of its own (Xvfb) the device's two
// hosts map theirs, and a grab of the whole screen shows what a person sees, the home screen,
// then the phone application once its icon is tapped. Skipped where Xvfb is not installed.
#include "EmulatedPhone.h"
#include "XServer.h"

#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The whole screen as the X server shows it.
QImage grabScreen(const QString &display, const QString &file)
{
    QProcess grab;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    grab.setProcessEnvironment(env);
    grab.start(QStringLiteral(SCREEN_GRAB), {file});
    if (!grab.waitForFinished(20000) || grab.exitCode() != 0)
        return {};
    return QImage(file);
}

// The home screen's wallpaper is a dark blue; the phone application's keypad is white.
bool homeScreenAt(const QImage &shot, QPoint p)
{
    const QColor c = shot.pixelColor(p);
    return c.blue() > c.red() + 20 && c.lightness() < 110;
}
bool keypadAt(const QImage &shot, QPoint p)
{
    return shot.pixelColor(p) == QColor(Qt::white);
}

TEST(Display, TheHostsAreRealWindowsAndTheirIconBringsThePhoneForward)
{
#if defined(__SANITIZE_THREAD__)
    // Xlib and its extensions lock through hooks ThreadSanitizer cannot follow and report their
    // own mutexes as misused; the other presets run this test.
    GTEST_SKIP() << "the X client libraries are not instrumented for ThreadSanitizer";
#endif
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs the xvfb package)";
    e2e::Xvfb server;
    QString why;
    ASSERT_TRUE(server.start(xvfb, &why)) << why.toStdString();
    e2e::EmulatedPhone device;
    device.useDisplay(server.display());
    ASSERT_TRUE(device.start(&why)) << why.toStdString();

    EXPECT_EQ(device.homeScreen().value(QStringLiteral("platform")).toString(), QStringLiteral("xcb"));
    EXPECT_EQ(device.phoneScreen().value(QStringLiteral("platform")).toString(), QStringLiteral("xcb"));

    // A point inside both windows (they open at the same place) and beside the keypad's keys.
    const QPoint probe(6, 300);
    const QString file = device.root() + QStringLiteral("/screen.png");
    ASSERT_EQ(device.ringvane({QStringLiteral("phone"), QStringLiteral("open"), QStringLiteral("home")}).status, 0);
    QImage shot;
    EXPECT_TRUE(e2e::waitUntil([&] { return homeScreenAt(shot = grabScreen(server.display(), file), probe); }, 10000))
        << "the screen shows " << shot.pixelColor(probe).name().toStdString() << " at the probe";
    ASSERT_EQ(shot.size(), QSize(640, 600));
    EXPECT_EQ(shot.pixelColor(QPoint(600, 580)), QColor(Qt::black)) << "nothing beyond the phone's 320x568 window";

    // The icon, tapped: the phone application's window comes forward.
    const e2e::Run tap = device.ringvane({QStringLiteral("phone"), QStringLiteral("tap"), QStringLiteral("Phone")});
    ASSERT_EQ(tap.status, 0) << tap.err.toStdString();
    EXPECT_TRUE(e2e::waitUntil([&] { return keypadAt(shot = grabScreen(server.display(), file), probe); }, 10000))
        << "the screen shows " << shot.pixelColor(probe).name().toStdString() << " at the probe";
    EXPECT_EQ(device.homeScreen().value(QStringLiteral("app")).toString(), QStringLiteral("phone"));

    // And back: the home screen's window in front again.
    ASSERT_EQ(device.ringvane({QStringLiteral("phone"), QStringLiteral("open"), QStringLiteral("home")}).status, 0);
    EXPECT_TRUE(e2e::waitUntil([&] { return homeScreenAt(shot = grabScreen(server.display(), file), probe); }, 10000));
    EXPECT_EQ(device.stop().status, 0);
}

} // namespace

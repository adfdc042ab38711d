// With a display the hosts are real windows: on an X server of its own (Xvfb) the device's two
// hosts map theirs, and a grab of the whole screen shows what a person sees, the home screen,
// then the phone application once its icon is tapped. Skipped where Xvfb is not installed.
#include "EmulatedPhone.h"

#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// An X server on a display number of its own, gone with the test.
class Xvfb {
public:
    ~Xvfb()
    {
        server_.terminate();
        if (!server_.waitForFinished(5000))
            server_.kill();
        server_.waitForFinished(2000);
    }
    bool start(const QString &program, QString *why)
    {
        for (int n = 90 + getpid() % 400, tries = 0; tries < 50; ++n, ++tries) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            display_ = QStringLiteral(":%1").arg(n);
            server_.setProcessChannelMode(QProcess::MergedChannels);
            server_.start(program, {display_, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x600x24"),
                                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (!server_.waitForStarted(5000))
                break;
            // Ready once its socket is there; a server that lost the race for the number ends.
            if (e2e::waitUntil([&] { return QFileInfo::exists(socket) || server_.waitForFinished(0); }, 10000) &&
                server_.state() == QProcess::Running)
                return true;
            server_.waitForFinished(1000);
        }
        *why = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(server_.readAll());
        return false;
    }
    QString display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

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
    Xvfb server;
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

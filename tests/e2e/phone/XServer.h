#pragma once
// An X server of a test's own (Xvfb), and a window manager on it (openbox), for the hosts as
// real windows: what a person's desktop does with them (closing, focus, the keyboard).
#include "EmulatedPhone.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace e2e {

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

// A window manager on a display, gone with the test: ready once it manages the screen (EWMH).
class WindowManager {
public:
    ~WindowManager()
    {
        wm_.terminate();
        if (!wm_.waitForFinished(5000))
            wm_.kill();
        wm_.waitForFinished(2000);
    }
    bool start(const QString &display, QString *why)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        display_ = display;
        wm_.setProcessEnvironment(env);
        wm_.setProcessChannelMode(QProcess::MergedChannels);
        wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!wm_.waitForStarted(5000) ||
            !waitUntil([&] { return xdotool({QStringLiteral("get_num_desktops")}).status == 0 || wm_.state() != QProcess::Running; },
                       15000) ||
            wm_.state() != QProcess::Running) {
            *why = QStringLiteral("openbox did not start: ") + QString::fromLocal8Bit(wm_.readAll());
            return false;
        }
        return true;
    }
    // xdotool on this display.
    Run xdotool(const QStringList &args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                QString::fromUtf8(p.readAllStandardError())};
    }

private:
    QProcess wm_;
    QString display_;
};

// Why a desktop test cannot run here, or empty.
inline QString missingDesktopTools()
{
    for (const char *tool : {"Xvfb", "openbox", "xdotool"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(tool));
    return {};
}

} // namespace e2e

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
        // The server picks a free display itself and, once it takes clients, writes the number
        // to its output (-displayfd). A number picked here by lock and socket files could be
        // taken by a server started beside it (one started so makes no lock file), and a socket
        // file is made before its server listens, or left by one that was killed: a client
        // that connected then failed, or reached another test's server.
        // -noreset: an X server resets when its last client leaves, and refuses whoever
        // connects meanwhile; the window manager, starting while the first probe leaves, was
        // refused so. Its messages go to the test's own error output, so no unread pipe can
        // stall it.
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                                QStringLiteral("0"), QStringLiteral("640x600x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (server_.waitForStarted(5000)) {
            QByteArray said;
            QDeadlineTimer deadline(30000);
            while (!said.contains('\n') && !deadline.hasExpired() && !server_.waitForFinished(0)) {
                server_.waitForReadyRead(100);
                said += server_.readAllStandardOutput();
            }
            bool number = false;
            const int n = said.trimmed().toInt(&number);
            if (said.contains('\n') && number && server_.state() == QProcess::Running) {
                display_ = QStringLiteral(":%1").arg(n);
                return true;
            }
        }
        *why = QStringLiteral("Xvfb did not start (its messages are above)");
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
        // No event loop runs here: waitForFinished(0) is what notices the window manager ending.
        const auto ended = [&] { return wm_.state() != QProcess::Running || wm_.waitForFinished(0); };
        Run asked;
        if (!wm_.waitForStarted(5000) || !waitUntil([&] {
                if (ended())
                    return true;
                asked = xdotool({QStringLiteral("get_num_desktops")});
                return asked.status == 0;
            }, 30000) || ended()) {
            *why = QStringLiteral("openbox did not start: ") + QString::fromLocal8Bit(wm_.readAll()) +
                   QStringLiteral(" (xdotool get_num_desktops: %1 %2)").arg(asked.status).arg(asked.err.trimmed());
            return false;
        }
        return true;
    }
    // A round trip through the window manager: once it has changed the number of desktops (and
    // back) as asked, it has handled everything sent before, a focus change among them. A key
    // typed at once after a window is activated was now and then lost (about 1 in 20 at once
    // after a start): the manager had not yet taken the focus change, and Alt+F4 closed nothing.
    bool settle() const
    {
        bool number = false;
        const int desktops = xdotool({QStringLiteral("get_num_desktops")}).out.toInt(&number);
        if (!number)
            return false;
        for (const int n : {desktops + 1, desktops}) {
            if (xdotool({QStringLiteral("set_num_desktops"), QString::number(n)}).status != 0 ||
                !waitUntil([&] { return xdotool({QStringLiteral("get_num_desktops")}).out == QString::number(n); }, 30000))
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

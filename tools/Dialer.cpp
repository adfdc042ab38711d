#include "Dialer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>

namespace device {

namespace {

constexpr auto kGnomeCalls = "gnome-calls";
// GNOME Calls with its mm provider (Phosh's default), on the phone application's ModemManager API.
constexpr auto kGnomeCallsMm = "gnome-calls-mm";
constexpr auto kBusConfig = "dialer-bus.conf";
constexpr auto kBusFolder = "dialer-bus";
constexpr auto kXauthority = "dialer.xauth";
constexpr auto kNotifications = "org.freedesktop.Notifications";
constexpr int kReadyMs = 20000;

const QStringList kNotifydPlaces{QStringLiteral("/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"),
                                 QStringLiteral("/usr/lib/aarch64-linux-gnu/xfce4/notifyd/xfce4-notifyd"),
                                 QStringLiteral("/usr/lib/xfce4/notifyd/xfce4-notifyd")};

QString notifyd()
{
    for (const QString &place : kNotifydPlaces)
        if (QFileInfo(place).isExecutable())
            return place;
    return QStandardPaths::findExecutable(QStringLiteral("xfce4-notifyd"));
}

bool writePrivate(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.commit();
}

// A session-type bus in the device's private folder: EXTERNAL authentication and the bus's
// default rule, which lets only the user who started it connect; its socket in a 0700 folder
// where the path fits a socket address, else an abstract one (still this user's alone).
QByteArray busConfig(const QString &socketDir)
{
    const QString listen = QFile::encodeName(socketDir).size() < 80 ? QStringLiteral("unix:dir=%1").arg(socketDir)
                                                                    : QStringLiteral("unix:tmpdir=/tmp");
    return QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="false"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(listen.toHtmlEscaped()).toUtf8();
}

bool owned(const QString &address, const QString &connection, const QString &name)
{
    QDBusConnection bus = QDBusConnection::connectToBus(address, connection);
    const bool yes = bus.isConnected() && bus.interface()->isServiceRegistered(name).value();
    QDBusConnection::disconnectFromBus(connection);
    return yes;
}

// A display number no server uses now, from `from` on.
int freeDisplay(int from)
{
    for (int n = from; n < from + 200; ++n)
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return n;
    return -1;
}

// With -displayfd 1 the server writes its number to its output, which is its log, once it takes
// clients. Its socket file says less: Xvfb makes it before it listens, and a client started then
// (GNOME Calls) fails to open the display and ends.
bool saidDisplay(const QString &log, int n)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray number = QByteArray::number(n);
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The last piece has no newline yet: a number still being written is not taken.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].trimmed() == number)
            return true;
    return false;
}

// A display of the device's own: Xvfb with a cookie only this user can read. Another server
// may take the number first (tests start theirs side by side): then the next one is tried.
bool startDisplay(const DialerStart &how, const Launcher &launcher, State &state, QProcessEnvironment &env, QString *error)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
    if (xvfb.isEmpty() || xauth.isEmpty()) {
        *error = QStringLiteral("there is no display and Xvfb or xauth is missing (run scripts/setup, or start from a desktop)");
        return false;
    }
    const QString authority = QDir(how.runDir).filePath(QLatin1String(kXauthority));
    int from = 100 + int(QCoreApplication::applicationPid() % 300);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int n = freeDisplay(from);
        if (n < 0)
            break;
        from = n + 1;
        const QString display = QStringLiteral(":%1").arg(n);
        QFile::remove(authority);
        if (!writePrivate(authority, QByteArray())) {
            *error = QStringLiteral("cannot write %1").arg(authority);
            return false;
        }
        QByteArray cookie(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(cookie.data()), cookie.size() / 4);
        if (QProcess::execute(xauth, {QStringLiteral("-q"), QStringLiteral("-f"), authority, QStringLiteral("add"), display,
                                      QStringLiteral("."), QString::fromLatin1(cookie.toHex())}) != 0) {
            *error = QStringLiteral("xauth could not write the display's cookie");
            return false;
        }
        const StartedProcess *server = launcher.spawn(
            QStringLiteral("dialer-display"), xvfb,
            {display, QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
             QStringLiteral("720x1280x24"), QStringLiteral("-auth"), authority, QStringLiteral("-nolisten"), QStringLiteral("tcp")},
            how.env);
        if (!server) {
            *error = QStringLiteral("cannot start %1").arg(xvfb);
            return false;
        }
        const StartedProcess copy = *server;
        if (launcher.await(copy, [&] { return saidDisplay(copy.log, n); })) {
            env.insert(QStringLiteral("DISPLAY"), display);
            env.insert(QStringLiteral("XAUTHORITY"), authority);
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            state.dialerDisplay = display;
            return true;
        }
        if (rv::isRunning(copy)) {
            *error = launcher.failure(copy, QStringLiteral("the display %1").arg(display));
            return false;
        }
        // Lost the number: the record of the attempt goes, the next number is tried.
        if (!state.processes.empty() && state.processes.back().pid == copy.pid)
            state.processes.pop_back();
    }
    *error = QStringLiteral("no X display could be started for the dialer");
    return false;
}

} // namespace

QStringList dialerNames()
{
    return {QLatin1String(kGnomeCalls), QLatin1String(kGnomeCallsMm)};
}

QString dialerProvider(const QString &name)
{
    return name == QLatin1String(kGnomeCallsMm) ? QStringLiteral("mm") : QStringLiteral("ofono");
}

QString dialerMissing(const QString &name)
{
    if (!dialerNames().contains(name))
        return QStringLiteral("unknown dialer '%1' (%2)").arg(name, dialerNames().join(QStringLiteral(", ")));
    if (QStandardPaths::findExecutable(QLatin1String(kGnomeCalls)).isEmpty())
        return QStringLiteral("gnome-calls is missing (run scripts/setup)");
    return {};
}

QString dialerDataHome(const QString &root)
{
    return QDir(root).filePath(QStringLiteral("var/mobile/Library/gnome-calls/data"));
}

bool startDialerBus(const DialerStart &how, State &state, QProcessEnvironment &hostEnv, QString *error)
{
    const QDir run(how.runDir);
    const QString socketDir = run.filePath(QLatin1String(kBusFolder));
    QDir().mkpath(socketDir);
    ::chmod(QFile::encodeName(socketDir).constData(), 0700);
    const QString config = run.filePath(QLatin1String(kBusConfig));
    if (!writePrivate(config, busConfig(socketDir))) {
        *error = QStringLiteral("cannot write %1").arg(config);
        return false;
    }
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--fork"),
                                                 QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
    const QStringList out = daemon.waitForFinished(10000) && daemon.exitCode() == 0
                                ? QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)
                                : QStringList();
    if (out.size() < 2) {
        *error = QStringLiteral("the dialer bus did not start: %1").arg(QString::fromLocal8Bit(daemon.readAllStandardError()).trimmed());
        return false;
    }
    state.dialer = how.name;
    state.dialerBus = out[0].trimmed();
    state.processes.push_back(rv::pinned({QStringLiteral("dialer-bus"), QStringLiteral("dbus-daemon"), out[1].trimmed().toLongLong(), {}}));
    if (!rv::writeDeviceState(state, error))
        return false;
    // The socket, made by the daemon under the umask it was given: this user's alone as well.
    for (const QFileInfo &entry : QDir(socketDir).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        ::chmod(QFile::encodeName(entry.absoluteFilePath()).constData(), 0600);
    hostEnv.insert(QStringLiteral("RINGVANE_DIALER_BUS"), state.dialerBus);
    return true;
}

bool startDialer(const DialerStart &how, const Launcher &launcher, State &state, QString *error)
{
    QProcessEnvironment env = how.env;
    env.remove(QStringLiteral("RINGVANE_DIALER_BUS"));
    const bool display = !env.value(QStringLiteral("DISPLAY")).isEmpty() || !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    if (display)
        state.dialerDisplay = env.value(QStringLiteral("DISPLAY"), env.value(QStringLiteral("WAYLAND_DISPLAY")));
    else if (!startDisplay(how, launcher, state, env, error))
        return false;
    rv::writeDeviceState(state);
    const QString session = env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    // The alerts' second way to the user; a session that has a server keeps its own.
    if (!owned(session, QStringLiteral("ringvane-dialer-notify"), QLatin1String(kNotifications))) {
        const QString server = notifyd();
        if (server.isEmpty()) {
            *error = QStringLiteral("the session has no notification server and xfce4-notifyd is missing (run scripts/setup)");
            return false;
        }
        const StartedProcess *p = launcher.spawn(QStringLiteral("notifyd"), server, {}, env);
        if (!p) {
            *error = QStringLiteral("cannot start %1").arg(server);
            return false;
        }
        const StartedProcess copy = *p;
        if (!launcher.await(copy, [&] { return owned(session, QStringLiteral("ringvane-dialer-notify"), QLatin1String(kNotifications)); })) {
            *error = launcher.failure(copy, QStringLiteral("org.freedesktop.Notifications on the session bus"));
            return false;
        }
    }

    // GNOME Calls: only one provider (oFono's, or ModemManager's for gnome-calls-mm), which finds
    // the phone application's org.ofono (org.freedesktop.ModemManager1) on the bus it takes for
    // the system bus; its settings, history and cache in folders of its own.
    const QString provider = dialerProvider(how.name);
    const QDir home(QDir(how.root).filePath(QStringLiteral("var/mobile/Library/gnome-calls")));
    for (const char *folder : {"config", "data", "cache"})
        QDir().mkpath(home.filePath(QLatin1String(folder)));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.dialerBus);
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    // The keyfile backend's copy of the setting, so a dialer started by hand there loads the same.
    const QString settings = home.filePath(QStringLiteral("config/glib-2.0/settings/keyfile"));
    if (!QFileInfo::exists(settings)) {
        QDir().mkpath(QFileInfo(settings).absolutePath());
        writePrivate(settings, "[org/gnome/Calls]\nautoload-plugins=['" + provider.toLatin1() + "']\n");
    }
    const QString program = QStandardPaths::findExecutable(QLatin1String(kGnomeCalls));
    const StartedProcess *calls = launcher.spawn(QLatin1String(kGnomeCalls), program, {QStringLiteral("--provider"), provider}, env);
    if (!calls) {
        *error = QStringLiteral("cannot start %1").arg(program);
        return false;
    }
    const StartedProcess copy = *calls;
    if (!launcher.await(copy, [&] {
            return owned(session, QStringLiteral("ringvane-dialer-calls"), QStringLiteral("org.gnome.Calls")) &&
                   (!how.dialerReady || how.dialerReady());
        })) {
        *error = launcher.failure(copy, QStringLiteral("org.gnome.Calls on the session bus, with the phone application's modem"));
        return false;
    }
    return true;
}

void cleanUpDialer(const State &state)
{
    const QDir run(QDir(state.root).filePath(QStringLiteral("var/run/ringvane")));
    for (const char *file : {kBusConfig, kXauthority})
        QFile::remove(run.filePath(QLatin1String(file)));
    QDir(run.filePath(QLatin1String(kBusFolder))).removeRecursively();
}

} // namespace device

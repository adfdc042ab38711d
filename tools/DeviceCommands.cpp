// `ringvane device`: the emulated phone's programs. `start` lays out a device root, starts a
// private session bus, the web-service emulator, the telephony (Telephony.h) and both hosts, and
// waits until each answers; `stop` ends what `start` started; `status` tells what runs. The hosts'
// automation interface carries the rest (activator events here, the phone's screens in `ringvane phone`).
#include "Command.h"
#include "DeviceAccess.h"
#include "Output.h"
#include "Dialer.h"
#include "Telephony.h"
#include "automation1proxy.h"
#include "modemsimulation1proxy.h"

#include "ModemManagerDaemon.h"
#include "OfonoDaemon.h"
#include "Simulation.h"

#include "OutgoingCallDistributedMessageHandler.h"
#include "foundation/DeviceResolver.h"
#include "foundation/FileAccess.h"
#include "foundation/ProcessIdentity.h"
#include "foundation/InstallLayout.h"
#include "foundation/ProgramLog.h"
#include "foundation/PropertyList.h"
#include "http/CurlTransport.h"
#include "notify/DarwinCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <cstdlib>
#include <functional>

// What `device start` and `stop` did, in the device's var/log/ringvane/device.log.
Q_LOGGING_CATEGORY(lcDevice, "ringvane.device", QtInfoMsg)

namespace {

using rv::StartedProcess;
using State = rv::DeviceState;

constexpr int kReadyTimeoutMs = 30000; // a loaded two-core machine starts a Qt host slowly
constexpr int kStopGraceMs = 5000;
// A start waits this long for another start or stop of the same root to end.
constexpr int kLockWaitMs = 5 * 60 * 1000;
// A connection name inside this process's Qt, not a name on the bus. startDevice opens and closes
// its connection under it, apart from the default session bus connection that other subcommands
// use.
constexpr auto kBusConnection = "ringvane-device";
// These two ids go to the hosts as --bundle-id and also stand in kTweakFilter. Change them in both
// places, or the filter no longer names the hosts that run.
constexpr auto kSpringBoard = "com.apple.springboard";
constexpr auto kMobilePhone = "com.apple.mobilephone";
// The emulated phone's own line: callbacks forwarded to it ring the phone, any other number
// rings elsewhere.
constexpr auto kLineNumber = "(415) 555-0142";

// The account the emulated web service offers out of the box, and the settings a user of this
// phone would have entered for it. Written only when the device has no settings yet.
QVariantMap demoSettings()
{
    // phoneNumber comes from kLineNumber, the same constant gv-service gets as --phone-number, so
    // the settings and the service agree on which number is this phone.
    return {{QStringLiteral("thisTweak"), true},
            {QStringLiteral("enableLogging"), true},
            {QStringLiteral("defaultmode"), 4},
            {QStringLiteral("evalDialRules"), true},
            {QStringLiteral("omnigv"), true},
            {QStringLiteral("answerCallback"), true},
            {QStringLiteral("cacheAccessNumbers"), true},
            {QStringLiteral("useDataforAccessNumbers"), true},
            {QStringLiteral("disableInfoMsgs"), false},
            {QStringLiteral("username"), QStringLiteral("demo@example.com")},
            {QStringLiteral("password"), QStringLiteral("s3cret")},
            {QStringLiteral("phoneNumber"), QLatin1String(kLineNumber)},
            {QStringLiteral("offlineGVNumber"), QStringLiteral("(646) 555-0000")},
            {QStringLiteral("offlinePinCode"), QStringLiteral("4321")}};
}

// Written as RingvanePro.plist beside libRingvanePro.so at each start, so edits made to that copy
// in the device root do not last.
constexpr auto kTweakFilter = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Filter</key>
	<dict>
		<key>Bundles</key>
		<array>
			<string>com.apple.springboard</string>
			<string>com.apple.mobilephone</string>
		</array>
	</dict>
</dict>
</plist>
)";

// Flushes after each line, so a note printed early in a start shows before the long waits and
// keeps its place relative to the error stream.
void line(QTextStream &stream, const QString &text)
{
    stream << text << '\n';
    stream.flush();
}

QString logFolder(const QString &root)
{
    return QDir(root).filePath(QStringLiteral("var/log/ringvane"));
}

// From here on the tool's own lines go to the device's log (start begins a new one).
void recordInDeviceLog(const QString &root, bool newRun)
{
    const QString log = QDir(logFolder(root)).filePath(QStringLiteral("device.log"));
    if (newRun)
        rv::log::keepPreviousLog(log);
    rv::log::redirectProgramLog(log);
}

// Makes the log excerpt for a failure message. It has no error result: an unreadable or empty file
// yields a placeholder text instead, so the message can still be built.
QString lastLines(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("    (no log)");
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // With count 8, a log of 20 lines starts at index 12 and keeps the last 8. A log of 5 lines
    // gives -3, which max raises to 0, so all 5 stay. Blank lines were dropped by the split and do
    // not count.
    lines = lines.mid(std::max<qsizetype>(0, lines.size() - count));
    for (QString &l : lines)
        l.prepend(QLatin1String("    "));
    return lines.isEmpty() ? QStringLiteral("    (empty log)") : lines.join(QLatin1Char('\n'));
}

// The signal that interrupted `device start`, 0 while none did. The handler only records it;
// the start notices it between its steps, stops what it started and then dies of it.
volatile sig_atomic_t g_interruption = 0;

void recordInterruption(int signal)
{
    g_interruption = signal;
}

// Catches SIGINT, SIGTERM and SIGHUP for as long as it lives.
class InterruptionGuard {
public:
    InterruptionGuard()
    {
        g_interruption = 0;
        struct sigaction action {};
        action.sa_handler = recordInterruption;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~InterruptionGuard()
    {
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
    }
    InterruptionGuard(const InterruptionGuard &) = delete;
    InterruptionGuard &operator=(const InterruptionGuard &) = delete;

    static bool interrupted() { return g_interruption != 0; }
    // After the clean-up: ends the process by the signal, as if it had not been caught.
    [[noreturn]] static void dieOfIt()
    {
        const int signal = g_interruption;
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        std::_Exit(128 + signal);
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(kSignals)] {};
};

bool waitFor(const std::function<bool()> &ready, const std::function<bool()> &alive, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && !InterruptionGuard::interrupted()) {
        if (ready())
            return true;
        if (!alive())
            return ready();
        QThread::msleep(50);
    }
    return !InterruptionGuard::interrupted() && ready();
}

// Polls until `done` holds or the time is up; not cut short by an interruption (stopping is
// what an interrupted start does).
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QThread::msleep(50);
    }
    return done();
}

// SIGTERM, a grace period, then SIGKILL; only for a pid that still runs our program.
void stopProcess(const StartedProcess &p)
{
    if (!rv::isRunning(p))
        return;
    qCInfo(lcDevice).noquote() << "stopping" << p.name << "pid" << p.pid;
    ::kill(static_cast<pid_t>(p.pid), SIGTERM);
    if (waitUntil([&] { return !rv::isRunning(p); }, kStopGraceMs))
        return;
    qCWarning(lcDevice).noquote() << p.name << "did not end within" << kStopGraceMs << "ms of SIGTERM; SIGKILL";
    ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    waitUntil([&] { return !rv::isRunning(p); }, kStopGraceMs);
}

void stopAll(const State &state)
{
    // Newest first: the hosts before the telephony and the service, the bus last of all.
    for (auto it = state.processes.rbegin(); it != state.processes.rend(); ++it)
        stopProcess(*it);
    device::cleanUpTelephony(state);
    device::cleanUpDialer(state);
    rv::removeDeviceState(state);
}

// One start or stop at a time per root, for the whole of it: a second one waits, then finds
// the device as the first left it. The lock is the state file's (`device.json.lock`), which
// every writer of the state file takes.
std::unique_ptr<rv::files::FileLock> lockDevice(const QString &root, CommandIo &io, QString *error)
{
    auto lock = std::make_unique<rv::files::FileLock>(rv::deviceStatePath(root));
    if (lock->lock(0, error))
        return lock;
    if (!QFileInfo(lock->lockPath()).isFile())
        return nullptr; // cannot be had at all (error says why)
    line(io.err, QStringLiteral("waiting for another start or stop of the device at %1 to end").arg(root));
    QDeadlineTimer deadline(kLockWaitMs);
    while (!deadline.hasExpired() && !InterruptionGuard::interrupted())
        if (lock->lock(200, error))
            return lock;
    if (error && InterruptionGuard::interrupted())
        *error = QStringLiteral("interrupted while waiting for another start or stop of the device at %1").arg(root);
    return nullptr;
}

// The device's run and log folders and everything in them are this user's alone (0700, files
// 0600), whatever the umask or an earlier run left: they hold the service's secrets, the
// radio's port and logs with what was typed.
void makePrivate(const QString &folder)
{
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(folder);
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    ::chmod(path.constData(), 0700);
    const int dir = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    if (DIR *entries = ::fdopendir(dir)) {
        while (const dirent *entry = ::readdir(entries)) {
            struct stat file;
            if (::fstatat(dir, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
                file.st_uid == ::geteuid())
                ::fchmodat(dir, entry->d_name, 0600, 0);
        }
        ::closedir(entries); // closes dir too
    } else {
        ::close(dir);
    }
}

bool anyRunning(const State &state)
{
    for (const StartedProcess &p : state.processes)
        if (rv::isRunning(p))
            return true;
    return false;
}

bool allRunning(const State &state)
{
    for (const StartedProcess &p : state.processes)
        if (!rv::isRunning(p))
            return false;
    return !state.processes.empty();
}

// The names the phone's programs take on the session bus (org.ofono too when ringvane-modem
// imitates oFono there). On a shared bus another phone (or anything else) may hold one
// already; the program that needs it would then fail half-way.
QStringList busNames(device::TelephonyKind telephony)
{
    QStringList names{QLatin1String(rv::modem::kControlService), QStringLiteral("com.fernhollow.Ringvane.Host.SpringBoard"),
                      QStringLiteral("com.fernhollow.Ringvane.Host.MobilePhone"),
                      QLatin1String(OutgoingCallDistributedMessageHandler::kHomeScreenSenderName),
                      QLatin1String(OutgoingCallDistributedMessageHandler::kCenterName)};
    if (telephony == device::TelephonyKind::Imitation)
        names.prepend(QLatin1String(rv::ofono::kService));
    return names;
}

// The telephony line of `device start`'s summary.
QString telephonySummary(const device::State &state)
{
    if (state.telephony == QLatin1String("ofono"))
        return QStringLiteral("oFono (ofonod) over the radio, on %1").arg(state.telephonyBus);
    if (state.telephony == QLatin1String("modemmanager"))
        return QStringLiteral("ModemManager over the radio, on %1").arg(state.telephonyBus);
    return QStringLiteral("ringvane-modem imitating oFono on the session bus");
}

QString ownerOf(QDBusConnection &bus, const QString &name)
{
    const QDBusReply<uint> pid = bus.interface()->servicePid(name);
    if (!pid.isValid())
        return QStringLiteral("an unknown process");
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid.value()));
    QString command;
    if (cmdline.open(QIODevice::ReadOnly))
        command = QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' ')).trimmed();
    return command.isEmpty() ? QStringLiteral("pid %1").arg(pid.value()) : QStringLiteral("pid %1 (%2)").arg(pid.value()).arg(command);
}

// Replaces the target with a new copy, so a rebuilt library reaches the device at the next start.
bool copyFresh(const QString &from, const QString &to)
{
    // QFile::copy fails when the target exists, so the old file has to go first. The result of
    // remove is not needed: a missing file is normal on a first start, and a file that could not
    // be removed makes the copy fail.
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The action framework's bindings, as a user of the phone would have set them up: a double tap
// on the home screen's time performs the reset action. Written only when there are none yet.
bool writeDefaultBindings(const QString &root)
{
    const QString file = QDir(root).filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.activator.plist"));
    if (QFileInfo::exists(file))
        return true;
    return rv::plist::writeFile(file, QVariantMap{{QStringLiteral("com.fernhollow.Ringvane.event.time.double-tap"),
                                                   QVariantList{QStringLiteral("com.fernhollow.Unsnag")}}});
}

// Names only the tweak library takes, in the hosts it is loaded into.
bool tweakName(const QString &name)
{
    return name == QLatin1String(OutgoingCallDistributedMessageHandler::kHomeScreenSenderName) ||
           name == QLatin1String(OutgoingCallDistributedMessageHandler::kCenterName);
}

struct StartOptions {
    rv::ResolvedDevice device;
    QString bus;
    QString telephony; // empty: RINGVANE_TELEPHONY, else oFono where it is installed
    int answerDelayMs = 1500;
    bool ifStopped = false; // a device already running whole is a success, not a refusal
    QString dialer;         // an outside dialer to start with it ("gnome-calls"); empty: none
};

int startDevice(const StartOptions &options, CommandIo &io);

// ---- A start over a device that runs: whole, half, and the desktop's launcher ----

// The recorded programs that have ended, by name.
QStringList endedPrograms(const State &state)
{
    QStringList ended;
    for (const StartedProcess &p : state.processes)
        if (!rv::isRunning(p))
            ended << p.name;
    return ended;
}

// The home screen's window in front: the desktop's launcher on a phone that runs, whose windows
// may have been closed (a closed window only hides).
void showHomeScreen(const State &state)
{
    QDBusConnection bus = QDBusConnection::connectToBus(state.busAddress, QStringLiteral("ringvane-device-show"));
    if (bus.isConnected()) {
        Automation1Proxy home(QLatin1String(device::kHostPrefix) + QStringLiteral("SpringBoard"), QLatin1String(device::kAutomationPath), bus);
        home.setTimeout(3000);
        QDBusPendingReply<bool> shown = home.Activate();
        shown.waitForFinished();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("ringvane-device-show"));
}

// Empty: nothing runs of the previous device, start it. Else the exit status: a device running
// whole is refused, or with --if-stopped shown and left alone; a half-running one is refused
// with the way out, or with --if-stopped stopped so the start brings it up whole.
std::optional<int> startOverRunning(const StartOptions &options, const State &previous, CommandIo &io)
{
    const QString root = options.device.root;
    const QString again = options.device.rootArgument();
    if (allRunning(previous)) {
        if (!options.ifStopped)
            return refuse(io, QStringLiteral("the device at %1 is already running ('ringvane%2 device stop' first, or "
                                             "'ringvane%2 device restart')")
                                  .arg(root, again));
        line(io.out, QStringLiteral("device already running (root %1)").arg(root));
        showHomeScreen(previous);
        return kExitOk;
    }
    if (!anyRunning(previous))
        return std::nullopt;
    const QString ended = endedPrograms(previous).join(QStringLiteral(", "));
    if (!options.ifStopped)
        return refuse(io, QStringLiteral("the device at %1 is half running: %2 ended (logs in %3). 'ringvane%4 device start "
                                         "--if-stopped' starts it whole again; 'ringvane%4 device stop' stops the rest")
                              .arg(root, ended, logFolder(root), again));
    line(io.out, QStringLiteral("the device at %1 was half running (%2 ended): starting it whole again").arg(root, ended));
    recordInDeviceLog(root, false);
    qCInfo(lcDevice).noquote() << "half running," << ended << "ended: stopping the rest to start it whole";
    stopAll(previous);
    return std::nullopt;
}

// Started from a desktop's menu nobody reads stderr: a failure is also said as a desktop
// notification, on the desktop's own session bus (the one the tool was started with, before
// the device's bus took its place in the environment).
const QByteArray kDesktopBusAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");

bool startedFromDesktop()
{
    return (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) && !::isatty(STDERR_FILENO) &&
           !kDesktopBusAddress.isEmpty();
}

void tellDesktop(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(kDesktopBusAddress), QStringLiteral("ringvane-desktop"));
    if (bus.isConnected()) {
        QDBusMessage notify = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        notify << QStringLiteral("Ringvane Phone") << 0u << QStringLiteral("com.fernhollow.Ringvane") << summary << body
               << QStringList() << QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(uchar(2))}} << -1;
        bus.call(notify, QDBus::Block, 3000);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("ringvane-desktop"));
}

// What is written to it goes on to a stream at once (a start that dies of a signal has said all)
// and is kept.
class KeepingDevice final : public QIODevice {
public:
    explicit KeepingDevice(QTextStream &to) : to_(to) { open(QIODevice::WriteOnly); }
    QString kept() const { return QString::fromUtf8(kept_); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        kept_.append(data, size);
        to_ << QString::fromUtf8(data, size);
        to_.flush();
        return size;
    }

private:
    QTextStream &to_;
    QByteArray kept_;
};

// Runs a start, and says a refusal on the desktop too when one started it.
int startTold(const StartOptions &options, CommandIo &io, const QString &summary)
{
    KeepingDevice keeping(io.err);
    QTextStream err(&keeping);
    CommandIo told{io.out, err};
    const int status = startDevice(options, told);
    err.flush();
    const QString refusal = keeping.kept();
    if (status != kExitOk && startedFromDesktop()) {
        QString body = refusal.trimmed();
        if (body.startsWith(QLatin1String("ringvane: ")))
            body = body.mid(10);
        tellDesktop(summary, body);
    }
    return status;
}

int startDevice(const StartOptions &options, CommandIo &io)
{
    const InterruptionGuard guard;
    const QString root = options.device.root;
    // Whatever the device's programs create is the user's alone.
    ::umask(077);
    if (!QDir().mkpath(root))
        return refuse(io, QStringLiteral("cannot make the device root %1").arg(root));
    makePrivate(QDir(root).filePath(QStringLiteral("var/run/ringvane")));
    QString lockError;
    const std::unique_ptr<rv::files::FileLock> lock = lockDevice(root, io, &lockError);
    if (!lock) {
        if (InterruptionGuard::interrupted())
            InterruptionGuard::dieOfIt();
        return refuse(io, lockError);
    }
    if (const auto previous = rv::readDeviceState(root)) {
        if (const auto answer = startOverRunning(options, *previous, io))
            return *answer;
        // Left by a device that ended without us (none of its programs runs): ours to replace.
        QFile::remove(rv::deviceStatePath(root));
    }

    // The programs and libraries are the ones built or installed beside this tool.
    const QDir lib(rv::companionLibraryDir());
    const QString host = rv::companionProgram(QStringLiteral("ringvane-host"));
    const QString modem = rv::companionProgram(QStringLiteral("ringvane-modem"));
    const QString gvService = rv::companionProgram(QStringLiteral("gv-service"));
    const QString tweak = lib.filePath(QStringLiteral("libRingvanePro.so"));
    const QString plugin = lib.filePath(QStringLiteral("libUnsnag.so"));
    const QString pluginFilter = lib.filePath(QStringLiteral("Unsnag.plist"));
    for (const QString &needed : {host, modem, gvService, tweak, plugin, pluginFilter})
        if (!QFileInfo(needed).isFile())
            return refuse(io, QStringLiteral("%1 is missing (build the project first, or reinstall)").arg(QDir::cleanPath(needed)));
    device::TelephonyStart telephony;
    telephony.modemProgram = modem;
    telephony.answerDelayMs = options.answerDelayMs;
    telephony.ofonod = rv::ofono::findOfonod();
    telephony.modemManager = rv::mm::findModemManager();
    const QString telephonyChoice = options.telephony.isEmpty() ? qEnvironmentVariable("RINGVANE_TELEPHONY") : options.telephony;
    if (!telephonyChoice.isEmpty()) {
        const auto kind = device::telephonyKind(telephonyChoice);
        if (!kind)
            return refuse(io, QStringLiteral("unknown telephony '%1' (ofono, modemmanager or imitation)").arg(telephonyChoice));
        telephony.kind = *kind;
        if (telephony.kind == device::TelephonyKind::Ofono && telephony.ofonod.isEmpty())
            return refuse(io, QStringLiteral("ofonod is missing (run scripts/setup, or --telephony imitation)"));
        if (telephony.kind == device::TelephonyKind::ModemManager && telephony.modemManager.isEmpty())
            return refuse(io, QStringLiteral("ModemManager is missing (run scripts/setup, or --telephony imitation)"));
    } else if (telephony.ofonod.isEmpty()) {
        telephony.kind = device::TelephonyKind::Imitation;
        line(io.out, QStringLiteral("note: ofonod is not installed; ringvane-modem imitates oFono (scripts/setup installs it)"));
    }
    const QString dbusDaemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if ((options.bus.isEmpty() || telephony.kind != device::TelephonyKind::Imitation) && dbusDaemon.isEmpty())
        return refuse(io, QStringLiteral("dbus-daemon is missing (run scripts/setup)"));
    if (!options.dialer.isEmpty()) {
        if (const QString missing = device::dialerMissing(options.dialer); !missing.isEmpty())
            return refuse(io, missing);
        if (dbusDaemon.isEmpty())
            return refuse(io, QStringLiteral("dbus-daemon is missing (run scripts/setup)"));
    }

    // The device root: libraries with their load filters, settings for the demo account.
    const QDir rootDir(root);
    const QString libraries = rootDir.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries"));
    const QString logs = logFolder(root);
    const QString gvState = rootDir.filePath(QStringLiteral("var/ringvane/gv-service"));
    const QString run = rootDir.filePath(QStringLiteral("var/run/ringvane"));
    for (const QString &dir : {libraries, rootDir.filePath(QStringLiteral("var/mobile/Library/Preferences")),
                               rootDir.filePath(QStringLiteral("var/tmp"))})
        QDir().mkpath(dir);
    for (const QString &dir : {logs, gvState, run})
        makePrivate(dir);
    recordInDeviceLog(root, true);
    qCInfo(lcDevice).noquote() << "starting the device at" << root << "with telephony"
                               << device::telephonyName(telephony.kind);
    const QDir libs(libraries);
    // Each file is written anew (a link or a FIFO planted at its name is replaced, never
    // written through or opened).
    if (!copyFresh(tweak, libs.filePath(QStringLiteral("libRingvanePro.so"))) ||
        !copyFresh(plugin, libs.filePath(QStringLiteral("libUnsnag.so"))) ||
        !copyFresh(pluginFilter, libs.filePath(QStringLiteral("Unsnag.plist"))) ||
        !rv::files::writeFileAtomically(libs.filePath(QStringLiteral("RingvanePro.plist")), QByteArray(kTweakFilter)))
        return refuse(io, QStringLiteral("cannot install the libraries under %1").arg(libraries));
    const QString settings = rootDir.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"));
    if (!QFileInfo::exists(settings) && !rv::plist::writeFile(settings, demoSettings()))
        return refuse(io, QStringLiteral("cannot write the settings file %1").arg(settings));
    if (!writeDefaultBindings(root))
        return refuse(io, QStringLiteral("cannot write the action bindings under %1").arg(root));

    State state;
    state.root = root;
    state.runId = rv::newRunId();
    QString unrecorded; // why a write of the state file failed
    auto fail = [&](const QString &failure) {
        // A start that cannot record what it started stops it: nothing could stop it later.
        const QString message =
            unrecorded.isEmpty() ? failure : QStringLiteral("%1; stopped what the start had started, as nothing could stop it later")
                                                 .arg(unrecorded);
        qCWarning(lcDevice).noquote() << "start failed:" << message;
        stopAll(state);
        if (InterruptionGuard::interrupted()) {
            refuse(io, QStringLiteral("device start interrupted: stopped what it had started"));
            InterruptionGuard::dieOfIt();
        }
        return refuse(io, message);
    };

    // The bus: the user's, or a private one that lives and dies with the device.
    if (options.bus.isEmpty()) {
        QProcess daemon;
        daemon.start(dbusDaemon, {QStringLiteral("--session"), QStringLiteral("--fork"),
                                  QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
        if (!daemon.waitForFinished(10000) || daemon.exitCode() != 0)
            return refuse(io, QStringLiteral("dbus-daemon did not start: %1").arg(QString::fromLocal8Bit(daemon.readAllStandardError()).trimmed()));
        const QStringList out = QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (out.size() < 2)
            return refuse(io, QStringLiteral("dbus-daemon gave no address"));
        state.busAddress = out[0].trimmed();
        state.ownBus = true;
        state.processes.push_back(
            rv::pinned({QStringLiteral("dbus-daemon"), QStringLiteral("dbus-daemon"), out[1].trimmed().toLongLong(), {}}));
        qCInfo(lcDevice).noquote() << "started dbus-daemon pid" << state.processes.back().pid;
    } else {
        state.busAddress = options.bus;
    }
    auto record = [&]() {
        QString why;
        if (rv::writeDeviceState(state, &why))
            return true;
        unrecorded = why.isEmpty() ? QStringLiteral("cannot write the state file %1").arg(rv::deviceStatePath(root)) : why;
        return false;
    };
    auto cannotRecord = [&] { return fail(QString()); };
    if (!record())
        return cannotRecord();
    if (InterruptionGuard::interrupted())
        return fail(QString());
    QDBusConnection bus = QDBusConnection::connectToBus(state.busAddress, QLatin1String(kBusConnection));
    if (!bus.isConnected())
        return fail(QStringLiteral("cannot connect to the bus %1").arg(state.busAddress));
    for (const QString &name : busNames(telephony.kind))
        if (bus.interface()->isServiceRegistered(name).value())
            return fail(QStringLiteral("the name %1 on the bus %2 is already owned by %3: another phone on this bus? "
                                       "Stop it, or start without --bus for a private bus")
                            .arg(name, state.busAddress, ownerOf(bus, name)));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), state.busAddress);
    env.insert(QStringLiteral("RINGVANE_ROOT"), root);
    env.remove(QStringLiteral("RINGVANE_MODEM_SERVICE"));
    env.remove(QStringLiteral("RINGVANE_MODEM_BUS"));

    // A program's stdout goes to its log too, unless it is only a readiness answer that the
    // program also writes to a ready file (gv-service's URL): the log keeps its line form.
    auto spawnIn = [&](const QString &name, const QString &program, const QStringList &args,
                       const QProcessEnvironment &processEnv, bool keepStdout = true) -> const StartedProcess * {
        StartedProcess p{name, QFileInfo(program).fileName(), 0, QDir(logs).filePath(name + QStringLiteral(".log"))};
        if (!rv::log::keepPreviousLog(p.log))
            qCWarning(lcDevice).noquote() << "cannot keep the previous log" << p.log;
        QProcess process;
        process.setProgram(program);
        process.setArguments(args);
        process.setProcessEnvironment(processEnv);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(keepStdout ? p.log : QProcess::nullDevice(), QIODevice::Append);
        process.setStandardErrorFile(p.log, QIODevice::Append);
        if (!process.startDetached(&p.pid))
            return nullptr;
        // The start time is the fork's, so it can be read before the exec is done.
        p = rv::pinned(p);
        // The pid comes back before the child has exec'd: until it has, the pid still runs this
        // tool, and would read as a program that already ended.
        QDeadlineTimer execDeadline(kReadyTimeoutMs);
        while (!rv::isRunning(p) && ::kill(static_cast<pid_t>(p.pid), 0) == 0 && !execDeadline.hasExpired())
            QThread::usleep(500);
        qCInfo(lcDevice).noquote() << "started" << name << "pid" << p.pid << "log" << p.log;
        state.processes.push_back(p);
        if (!record())
            return nullptr;
        return &state.processes.back();
    };
    auto spawn = [&](const QString &name, const QString &program, const QStringList &args) {
        return spawnIn(name, program, args, env);
    };
    auto failure = [](const StartedProcess &p, const QString &what) {
        return QStringLiteral("%1 %2 (log %3):\n%4")
                   .arg(p.name, rv::isRunning(p) ? QStringLiteral("was not ready in time") : QStringLiteral("ended"),
                        p.log, lastLines(p.log, 8)) +
               (what.isEmpty() ? QString() : QStringLiteral("\n  waiting for: ") + what);
    };
    auto notReady = [&](const StartedProcess &p, const QString &what) { return fail(failure(p, what)); };

    // The web service first: its address goes into the hosts' environment.
    const QString readyFile = QDir(run).filePath(QStringLiteral("gv-service.url"));
    QFile::remove(readyFile);
    const StartedProcess *gv = spawnIn(QStringLiteral("gv-service"), gvService,
                                       {QStringLiteral("--state-dir"), gvState, QStringLiteral("--ready-file"), readyFile,
                                        QStringLiteral("--ring-modem"), QStringLiteral("--phone-number"),
                                        QLatin1String(kLineNumber)},
                                       env, false);
    if (!gv)
        return fail(QStringLiteral("cannot start %1").arg(gvService));
    const StartedProcess gvCopy = *gv;
    if (!waitFor([&] { return QFileInfo::exists(readyFile); }, [&] { return rv::isRunning(gvCopy); }, kReadyTimeoutMs))
        return notReady(gvCopy, readyFile);
    QFile url(readyFile);
    url.open(QIODevice::ReadOnly);
    state.gvBaseUrl = QString::fromUtf8(url.readAll()).trimmed();
    state.gvCaFile = QDir(gvState).filePath(QStringLiteral("ca.pem"));
    if (!record())
        return cannotRecord();
    env.insert(QStringLiteral("RINGVANE_GV_BASE_URL"), state.gvBaseUrl);
    env.insert(QStringLiteral("RINGVANE_GV_CA_FILE"), state.gvCaFile);

    // The telephony, up before the hosts: their telephony finds its modem at start.
    telephony.runDir = run;
    telephony.env = env;
    device::Launcher launcher{spawnIn,
                              [](const StartedProcess &p, const std::function<bool()> &ready) {
                                  return waitFor(ready, [&] { return rv::isRunning(p); }, kReadyTimeoutMs);
                              },
                              failure};
    QProcessEnvironment hostEnv = env;
    QString telephonyError;
    if (!device::startTelephony(telephony, launcher, state, hostEnv, &telephonyError))
        return fail(telephonyError);
    env = hostEnv;
    device::DialerStart dialerStart{options.dialer, root, run, env, {}};
    dialerStart.dialerReady = [&bus, mm = device::dialerProvider(options.dialer) == QLatin1String("mm")] {
        Automation1Proxy automation(QLatin1String(device::kHostPrefix) + QStringLiteral("MobilePhone"),
                                    QLatin1String(device::kAutomationPath), bus);
        automation.setTimeout(2000);
        QDBusPendingReply<QString> screen = automation.Screen();
        screen.waitForFinished();
        const QJsonObject dialers = QJsonDocument::fromJson(screen.value().toUtf8()).object()[QStringLiteral("dialers")].toObject();
        return mm ? dialers[QStringLiteral("modemmanager")][QStringLiteral("modemListings")].toInt() > 0
                  : dialers[QStringLiteral("ofono")][QStringLiteral("callListings")].toInt() > 0;
    };
    if (!options.dialer.isEmpty()) {
        QString dialerError;
        if (!device::startDialerBus(dialerStart, state, env, &dialerError))
            return fail(dialerError);
    }

    for (const auto &[roleName, bundle] : {std::pair{QStringLiteral("SpringBoard"), QLatin1String(kSpringBoard)},
                                           std::pair{QStringLiteral("MobilePhone"), QLatin1String(kMobilePhone)}}) {
        const QString role = roleName; // captured by a lambda below; clang 14 cannot capture a structured binding
        const StartedProcess *h = spawn(role, host, {QStringLiteral("--bundle-id"), bundle, QStringLiteral("--root"), root});
        if (!h)
            return fail(QStringLiteral("cannot start %1").arg(host));
        const StartedProcess hostCopy = *h;
        auto pinged = [&] {
            Automation1Proxy automation(QLatin1String(device::kHostPrefix) + role, QLatin1String(device::kAutomationPath), bus);
            automation.setTimeout(2000);
            QDBusPendingReply<QString> ping = automation.Ping();
            ping.waitForFinished();
            return ping.isValid();
        };
        if (!waitFor(pinged, [&] { return rv::isRunning(hostCopy); }, kReadyTimeoutMs))
            return notReady(hostCopy, QStringLiteral("Ping of ") + QLatin1String(device::kHostPrefix) + role);
        // The phone application (started next) hears call info from this very process only.
        if (role == QLatin1String("SpringBoard"))
            env.insert(QStringLiteral("RINGVANE_HOME_SCREEN_PID"), QString::number(hostCopy.pid));
    }
    // The names were free when the start began, but on a shared bus anyone may have taken one
    // since, ahead of the program meant to: each must now be held by a program started here.
    for (const QString &name : busNames(telephony.kind)) {
        const QDBusReply<uint> owner = bus.interface()->servicePid(name);
        const bool ours = owner.isValid() && std::any_of(state.processes.cbegin(), state.processes.cend(), [&](const StartedProcess &p) {
                              return p.pid == qint64(owner.value());
                          });
        // The tweak's own names are taken only while the tweak is on (thisTweak): unheld, they
        // are a phone started with the tweak off, not a failure.
        if (!ours && !(tweakName(name) && !owner.isValid()))
            return fail(owner.isValid() ? QStringLiteral("the name %1 on the bus %2 was taken by %3 while the device started: "
                                                         "another phone on this bus? Stop it, or start without --bus for a private bus")
                                              .arg(name, state.busAddress, ownerOf(bus, name))
                                        : QStringLiteral("no program of the device holds the name %1 on the bus %2").arg(name, state.busAddress));
    }
    if (!options.dialer.isEmpty()) {
        QString dialerError;
        if (!device::startDialer(dialerStart, launcher, state, &dialerError))
            return fail(dialerError);
    }
    QDBusConnection::disconnectFromBus(QLatin1String(kBusConnection));
    // Interrupted while the last program came up: stopped all the same.
    if (InterruptionGuard::interrupted())
        return fail(QString());
    // The file every later command and the stop go by lists every program, or the start fails.
    if (!record())
        return cannotRecord();

    qCInfo(lcDevice).noquote() << "device started";
    line(io.out, QStringLiteral("device started (root %1)").arg(root));
    line(io.out, QStringLiteral("  bus         %1").arg(state.busAddress));
    line(io.out, QStringLiteral("  gv-service  %1").arg(state.gvBaseUrl));
    line(io.out, QStringLiteral("  telephony   %1").arg(telephonySummary(state)));
    line(io.out, QStringLiteral("  phone line  %1; hosts SpringBoard, MobilePhone").arg(QLatin1String(kLineNumber)));
    if (!state.dialer.isEmpty())
        line(io.out, QStringLiteral("  dialer      %1 on display %2; %3 of the phone application on %4")
                         .arg(state.dialer, state.dialerDisplay,
                              device::dialerProvider(state.dialer) == QLatin1String("mm")
                                  ? QStringLiteral("org.freedesktop.ModemManager1")
                                  : QStringLiteral("org.ofono"),
                              state.dialerBus));
    // A command without --root looks at RINGVANE_ROOT, else the default root.
    const QString plainRoot =
        options.device.environmentRoot.isEmpty() ? rv::defaultDeviceRoot() : options.device.environmentRoot;
    if (plainRoot != root) {
        line(io.out, QStringLiteral("  reach it    ringvane%1 phone screen (or export RINGVANE_ROOT=%2)")
                         .arg(options.device.rootArgument(), root));
    }
    return kExitOk;
}

// The options `device start` and `device restart` share; empty, or the usage error's status.
std::optional<int> startOptions(Invocation &run, StartOptions &options);

int startCommand(Invocation &run)
{
    StartOptions options;
    if (const auto usage = startOptions(run, options))
        return *usage;
    options.ifStopped = run.isSet("if-stopped");
    return startTold(options, run.io, QStringLiteral("The phone did not start"));
}

int stopCommand(Invocation &run);

// Stop, then start: the same telephony and bus as the run it ends, unless told otherwise. Each
// half holds the device's lock as `device stop` and `device start` do.
int restartCommand(Invocation &run)
{
    StartOptions options;
    if (const auto usage = startOptions(run, options))
        return *usage;
    const rv::ResolvedDevice &device = run.device.device();
    if (device.state || device.stateFile == rv::StateFile::Unreadable) {
        if (device.state) {
            if (options.telephony.isEmpty())
                options.telephony = device.state->telephony;
            if (options.bus.isEmpty() && !device.state->ownBus)
                options.bus = device.state->busAddress;
            if (options.dialer.isEmpty())
                options.dialer = device.state->dialer;
        }
        if (const int stopped = stopCommand(run); stopped != kExitOk)
            return stopped;
    }
    return startTold(options, run.io, QStringLiteral("The phone did not restart"));
}

std::optional<int> startOptions(Invocation &run, StartOptions &options)
{
    options.device = run.device.device();
    if (run.isSet("bus")) {
        options.bus = run.value("bus");
        if (options.bus.isEmpty())
            return run.usageError(QStringLiteral("--bus needs an ADDRESS"));
        // The automation interfaces trust whoever is on the device's bus (docs/security.md).
        line(run.io.err, QStringLiteral("warning: on the bus %1 every program connected to it can drive this phone (dial any "
                                        "number, change its settings and rules); without --bus the device has a private bus of "
                                        "its own").arg(options.bus));
    }
    if (run.isSet("telephony")) {
        options.telephony = run.value("telephony");
        if (!device::telephonyKind(options.telephony))
            return run.usageError(QStringLiteral("--telephony takes ofono, modemmanager or imitation"));
    }
    if (run.isSet("dialer")) {
        options.dialer = run.value("dialer");
        if (!device::dialerNames().contains(options.dialer))
            return run.usageError(QStringLiteral("--dialer takes %1").arg(device::dialerNames().join(QStringLiteral(", "))));
    }
    if (run.isSet("answer-delay")) {
        bool ok = false;
        options.answerDelayMs = run.value("answer-delay").toInt(&ok);
        if (!ok || options.answerDelayMs < -1)
            return run.usageError(QStringLiteral("--answer-delay takes milliseconds, or -1 for never"));
    }
    return std::nullopt;
}

int stopCommand(Invocation &run)
{
    const InterruptionGuard guard;
    ::umask(077);
    const rv::ResolvedDevice &resolved = run.device.device();
    // Waits for a start under way, then stops what the state file says now.
    QString lockError;
    const std::unique_ptr<rv::files::FileLock> lock =
        QFileInfo(QFileInfo(resolved.statePath).absolutePath()).isDir() ? lockDevice(resolved.root, run.io, &lockError) : nullptr;
    if (!lock && !lockError.isEmpty())
        return refuse(run.io, lockError);
    rv::ResolvedDevice device = resolved;
    device.state = rv::readDeviceState(device.root, &device.stateFile);
    if (device.stateFile == rv::StateFile::Unreadable)
        return refuse(run.io, QStringLiteral("the state file %1 cannot be read, so it names no programs to stop; stop "
                                             "them by hand, then remove it")
                                  .arg(device.statePath));
    if (!device.state) {
        line(run.io.out, QStringLiteral("device not running (root %1)").arg(device.rootDescription()));
        return kExitOk;
    }
    if (QFileInfo(logFolder(device.root)).isDir())
        recordInDeviceLog(device.root, false);
    qCInfo(lcDevice).noquote() << "stopping the device at" << device.root;
    stopAll(*device.state);
    QFile::remove(QDir(device.root).filePath(QStringLiteral("var/run/ringvane/gv-service.url")));
    qCInfo(lcDevice).noquote() << "device stopped";
    line(run.io.out, QStringLiteral("device stopped (root %1)").arg(device.root));
    return kExitOk;
}

int statusCommand(Invocation &run)
{
    const rv::ResolvedDevice &device = run.device.device();
    QJsonArray processes;
    std::vector<QStringList> rows;
    bool all = device.state.has_value();
    if (device.state) {
        for (const StartedProcess &p : device.state->processes) {
            const bool running = rv::isRunning(p);
            all = all && running;
            processes.append(QJsonObject{{QStringLiteral("name"), p.name},
                                         {QStringLiteral("pid"), p.pid},
                                         {QStringLiteral("running"), running},
                                         {QStringLiteral("log"), p.log}});
            rows.push_back({p.name, QString::number(p.pid), running ? QStringLiteral("running") : QStringLiteral("NOT RUNNING"),
                            p.log.isEmpty() ? QStringLiteral("-") : p.log});
        }
    }
    if (run.isSet("json")) {
        QJsonObject o{{QStringLiteral("root"), device.root},
                      {QStringLiteral("stateFile"), device.statePath},
                      {QStringLiteral("running"), all},
                      {QStringLiteral("processes"), processes}};
        if (device.state) {
            o.insert(QStringLiteral("bus"), device.state->busAddress);
            o.insert(QStringLiteral("ownBus"), device.state->ownBus);
            o.insert(QStringLiteral("gvBaseUrl"), device.state->gvBaseUrl);
            if (!device.state->dialer.isEmpty())
                o.insert(QStringLiteral("dialer"), QJsonObject{{QStringLiteral("name"), device.state->dialer},
                                                               {QStringLiteral("bus"), device.state->dialerBus},
                                                               {QStringLiteral("display"), device.state->dialerDisplay}});
        }
        output::json(run.io.out, o);
        return all ? kExitOk : kExitRefused;
    }
    if (!device.state) {
        line(run.io.out, QStringLiteral("device not running (root %1; state file %2 %3)")
                             .arg(device.rootDescription(), device.statePath,
                                  device.stateFile == rv::StateFile::Missing ? QStringLiteral("missing")
                                                                              : QStringLiteral("unreadable")));
        return kExitRefused;
    }
    line(run.io.out, QStringLiteral("device at %1").arg(device.state->root));
    std::vector<std::pair<QString, QString>> facts{
        {QStringLiteral("bus"), device.state->busAddress + (device.state->ownBus ? QString() : QStringLiteral(" (not ours)"))},
        {QStringLiteral("gv-service"), device.state->gvBaseUrl}};
    if (!device.state->telephony.isEmpty())
        facts.push_back({QStringLiteral("telephony"), QStringLiteral("%1 on %2").arg(device.state->telephony, device.state->telephonyBus)});
    if (!device.state->dialer.isEmpty())
        facts.push_back({QStringLiteral("dialer"), QStringLiteral("%1 on display %2, dialer bus %3")
                                                       .arg(device.state->dialer, device.state->dialerDisplay, device.state->dialerBus)});
    output::fields(run.io.out, facts, QStringLiteral("  "));
    output::table(run.io.out, {"PROGRAM", "PID", "STATE", "LOG"}, rows);
    if (!all)
        line(run.io.out, QStringLiteral("not everything runs: '%1 device stop', then '%1 device start'").arg(run.device.tool()));
    return all ? kExitOk : kExitRefused;
}

int activatorCommand(Invocation &run)
{
    const QString name = run.args[0];
    QDBusMessage reply;
    if (!run.device.callHost(QStringLiteral("SpringBoard"), QStringLiteral("FireActivatorEvent"), {name}, reply, run.io))
        return kExitRefused;
    if (!reply.arguments().value(0).toBool())
        return refuse(run.io, QStringLiteral("no listener took '%1'").arg(name));
    run.io.out << "fired " << name << '\n';
    return kExitOk;
}

// Tone strings carry the offline PIN first: keep its place and the pauses, hide its digits.
QString maskedTones(const QString &tones)
{
    qsizetype hash = tones.indexOf(QLatin1Char('#'));
    // Without a '#' there is no telling where the PIN ends, so the whole string is masked.
    if (hash < 0)
        hash = tones.size();
    QString masked = tones;
    // "4321#,,555" becomes "****#,,555", and ",,4321#" becomes ",,****#". Commas stay because they
    // are the pauses, and the text from the '#' on is shown as it is.
    for (qsizetype i = 0; i < hash; ++i)
        if (masked.at(i) != QLatin1Char(','))
            masked[i] = QLatin1Char('*');
    return masked;
}

// What the modem did: every call of this run, oldest first.
int callsCommand(Invocation &run)
{
    QDBusMessage reply;
    if (!run.device.callModem(QStringLiteral("History"), reply, run.io))
        return kExitRefused;
    QList<QVariantMap> calls;
    reply.arguments().value(0).value<QDBusArgument>() >> calls;
    QJsonArray documents;
    std::vector<QStringList> rows;
    for (const QVariantMap &c : calls) {
        const QString tones = maskedTones(c.value(QStringLiteral("tones")).toString());
        const QStringList states = c.value(QStringLiteral("states")).toStringList();
        documents.append(QJsonObject{{QStringLiteral("direction"), c.value(QStringLiteral("direction")).toString()},
                                     {QStringLiteral("number"), c.value(QStringLiteral("number")).toString()},
                                     {QStringLiteral("states"), QJsonArray::fromStringList(states)},
                                     {QStringLiteral("tones"), tones}});
        rows.push_back({c.value(QStringLiteral("direction")).toString(), c.value(QStringLiteral("number")).toString(),
                        states.join(QLatin1String(" > ")), tones.isEmpty() ? QStringLiteral("-") : tones});
    }
    if (run.isSet("json"))
        output::json(run.io.out, documents);
    else if (rows.empty())
        line(run.io.out, QStringLiteral("no calls"));
    else
        output::table(run.io.out, {"DIRECTION", "NUMBER", "STATES", "TONES"}, rows);
    return kExitOk;
}

// What the web service was asked, from its control interface (loopback, the device's own CA).
int requestsCommand(Invocation &run)
{
    const bool reset = run.isSet("reset");
    const QString base = run.device.device().gvBaseUrl;
    if (base.isEmpty())
        return run.device.cannotReach(run.io, QStringLiteral("the web service"));
    if (!base.startsWith(QLatin1String("https://127.0.0.1:")))
        return refuse(run.io, QStringLiteral("%1 is not the device's web-service emulator (its log is only there)").arg(base));
    rv::CurlTransport::Options options;
    options.caFile = run.device.device().gvCaFile;
    rv::CurlTransport http(options);
    rv::HttpRequest request;
    request.url = base + (reset ? QStringLiteral("/_control/reset") : QStringLiteral("/_control/requests"));
    if (reset) {
        request.method = "POST";
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        request.body = "{}";
    }
    const rv::HttpResponse response = http.send(request);
    if (response.status != 200)
        return run.device.peerFailed(run.io, QStringLiteral("gv-service"),
                                     QStringLiteral("did not answer at %1 (%2)")
                                         .arg(base, response.error.isEmpty() ? QStringLiteral("status %1").arg(response.status)
                                                                             : response.error));
    if (reset) {
        line(run.io.out, QStringLiteral("request log cleared"));
        return kExitOk;
    }
    const QJsonArray requests = QJsonDocument::fromJson(response.body).object().value(QStringLiteral("requests")).toArray();
    QJsonArray documents;
    std::vector<QStringList> rows;
    for (const QJsonValue &r : requests) {
        documents.append(QJsonObject{{QStringLiteral("method"), r[QStringLiteral("method")]},
                                     {QStringLiteral("endpoint"), r[QStringLiteral("endpoint")]},
                                     {QStringLiteral("status"), r[QStringLiteral("status")]}});
        rows.push_back({r[QStringLiteral("method")].toString(), r[QStringLiteral("endpoint")].toString(),
                        QString::number(r[QStringLiteral("status")].toInt())});
    }
    if (run.isSet("json"))
        output::json(run.io.out, documents);
    else if (rows.empty())
        line(run.io.out, QStringLiteral("no requests"));
    else
        output::table(run.io.out, {"METHOD", "ENDPOINT", "STATUS"}, rows);
    return kExitOk;
}

// What a writer of a shared file does after writing it (Lanternbook after the rules, say).
int notifyCommand(Invocation &run)
{
    const QString name = run.args[0];
    if (name.trimmed().isEmpty())
        return run.usageError(QStringLiteral("no notification NAME"));
    if (!run.device.requireBus(run.io))
        return kExitRefused;
    rv::DBusDarwinCenter::shared().post(name);
    // A blocking call returns only once everything queued before it has been written.
    QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    line(run.io.out, QStringLiteral("posted ") + name);
    return kExitOk;
}

const OptionSpec kJson{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document")}};

const CommandRegistrar deviceGroup(CommandSpec{
    QStringLiteral("device"), QStringLiteral("the emulated phone's programs: start, stop, status and what they saw"),
    QStringLiteral("'device start' lays out the device root, starts a private bus (unless --bus), the web-service\n"
                   "emulator, the telephony and both hosts, and writes the state file every other command reads.")});

const OptionSpec kBusOption{{{QStringLiteral("bus")}, QStringLiteral("ADDRESS"), QStringLiteral("use this bus instead of a private one (left running at stop)")}};
const OptionSpec kTelephonyOption{{{QStringLiteral("telephony")}, QStringLiteral("KIND"),
                                   QStringLiteral("ofono (the oFono daemon over the radio), modemmanager (ModemManager over the "
                                                  "radio) or imitation (ringvane-modem imitating oFono); default: "
                                                  "RINGVANE_TELEPHONY, else oFono where it is installed")},
                                  Completion::Words,
                                  {QStringLiteral("ofono"), QStringLiteral("modemmanager"), QStringLiteral("imitation")}};
const OptionSpec kAnswerDelayOption{{{QStringLiteral("answer-delay")}, QStringLiteral("MS"),
                                     QStringLiteral("the far end answers a dialled call after MS ms, -1 never (default 1500)")}};

const OptionSpec kDialerOption{{{QStringLiteral("dialer")}, QStringLiteral("DIALER"),
                                 QStringLiteral("also start an outside dialer that places its calls through the phone application: "
                                                "gnome-calls (GNOME Calls on a dialer bus of its own, a display and a notification "
                                                "server when the session has none), or gnome-calls-mm (the same with GNOME Calls' "
                                                "ModemManager provider)")},
                                Completion::Words,
                                {QStringLiteral("gnome-calls"), QStringLiteral("gnome-calls-mm")}};

const CommandRegistrar deviceStart(CommandSpec{
    QStringLiteral("device start"), QStringLiteral("start the emulated phone"),
    QStringLiteral("Waits until every program answers; a program that does not, a name on the bus that someone\n"
                   "else holds, or an interruption (SIGINT, SIGTERM, SIGHUP) stops everything it started and\n"
                   "leaves no state file. Started from a desktop, a failure is also shown as a notification."),
    {kBusOption, kTelephonyOption, kAnswerDelayOption, kDialerOption,
     {{{QStringLiteral("if-stopped")}, QString(),
       QStringLiteral("a device running whole is no error: say so, show its home screen and exit 0; a device half running "
                      "is started whole again (the desktop launcher's way)")}}},
    {},
    startCommand});

const CommandRegistrar deviceRestart(CommandSpec{
    QStringLiteral("device restart"), QStringLiteral("stop the emulated phone, then start it again"),
    QStringLiteral("What runs of the device is stopped (a half-running one too), then it starts as 'device start'\n"
                   "does, with the telephony and the bus of the run it ended unless told otherwise."),
    {kBusOption, kTelephonyOption, kAnswerDelayOption, kDialerOption},
    {},
    restartCommand});

const CommandRegistrar deviceStop(CommandSpec{QStringLiteral("device stop"), QStringLiteral("stop everything the start started"),
                                              QString(), {}, {}, stopCommand});

const CommandRegistrar deviceStatus(CommandSpec{QStringLiteral("device status"),
                                                QStringLiteral("what runs (exit 1 when any recorded program is gone)"), QString(),
                                                {kJson}, {}, statusCommand});

const CommandRegistrar deviceCalls(CommandSpec{QStringLiteral("device calls"),
                                               QStringLiteral("what the phone line carried this run (tones with the PIN hidden)"),
                                               QString(), {kJson}, {}, callsCommand});

const CommandRegistrar deviceRequests(CommandSpec{
    QStringLiteral("device requests"), QStringLiteral("what the web service was asked"), QString(),
    {{{{QStringLiteral("reset")}, QString(), QStringLiteral("clear the service's request log instead")}}, kJson},
    {},
    requestsCommand});

const CommandRegistrar deviceNotify(CommandSpec{QStringLiteral("device notify"),
                                                QStringLiteral("post a Darwin notification on the phone's bus"), QString(), {},
                                                {{QStringLiteral("NAME")}}, notifyCommand});

const CommandRegistrar deviceActivator(CommandSpec{QStringLiteral("device activator"),
                                                   QStringLiteral("the home-screen host's action framework")});

const CommandRegistrar deviceActivatorFire(CommandSpec{
    QStringLiteral("device activator fire"),
    QStringLiteral("trigger an action-framework event (or listener) in the home-screen host"), QString(), {},
    {{QStringLiteral("NAME"), false, false, Completion::Words, {QStringLiteral("com.fernhollow.Unsnag")}}},
    activatorCommand});

} // namespace

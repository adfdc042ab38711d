// `ringvane device`: the emulated phone's processes. `start` lays out a device root, starts a
// private session bus, the web-service emulator, the telephony (Telephony.h) and both hosts, and
// waits until each answers; `stop` ends what `start` started; `status` tells what runs. The hosts' automation
// interface carries the rest (activator events here, the phone's screens in `ringvane phone`).
#include "Command.h"
#include "DeviceState.h"
#include "Telephony.h"
#include "automation1proxy.h"
#include "modemsimulation1proxy.h"

#include "OfonoDaemon.h"
#include "Simulation.h"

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

#include <signal.h>

#include <functional>
#include <map>

// What `device start` and `stop` did, in the device's var/log/ringvane/device.log.
Q_LOGGING_CATEGORY(lcDevice, "ringvane.device", QtInfoMsg)

namespace {

using device::StartedProcess;
using device::State;

constexpr int kReadyTimeoutMs = 30000; // a loaded two-core machine starts a Qt host slowly
constexpr int kStopGraceMs = 5000;
constexpr auto kBusConnection = "ringvane-device";
constexpr auto kSpringBoard = "com.apple.springboard";
constexpr auto kMobilePhone = "com.apple.mobilephone";
// The emulated phone's own line: callbacks forwarded to it ring the phone, any other number
// rings elsewhere.
constexpr auto kLineNumber = "(415) 555-0142";

// The account the emulated web service offers out of the box, and the settings a user of this
// phone would have entered for it. Written only when the device has no settings yet.
QVariantMap demoSettings()
{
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

void line(QTextStream &stream, const QString &text)
{
    stream << text << '\n';
    stream.flush();
}

int refuse(CommandIo &io, const QString &message)
{
    line(io.err, QStringLiteral("ringvane: ") + message);
    return kExitRefused;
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

QString lastLines(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("    (no log)");
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines = lines.mid(std::max<qsizetype>(0, lines.size() - count));
    for (QString &l : lines)
        l.prepend(QLatin1String("    "));
    return lines.isEmpty() ? QStringLiteral("    (empty log)") : lines.join(QLatin1Char('\n'));
}

bool waitFor(const std::function<bool()> &ready, const std::function<bool()> &alive, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (ready())
            return true;
        if (!alive())
            return ready();
        QThread::msleep(50);
    }
    return ready();
}

// SIGTERM, a grace period, then SIGKILL; only for a pid that still runs our program.
void stopProcess(const StartedProcess &p)
{
    if (!device::isRunning(p))
        return;
    qCInfo(lcDevice).noquote() << "stopping" << p.name << "pid" << p.pid;
    ::kill(static_cast<pid_t>(p.pid), SIGTERM);
    if (waitFor([&] { return !device::isRunning(p); }, [] { return true; }, kStopGraceMs))
        return;
    qCWarning(lcDevice).noquote() << p.name << "did not end within" << kStopGraceMs << "ms of SIGTERM; SIGKILL";
    ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    waitFor([&] { return !device::isRunning(p); }, [] { return true; }, kStopGraceMs);
}

void stopAll(const State &state)
{
    // Newest first: the hosts before the telephony and the service, the bus last of all.
    for (auto it = state.processes.rbegin(); it != state.processes.rend(); ++it)
        stopProcess(*it);
    device::cleanUpTelephony(state);
    QFile::remove(device::statePath(state.root));
}

bool anyRunning(const State &state)
{
    for (const StartedProcess &p : state.processes)
        if (device::isRunning(p))
            return true;
    return false;
}

bool copyFresh(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

struct StartOptions {
    QString root;
    QString bus;
    QString telephony; // empty: RINGVANE_TELEPHONY, else oFono where it is installed
    int answerDelayMs = 1500;
};

int startDevice(const StartOptions &options, CommandIo &io)
{
    const QString root = QFileInfo(options.root).absoluteFilePath();
    if (!QDir().mkpath(root))
        return refuse(io, QStringLiteral("cannot make the device root %1").arg(root));
    if (const auto previous = device::readState(root)) {
        if (anyRunning(*previous))
            return refuse(io, QStringLiteral("the device at %1 is already running ('ringvane device stop' first)").arg(root));
        QFile::remove(device::statePath(root)); // left by a device that ended without us
    }

    // The programs and libraries are the ones built beside this tool.
    const QDir bin(QCoreApplication::applicationDirPath());
    const QDir lib(bin.filePath(QStringLiteral("../lib")));
    const QString host = bin.filePath(QStringLiteral("ringvane-host"));
    const QString modem = bin.filePath(QStringLiteral("ringvane-modem"));
    const QString gvService = bin.filePath(QStringLiteral("gv-service"));
    const QString tweak = lib.filePath(QStringLiteral("libRingvanePro.so"));
    const QString plugin = lib.filePath(QStringLiteral("libUnsnag.so"));
    const QString pluginFilter = lib.filePath(QStringLiteral("Unsnag.plist"));
    for (const QString &needed : {host, modem, gvService, tweak, plugin, pluginFilter})
        if (!QFileInfo(needed).isFile())
            return refuse(io, QStringLiteral("%1 is missing (build the project first)").arg(QDir::cleanPath(needed)));
    device::TelephonyStart telephony;
    telephony.modemProgram = modem;
    telephony.answerDelayMs = options.answerDelayMs;
    telephony.ofonod = rv::ofono::findOfonod();
    const QString telephonyChoice = options.telephony.isEmpty() ? qEnvironmentVariable("RINGVANE_TELEPHONY") : options.telephony;
    if (!telephonyChoice.isEmpty()) {
        const auto kind = device::telephonyKind(telephonyChoice);
        if (!kind)
            return refuse(io, QStringLiteral("unknown telephony '%1' (ofono or imitation)").arg(telephonyChoice));
        telephony.kind = *kind;
        if (telephony.kind == device::TelephonyKind::Ofono && telephony.ofonod.isEmpty())
            return refuse(io, QStringLiteral("ofonod is missing (run scripts/setup, or --telephony imitation)"));
    } else if (telephony.ofonod.isEmpty()) {
        telephony.kind = device::TelephonyKind::Imitation;
        line(io.out, QStringLiteral("note: ofonod is not installed; ringvane-modem imitates oFono (scripts/setup installs it)"));
    }
    const QString dbusDaemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if ((options.bus.isEmpty() || telephony.kind == device::TelephonyKind::Ofono) && dbusDaemon.isEmpty())
        return refuse(io, QStringLiteral("dbus-daemon is missing (run scripts/setup)"));

    // The device root: libraries with their load filters, settings for the demo account.
    const QDir rootDir(root);
    const QString libraries = rootDir.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries"));
    const QString logs = logFolder(root);
    const QString gvState = rootDir.filePath(QStringLiteral("var/ringvane/gv-service"));
    const QString run = rootDir.filePath(QStringLiteral("var/run/ringvane"));
    for (const QString &dir : {libraries, logs, gvState, run, rootDir.filePath(QStringLiteral("var/mobile/Library/Preferences")),
                               rootDir.filePath(QStringLiteral("var/tmp"))})
        QDir().mkpath(dir);
    recordInDeviceLog(root, true);
    qCInfo(lcDevice).noquote() << "starting the device at" << root << "with telephony"
                               << (telephony.kind == device::TelephonyKind::Ofono ? "ofono" : "imitation");
    const QDir libs(libraries);
    QFile filter(libs.filePath(QStringLiteral("RingvanePro.plist")));
    if (!copyFresh(tweak, libs.filePath(QStringLiteral("libRingvanePro.so"))) ||
        !copyFresh(plugin, libs.filePath(QStringLiteral("libUnsnag.so"))) ||
        !copyFresh(pluginFilter, libs.filePath(QStringLiteral("Unsnag.plist"))) ||
        !filter.open(QIODevice::WriteOnly | QIODevice::Truncate) || filter.write(kTweakFilter) < 0)
        return refuse(io, QStringLiteral("cannot install the libraries under %1").arg(libraries));
    filter.close();
    const QString settings = rootDir.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"));
    if (!QFileInfo::exists(settings) && !rv::plist::writeFile(settings, demoSettings()))
        return refuse(io, QStringLiteral("cannot write the settings file %1").arg(settings));

    State state;
    state.root = root;
    auto fail = [&](const QString &message) {
        qCWarning(lcDevice).noquote() << "start failed:" << message;
        stopAll(state);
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
        state.processes.push_back({QStringLiteral("dbus-daemon"), QStringLiteral("dbus-daemon"), out[1].trimmed().toLongLong(), {}});
    } else {
        state.busAddress = options.bus;
    }
    writeState(state);
    QDBusConnection bus = QDBusConnection::connectToBus(state.busAddress, QLatin1String(kBusConnection));
    if (!bus.isConnected())
        return fail(QStringLiteral("cannot connect to the bus %1").arg(state.busAddress));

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
        qCInfo(lcDevice).noquote() << "started" << name << "pid" << p.pid << "log" << p.log;
        state.processes.push_back(p);
        writeState(state);
        return &state.processes.back();
    };
    auto spawn = [&](const QString &name, const QString &program, const QStringList &args) {
        return spawnIn(name, program, args, env);
    };
    auto failure = [](const StartedProcess &p, const QString &what) {
        return QStringLiteral("%1 %2 (log %3):\n%4")
                   .arg(p.name, device::isRunning(p) ? QStringLiteral("was not ready in time") : QStringLiteral("ended"),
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
    if (!waitFor([&] { return QFileInfo::exists(readyFile); }, [&] { return device::isRunning(gvCopy); }, kReadyTimeoutMs))
        return notReady(gvCopy, readyFile);
    QFile url(readyFile);
    url.open(QIODevice::ReadOnly);
    state.gvBaseUrl = QString::fromUtf8(url.readAll()).trimmed();
    state.gvCaFile = QDir(gvState).filePath(QStringLiteral("ca.pem"));
    writeState(state);
    env.insert(QStringLiteral("RINGVANE_GV_BASE_URL"), state.gvBaseUrl);
    env.insert(QStringLiteral("RINGVANE_GV_CA_FILE"), state.gvCaFile);

    // The telephony, up before the hosts: their telephony finds its modem at start.
    telephony.runDir = run;
    telephony.env = env;
    device::Launcher launcher{spawnIn,
                              [](const StartedProcess &p, const std::function<bool()> &ready) {
                                  return waitFor(ready, [&] { return device::isRunning(p); }, kReadyTimeoutMs);
                              },
                              failure};
    QProcessEnvironment hostEnv = env;
    QString telephonyError;
    if (!device::startTelephony(telephony, launcher, state, hostEnv, &telephonyError))
        return fail(telephonyError);
    env = hostEnv;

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
        if (!waitFor(pinged, [&] { return device::isRunning(hostCopy); }, kReadyTimeoutMs))
            return notReady(hostCopy, QStringLiteral("Ping of ") + QLatin1String(device::kHostPrefix) + role);
        // The phone application (started next) hears call info from this very process only.
        if (role == QLatin1String("SpringBoard"))
            env.insert(QStringLiteral("RINGVANE_HOME_SCREEN_PID"), QString::number(hostCopy.pid));
    }
    QDBusConnection::disconnectFromBus(QLatin1String(kBusConnection));

    qCInfo(lcDevice).noquote() << "device started";
    line(io.out, QStringLiteral("device started (root %1)").arg(root));
    line(io.out, QStringLiteral("  bus         %1").arg(state.busAddress));
    line(io.out, QStringLiteral("  gv-service  %1").arg(state.gvBaseUrl));
    line(io.out, QStringLiteral("  telephony   %1").arg(state.telephony == QLatin1String("ofono")
                                                           ? QStringLiteral("oFono (ofonod) over the radio, on %1").arg(state.telephonyBus)
                                                           : QStringLiteral("ringvane-modem imitating oFono on the session bus")));
    line(io.out, QStringLiteral("  phone line  %1; hosts SpringBoard, MobilePhone").arg(QLatin1String(kLineNumber)));
    if (!qEnvironmentVariableIsEmpty("RINGVANE_ROOT") && QFileInfo(qEnvironmentVariable("RINGVANE_ROOT")).absoluteFilePath() != root)
        line(io.out, QStringLiteral("  note: RINGVANE_ROOT names another root; unset it or use RINGVANE_ROOT=%1").arg(root));
    return kExitOk;
}

QString rootOption(const QStringList &args, int &i)
{
    return i + 1 < args.size() ? args[++i] : QString();
}

// The root a command means: --root, else RINGVANE_ROOT, else the per-user default.
QString chosenRoot(const QString &given)
{
    if (!given.isEmpty())
        return QFileInfo(given).absoluteFilePath();
    const QString env = qEnvironmentVariable("RINGVANE_ROOT");
    return env.isEmpty() ? device::defaultRoot() : QFileInfo(env).absoluteFilePath();
}

constexpr auto kStartUsage =
    "usage: ringvane device start [--root DIR] [--bus ADDRESS] [--answer-delay MS] [--telephony ofono|imitation]";

int startCommand(const QStringList &args, CommandIo &io)
{
    StartOptions options;
    QString root;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--root")) {
            root = rootOption(args, i);
            if (root.isEmpty())
                return usageError(io, QLatin1String(kStartUsage));
        } else if (a == QLatin1String("--bus")) {
            options.bus = rootOption(args, i);
            if (options.bus.isEmpty())
                return usageError(io, QLatin1String(kStartUsage));
        } else if (a == QLatin1String("--telephony")) {
            options.telephony = rootOption(args, i);
            if (!device::telephonyKind(options.telephony))
                return usageError(io, QLatin1String(kStartUsage));
        } else if (a == QLatin1String("--answer-delay")) {
            bool ok = false;
            options.answerDelayMs = rootOption(args, i).toInt(&ok);
            if (!ok || options.answerDelayMs < -1)
                return usageError(io, QLatin1String(kStartUsage));
        } else {
            return usageError(io, QLatin1String(kStartUsage));
        }
    }
    options.root = chosenRoot(root);
    return startDevice(options, io);
}

int rootOnly(const QStringList &args, CommandIo &io, const char *usage, QString &root)
{
    QString given;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--root") && i + 1 < args.size())
            given = args[++i];
        else
            return usageError(io, QLatin1String(usage));
    }
    root = chosenRoot(given);
    return kExitOk;
}

int stopCommand(const QStringList &args, CommandIo &io)
{
    QString root;
    if (int status = rootOnly(args, io, "usage: ringvane device stop [--root DIR]", root))
        return status;
    const auto state = device::readState(root);
    if (!state) {
        line(io.out, QStringLiteral("device not running (root %1)").arg(root));
        return kExitOk;
    }
    if (QFileInfo(logFolder(root)).isDir())
        recordInDeviceLog(root, false);
    qCInfo(lcDevice).noquote() << "stopping the device at" << root;
    stopAll(*state);
    QFile::remove(QDir(root).filePath(QStringLiteral("var/run/ringvane/gv-service.url")));
    qCInfo(lcDevice).noquote() << "device stopped";
    line(io.out, QStringLiteral("device stopped (root %1)").arg(root));
    return kExitOk;
}

int statusCommand(const QStringList &args, CommandIo &io)
{
    QString root;
    if (int status = rootOnly(args, io, "usage: ringvane device status [--root DIR]", root))
        return status;
    const auto state = device::readState(root);
    if (!state) {
        line(io.out, QStringLiteral("device not running (root %1)").arg(root));
        return kExitRefused;
    }
    bool all = true;
    line(io.out, QStringLiteral("device at %1").arg(state->root));
    line(io.out, QStringLiteral("  bus         %1%2").arg(state->busAddress, state->ownBus ? QString() : QStringLiteral(" (not ours)")));
    line(io.out, QStringLiteral("  gv-service  %1").arg(state->gvBaseUrl));
    if (!state->telephony.isEmpty())
        line(io.out, QStringLiteral("  telephony   %1 on %2").arg(state->telephony, state->telephonyBus));
    for (const StartedProcess &p : state->processes) {
        const bool running = device::isRunning(p);
        all = all && running;
        line(io.out, QStringLiteral("  %1 pid %2  %3").arg(p.name.leftJustified(14), QString::number(p.pid).leftJustified(8),
                                                         running ? QStringLiteral("running") : QStringLiteral("NOT RUNNING")));
    }
    return all ? kExitOk : kExitRefused;
}

int activatorCommand(const QStringList &args, CommandIo &io)
{
    if (args.size() != 2 || args[0] != QLatin1String("fire"))
        return usageError(io, QStringLiteral("usage: ringvane device activator fire NAME"));
    QDBusMessage reply;
    if (!device::callHost(QStringLiteral("SpringBoard"), QStringLiteral("FireActivatorEvent"), {args[1]}, reply, io))
        return kExitRefused;
    if (!reply.arguments().value(0).toBool()) {
        io.err << "ringvane: no listener took '" << args[1] << "'\n";
        io.err.flush();
        return kExitRefused;
    }
    io.out << "fired " << args[1] << '\n';
    return kExitOk;
}

// Tone strings carry the offline PIN first: keep its place and the pauses, hide its digits.
QString maskedTones(const QString &tones)
{
    qsizetype hash = tones.indexOf(QLatin1Char('#'));
    if (hash < 0)
        hash = tones.size();
    QString masked = tones;
    for (qsizetype i = 0; i < hash; ++i)
        if (masked.at(i) != QLatin1Char(','))
            masked[i] = QLatin1Char('*');
    return masked;
}

// What the modem did: every call of this run, oldest first.
int callsCommand(const QStringList &args, CommandIo &io)
{
    if (!args.isEmpty())
        return usageError(io, QStringLiteral("usage: ringvane device calls"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return refuse(io, QStringLiteral("no session bus (is the phone running? try 'ringvane device start')"));
    qDBusRegisterMetaType<QList<QVariantMap>>();
    ModemSimulation1Proxy farEnd(QLatin1String(rv::modem::kControlService), QLatin1String(rv::modem::kControlPath), bus);
    farEnd.setTimeout(10000);
    QDBusPendingReply<QList<QVariantMap>> reply = farEnd.History();
    reply.waitForFinished();
    if (!reply.isValid())
        return refuse(io, QStringLiteral("the modem did not answer: ") + reply.error().message());
    const QList<QVariantMap> calls = reply.value();
    if (calls.isEmpty())
        line(io.out, QStringLiteral("(no calls)"));
    for (const QVariantMap &c : calls) {
        const QString tones = c.value(QStringLiteral("tones")).toString();
        line(io.out, QStringLiteral("%1 %2 %3%4")
                         .arg(c.value(QStringLiteral("direction")).toString().leftJustified(8),
                              c.value(QStringLiteral("number")).toString().leftJustified(16),
                              c.value(QStringLiteral("states")).toStringList().join(QLatin1String(" > ")),
                              tones.isEmpty() ? QString() : QStringLiteral("  tones ") + maskedTones(tones)));
    }
    return kExitOk;
}

// What the web service was asked, from its control interface (loopback, the device's own CA).
int requestsCommand(const QStringList &args, CommandIo &io)
{
    const bool reset = args == QStringList{QStringLiteral("--reset")};
    if (!args.isEmpty() && !reset)
        return usageError(io, QStringLiteral("usage: ringvane device requests [--reset]"));
    const QString base = qEnvironmentVariable("RINGVANE_GV_BASE_URL");
    if (!base.startsWith(QLatin1String("https://127.0.0.1:")))
        return refuse(io, QStringLiteral("no running device's web service (try 'ringvane device start')"));
    rv::CurlTransport::Options options;
    options.caFile = qEnvironmentVariable("RINGVANE_GV_CA_FILE");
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
        return refuse(io, QStringLiteral("the web service did not answer: ") + response.error);
    if (reset) {
        line(io.out, QStringLiteral("request log cleared"));
        return kExitOk;
    }
    const QJsonArray requests = QJsonDocument::fromJson(response.body).object().value(QStringLiteral("requests")).toArray();
    line(io.out, QStringLiteral("%1 request(s)").arg(requests.size()));
    for (const QJsonValue &r : requests)
        line(io.out, QStringLiteral("  %1 %2 -> %3")
                         .arg(r[QStringLiteral("method")].toString(), r[QStringLiteral("endpoint")].toString())
                         .arg(r[QStringLiteral("status")].toInt()));
    return kExitOk;
}

// What a writer of a shared file does after writing it (Lanternbook after the rules, say).
int notifyCommand(const QStringList &args, CommandIo &io)
{
    if (args.size() != 1 || args[0].trimmed().isEmpty())
        return usageError(io, QStringLiteral("usage: ringvane device notify NAME"));
    if (!QDBusConnection::sessionBus().isConnected())
        return refuse(io, QStringLiteral("no session bus (is the phone running? try 'ringvane device start')"));
    rv::DBusDarwinCenter::shared().post(args[0]);
    // A blocking call returns only once everything queued before it has been written.
    QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    line(io.out, QStringLiteral("posted ") + args[0]);
    return kExitOk;
}

const std::map<QString, std::function<int(const QStringList &, CommandIo &)>> &subcommands()
{
    static const std::map<QString, std::function<int(const QStringList &, CommandIo &)>> table{
        {QStringLiteral("start"), startCommand},
        {QStringLiteral("stop"), stopCommand},
        {QStringLiteral("status"), statusCommand},
        {QStringLiteral("activator"), activatorCommand},
        {QStringLiteral("notify"), notifyCommand},
        {QStringLiteral("calls"), callsCommand},
        {QStringLiteral("requests"), requestsCommand},
    };
    return table;
}

constexpr auto kDeviceUsage =
    "  device start [--root DIR] [--bus ADDRESS] [--answer-delay MS] [--telephony ofono|imitation]\n"
    "                          start the emulated phone (private bus unless --bus; root default\n"
    "                          $XDG_DATA_HOME/ringvane/device; telephony: the oFono daemon where\n"
    "                          installed, else ringvane-modem imitating it)\n"
    "  device stop [--root DIR]\n"
    "                          stop everything the start started\n"
    "  device status [--root DIR]\n"
    "                          what runs (exit 1 when not everything does)\n"
    "  device activator fire NAME\n"
    "                          trigger an action-framework event (or listener) in the home-screen host\n"
    "  device notify NAME      post a Darwin notification on the phone's bus\n"
    "  device calls            what the phone line carried this run (tones with the PIN hidden)\n"
    "  device requests [--reset]\n"
    "                          what the web service was asked (or clear its log)";

int deviceCommand(const QStringList &args, CommandIo &io)
{
    const auto &table = subcommands();
    if (auto it = table.find(args.value(0)); it != table.end())
        return it->second(args.mid(1), io);
    return usageError(io, QStringLiteral("usage:\n") + QLatin1String(kDeviceUsage));
}

const CommandRegistrar deviceRegistrar(Command{"device", kDeviceUsage, deviceCommand});

} // namespace

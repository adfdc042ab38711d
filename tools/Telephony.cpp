/*
 * Brings up one of three telephony set-ups for an emulated device and later removes the files they
 * leave. startTelephony() records the chosen kind in the state, then runs one start function. The
 * oFono and ModemManager starts share an order: private bus, radio, daemon on that bus, then the
 * modem, with waits in between because a later step connects to what an earlier one opened. The
 * state is written out along the way, so a start that fails halfway still leaves a list to stop.
 * hostEnv is filled only at the end of a successful start.
 */
#include "Telephony.h"

#include "ModemManagerDaemon.h"
#include "OfonoDaemon.h"
#include "Simulation.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace device {

namespace {

// These names are relative to the device's run folder. cleanUpTelephony() deletes by the same
// constants, so a new file written by a start has to be added there as well.
constexpr auto kSystemBusConfig = "system-bus.conf";
constexpr auto kPhonesimConfig = "phonesim.conf";
constexpr auto kRadioReady = "radio.port";
constexpr auto kRadioSocketDir = "radio"; // the radio's Unix socket for ModemManager, in a folder of the user's alone
constexpr auto kRadioSocket = "radio/at";

// QSaveFile writes to a temporary file and renames it on commit(), so a short write or a full disk
// gives false and leaves any earlier file at the path as it was.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// The connection is tested first because interface() is null on a bus that was not reached. A
// failed query yields false, so a wait built on this simply asks again.
bool owned(QDBusConnection &bus, const QString &name)
{
    return bus.isConnected() && bus.interface()->isServiceRegistered(name).value();
}

// A bus connection of this start's own, closed when it goes out of scope.
class Connection {
public:
    Connection(const QString &address, const QString &name)
        : name_(name), bus_(QDBusConnection::connectToBus(address, name))
    {
    }
    // Qt keeps connections by name for the whole process. Giving the name back lets a later start
    // in the same process connect to its new address; otherwise connectToBus() would hand out the
    // old connection. For the same reason two live objects must not share a name.
    ~Connection() { QDBusConnection::disconnectFromBus(name_); }
    QDBusConnection &bus() { return bus_; }

private:
    QString name_;
    QDBusConnection bus_;
};

// Needs no bus of its own: the modem program itself takes the oFono name on the device's session
// bus, so telephonyBus becomes that same address.
bool startImitation(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                    QString *error)
{
    const StartedProcess *modem = launcher.spawn(
        QStringLiteral("ringvane-modem"), how.modemProgram,
        {QStringLiteral("--imitation"), QStringLiteral("--delay-answer"), QString::number(how.answerDelayMs)}, how.env);
    if (!modem) {
        *error = QStringLiteral("cannot start %1").arg(how.modemProgram);
        return false;
    }
    // Copied by value so that the wait and the failure message do not depend on how long the
    // launcher's pointer stays valid.
    const StartedProcess copy = *modem;
    Connection session(state.busAddress, QStringLiteral("ringvane-device-imitation"));
    // Both names are required. With only the oFono name present the hosts could start before the
    // control service can be reached.
    if (!launcher.await(copy, [&] {
            return owned(session.bus(), QLatin1String(rv::ofono::kService))
                   && owned(session.bus(), QLatin1String(rv::modem::kControlService));
        })) {
        *error = launcher.failure(copy, QStringLiteral("org.ofono on the bus"));
        return false;
    }
    state.telephonyBus = state.busAddress;
    rv::writeDeviceState(state);
    hostEnv.insert(QStringLiteral("RINGVANE_MODEM_BUS"), QStringLiteral("session"));
    return true;
}

// The device's private system bus with the given configuration; its address and pid go into the
// state as "system-bus".
bool startSystemBus(const QString &configPath, const QByteArray &config, const QString &forWhom, State &state,
                    QString *error)
{
    if (!writeFile(configPath, config)) {
        *error = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    // With --fork the launched process exits once the real daemon runs in the background, so
    // waiting for the exit (10 seconds at most) is also the wait for the bus to be up.
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + configPath, QStringLiteral("--fork"),
                                                 QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
    // Two lines are expected, the address and then the pid: "unix:path=/tmp/b" and "4242" give
    // out[0] and out[1]. A timeout or a non-zero exit becomes an empty list and so takes the same
    // error path as missing output.
    const QStringList out = daemon.waitForFinished(10000) && daemon.exitCode() == 0
                                ? QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)
                                : QStringList();
    if (out.size() < 2) {
        *error = QStringLiteral("the system bus for %1 did not start: %2")
                     .arg(forWhom, QString::fromLocal8Bit(daemon.readAllStandardError()).trimmed());
        return false;
    }
    state.telephonyBus = out[0].trimmed();
    // The forked daemon is not the process QProcess started, and the launcher knows nothing of it.
    // This entry with the printed pid is what lets the caller stop it, so it is written out before
    // any later step can fail.
    state.processes.push_back(
        rv::pinned({QStringLiteral("system-bus"), QStringLiteral("dbus-daemon"), out[1].trimmed().toLongLong(), {}}));
    rv::writeDeviceState(state);
    return true;
}

bool startOfono(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                QString *error)
{
    const QDir run(how.runDir);
    // The IMSI is derived from the device's root and saved before anything runs, so that
    // cleanUpTelephony() can find the SIM's stored state even after a start that failed.
    state.imsi = rv::ofono::imsiFor(state.root);
    rv::ofono::removeSimState(state.imsi); // left by a device that ended without us
    rv::writeDeviceState(state);

    // ofonod's own system bus: on a phone oFono is on the system bus; this one is the device's.
    if (!startSystemBus(run.filePath(QLatin1String(kSystemBusConfig)), rv::ofono::systemBusConfig(), QStringLiteral("oFono"),
                        state, error))
        return false;

    // The radio, listening before ofonod is told to power the modem (it connects once).
    const QString ready = run.filePath(QLatin1String(kRadioReady));
    // The wait below tests only that the file exists. One left from an earlier run would end it at
    // once and hand ofonod an old port.
    QFile::remove(ready);
    const StartedProcess *radio =
        launcher.spawn(QStringLiteral("ringvane-modem"), how.modemProgram,
                       {QStringLiteral("--ready-file"), ready, QStringLiteral("--imsi"), state.imsi,
                        QStringLiteral("--delay-answer"), QString::number(how.answerDelayMs)},
                       how.env);
    if (!radio) {
        *error = QStringLiteral("cannot start %1").arg(how.modemProgram);
        return false;
    }
    const StartedProcess radioCopy = *radio;
    if (!launcher.await(radioCopy, [&] { return QFileInfo::exists(ready); })) {
        *error = launcher.failure(radioCopy, ready);
        return false;
    }
    QFile port(ready);
    port.open(QIODevice::ReadOnly);
    const QString phonesim = run.filePath(QLatin1String(kPhonesimConfig));
    // The ready file holds the radio's port as text: "40123\n" is trimmed and parsed to 40123,
    // which goes into the configuration ofonod reads. That is why the radio has to be up before
    // this file can be written.
    if (!writeFile(phonesim, rv::ofono::phonesimConfig(quint16(port.readAll().trimmed().toUInt())))) {
        *error = QStringLiteral("cannot write %1").arg(phonesim);
        return false;
    }

    // A copy, so the private bus address reaches ofonod alone; the radio was started with the
    // environment unchanged.
    QProcessEnvironment env = how.env;
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    env.insert(QStringLiteral("OFONO_PHONESIM_CONFIG"), phonesim);
    // Any non-empty value turns debugging on, "0" included.
    const bool debug = !qEnvironmentVariableIsEmpty("RINGVANE_OFONO_DEBUG");
    if (debug)
        env.insert(QStringLiteral("OFONO_AT_DEBUG"), QStringLiteral("1"));
    const StartedProcess *ofonod = launcher.spawn(QStringLiteral("ofonod"), how.ofonod, rv::ofono::ofonodArguments(debug), env);
    if (!ofonod) {
        *error = QStringLiteral("cannot start %1").arg(how.ofonod);
        return false;
    }
    const StartedProcess ofonodCopy = *ofonod;
    Connection system(state.telephonyBus, QStringLiteral("ringvane-device-system"));
    // The service name has to be on the bus before bringUp() talks to it. A daemon that dies early
    // ends the wait with the tail of its log in the error.
    if (!launcher.await(ofonodCopy, [&] { return owned(system.bus(), QLatin1String(rv::ofono::kService)); })) {
        *error = launcher.failure(ofonodCopy, QStringLiteral("org.ofono on its system bus"));
        return false;
    }
    QString why;
    if (!rv::ofono::bringUp(system.bus(), 30000, &why)) {
        *error = launcher.failure(ofonodCopy, why);
        return false;
    }
    // Set last: the hosts are pointed at this bus only once the modem on it has been brought up.
    hostEnv.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    hostEnv.insert(QStringLiteral("RINGVANE_MODEM_BUS"), QStringLiteral("system"));
    return true;
}

// ModemManager over the radio: the radio on a Unix socket in a folder of the user's alone (the
// socket is the modem's one AT port), ModemManager on the device's system bus, the modem
// enabled and registered before the hosts start.
bool startModemManager(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                       QString *error)
{
    const QDir run(how.runDir);
    // The IMSI is stored here too, but without touching oFono's SIM state, which this set-up does
    // not use.
    state.imsi = rv::ofono::imsiFor(state.root);
    rv::writeDeviceState(state);
    if (!startSystemBus(run.filePath(QLatin1String(kSystemBusConfig)), rv::mm::systemBusConfig(),
                        QStringLiteral("ModemManager"), state, error))
        return false;

    const QString socketDir = run.filePath(QLatin1String(kRadioSocketDir));
    // mkpath() also succeeds on a folder that already exists, so the owner-only mode (0700) is
    // applied on every start. The execute bit is needed to reach the socket inside. A symbolic
    // link in the folder's place is refused.
    if (!QDir().mkpath(socketDir) || !QFile::setPermissions(socketDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        || QFileInfo(socketDir).isSymLink()) {
        *error = QStringLiteral("cannot make %1 the user's own folder").arg(socketDir);
        return false;
    }
    const QString socket = run.filePath(QLatin1String(kRadioSocket));
    const QString ready = run.filePath(QLatin1String(kRadioReady));
    // As with oFono, an old ready file would end the wait too early. Here the file is only a
    // signal: its content is not read, since the socket's path is already known.
    QFile::remove(ready);
    const StartedProcess *radio =
        launcher.spawn(QStringLiteral("ringvane-modem"), how.modemProgram,
                       {QStringLiteral("--socket"), socket, QStringLiteral("--ready-file"), ready, QStringLiteral("--imsi"),
                        state.imsi, QStringLiteral("--delay-answer"), QString::number(how.answerDelayMs)},
                       how.env);
    if (!radio) {
        *error = QStringLiteral("cannot start %1").arg(how.modemProgram);
        return false;
    }
    const StartedProcess radioCopy = *radio;
    if (!launcher.await(radioCopy, [&] { return QFileInfo::exists(ready); })) {
        *error = launcher.failure(radioCopy, ready);
        return false;
    }

    // ModemManager's test mode serves its API on the bus DBUS_SESSION_BUS_ADDRESS names.
    QProcessEnvironment env = how.env;
    // Both variables name the private bus, for this process only. Left alone, the first would
    // still point at the device's session bus, and the wait below would not find the service where
    // it looks.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), state.telephonyBus);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    const bool debug = !qEnvironmentVariableIsEmpty("RINGVANE_MM_DEBUG");
    const StartedProcess *daemon =
        launcher.spawn(QStringLiteral("ModemManager"), how.modemManager, rv::mm::modemManagerArguments(debug), env);
    if (!daemon) {
        *error = QStringLiteral("cannot start %1").arg(how.modemManager);
        return false;
    }
    const StartedProcess daemonCopy = *daemon;
    Connection system(state.telephonyBus, QStringLiteral("ringvane-device-system"));
    if (!launcher.await(daemonCopy, [&] { return owned(system.bus(), QLatin1String(rv::mm::kService)); })) {
        *error = launcher.failure(daemonCopy, QStringLiteral("org.freedesktop.ModemManager1 on its system bus"));
        return false;
    }
    QString why;
    // An empty result means failure, with the reason in `why`; the returned text itself is not
    // needed. The socket path tells bringUp() which port the modem is on.
    if (rv::mm::bringUp(system.bus(), socket, 30000, &why).isEmpty()) {
        *error = launcher.failure(daemonCopy, why);
        return false;
    }
    // Without udev nobody tells ModemManager when the radio goes or comes back: the plug does.
    QProcessEnvironment plugEnv = how.env;
    plugEnv.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    // Started only after the modem is up, and not waited for: a successful spawn is enough for the
    // start to go on.
    if (!launcher.spawn(QStringLiteral("radio-plug"), how.modemProgram, {QStringLiteral("--plug"), socket}, plugEnv)) {
        *error = QStringLiteral("cannot start %1 --plug").arg(how.modemProgram);
        return false;
    }
    hostEnv.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    hostEnv.insert(QStringLiteral("RINGVANE_MODEM_BUS"), QStringLiteral("system"));
    // Both daemon set-ups report "system" as the modem bus, so the hosts need this extra variable
    // to tell ModemManager from oFono.
    hostEnv.insert(QStringLiteral("RINGVANE_MODEM_SERVICE"), QLatin1String(rv::mm::kService));
    return true;
}

} // namespace

// The match is exact and case-sensitive, so "Ofono" gives nothing. Keep it the inverse of
// telephonyName().
std::optional<TelephonyKind> telephonyKind(const QString &name)
{
    if (name == QLatin1String("ofono"))
        return TelephonyKind::Ofono;
    if (name == QLatin1String("imitation"))
        return TelephonyKind::Imitation;
    if (name == QLatin1String("modemmanager"))
        return TelephonyKind::ModemManager;
    return std::nullopt;
}

QString telephonyName(TelephonyKind kind)
{
    // There is no default case, so a compiler can warn when a new kind is not handled. The text
    // ends up in the saved state, where cleanUpTelephony() compares it with "ofono"; a changed
    // spelling has to change there too.
    switch (kind) {
    case TelephonyKind::Ofono:
        return QStringLiteral("ofono");
    case TelephonyKind::ModemManager:
        return QStringLiteral("modemmanager");
    case TelephonyKind::Imitation:
        break;
    }
    return QStringLiteral("imitation");
}

bool startTelephony(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                    QString *error)
{
    // Recorded before anything starts, so that cleaning up after a failed start knows which kind
    // it was.
    state.telephony = telephonyName(how.kind);
    rv::writeDeviceState(state);
    if (how.kind == TelephonyKind::ModemManager)
        return startModemManager(how, launcher, state, hostEnv, error);
    return how.kind == TelephonyKind::Ofono ? startOfono(how, launcher, state, hostEnv, error)
                                            : startImitation(how, launcher, state, hostEnv, error);
}

void cleanUpTelephony(const State &state)
{
    // The IMSI alone does not decide, because the ModemManager start sets it as well.
    if (!state.imsi.isEmpty() && state.telephony == QLatin1String("ofono"))
        rv::ofono::removeSimState(state.imsi);
    // Only the state is at hand here, so the run folder is rebuilt from the root; it has to be the
    // same folder the start received as runDir.
    const QDir run(QDir(state.root).filePath(QStringLiteral("var/run/ringvane")));
    // One list serves all kinds. Files a kind never wrote are absent, and the failed removal is
    // ignored.
    for (const char *file : {kSystemBusConfig, kPhonesimConfig, kRadioReady, kRadioSocket})
        QFile::remove(run.filePath(QLatin1String(file)));
    // rmdir() removes only an empty folder, so the socket in it has to go first.
    run.rmdir(QLatin1String(kRadioSocketDir));
}

} // namespace device

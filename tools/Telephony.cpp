#include "Telephony.h"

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

constexpr auto kSystemBusConfig = "system-bus.conf";
constexpr auto kPhonesimConfig = "phonesim.conf";
constexpr auto kRadioReady = "radio.port";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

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
    ~Connection() { QDBusConnection::disconnectFromBus(name_); }
    QDBusConnection &bus() { return bus_; }

private:
    QString name_;
    QDBusConnection bus_;
};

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
    const StartedProcess copy = *modem;
    Connection session(state.busAddress, QStringLiteral("ringvane-device-imitation"));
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

bool startOfono(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                QString *error)
{
    const QDir run(how.runDir);
    state.imsi = rv::ofono::imsiFor(state.root);
    rv::ofono::removeSimState(state.imsi); // left by a device that ended without us
    rv::writeDeviceState(state);

    // ofonod's own system bus: on a phone oFono is on the system bus; this one is the device's.
    const QString busConfig = run.filePath(QLatin1String(kSystemBusConfig));
    if (!writeFile(busConfig, rv::ofono::systemBusConfig())) {
        *error = QStringLiteral("cannot write %1").arg(busConfig);
        return false;
    }
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + busConfig, QStringLiteral("--fork"),
                                                 QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
    const QStringList out = daemon.waitForFinished(10000) && daemon.exitCode() == 0
                                ? QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)
                                : QStringList();
    if (out.size() < 2) {
        *error = QStringLiteral("the system bus for oFono did not start: %1")
                     .arg(QString::fromLocal8Bit(daemon.readAllStandardError()).trimmed());
        return false;
    }
    state.telephonyBus = out[0].trimmed();
    state.processes.push_back(
        rv::pinned({QStringLiteral("system-bus"), QStringLiteral("dbus-daemon"), out[1].trimmed().toLongLong(), {}}));
    rv::writeDeviceState(state);

    // The radio, listening before ofonod is told to power the modem (it connects once).
    const QString ready = run.filePath(QLatin1String(kRadioReady));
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
    if (!writeFile(phonesim, rv::ofono::phonesimConfig(quint16(port.readAll().trimmed().toUInt())))) {
        *error = QStringLiteral("cannot write %1").arg(phonesim);
        return false;
    }

    QProcessEnvironment env = how.env;
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    env.insert(QStringLiteral("OFONO_PHONESIM_CONFIG"), phonesim);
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
    if (!launcher.await(ofonodCopy, [&] { return owned(system.bus(), QLatin1String(rv::ofono::kService)); })) {
        *error = launcher.failure(ofonodCopy, QStringLiteral("org.ofono on its system bus"));
        return false;
    }
    QString why;
    if (!rv::ofono::bringUp(system.bus(), 30000, &why)) {
        *error = launcher.failure(ofonodCopy, why);
        return false;
    }
    hostEnv.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.telephonyBus);
    hostEnv.insert(QStringLiteral("RINGVANE_MODEM_BUS"), QStringLiteral("system"));
    return true;
}

} // namespace

std::optional<TelephonyKind> telephonyKind(const QString &name)
{
    if (name == QLatin1String("ofono"))
        return TelephonyKind::Ofono;
    if (name == QLatin1String("imitation"))
        return TelephonyKind::Imitation;
    return std::nullopt;
}

QString telephonyName(TelephonyKind kind)
{
    return kind == TelephonyKind::Ofono ? QStringLiteral("ofono") : QStringLiteral("imitation");
}

bool startTelephony(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                    QString *error)
{
    state.telephony = telephonyName(how.kind);
    rv::writeDeviceState(state);
    return how.kind == TelephonyKind::Ofono ? startOfono(how, launcher, state, hostEnv, error)
                                            : startImitation(how, launcher, state, hostEnv, error);
}

void cleanUpTelephony(const State &state)
{
    if (!state.imsi.isEmpty())
        rv::ofono::removeSimState(state.imsi);
    const QDir run(QDir(state.root).filePath(QStringLiteral("var/run/ringvane")));
    for (const char *file : {kSystemBusConfig, kPhonesimConfig, kRadioReady})
        QFile::remove(run.filePath(QLatin1String(file)));
}

} // namespace device

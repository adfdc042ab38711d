/*
 * Starts a private bus, the radio and ModemManager as child processes and leaves a test with a
 * modem ready for calls. start() brings them up in that order, each step waiting for the one
 * before, and any failure stops whatever already runs and hands back a reason. Tests then talk to
 * ModemManager over the private bus and play the far end through the radio's control interface on
 * the session bus. stop() ends the processes in reverse order, from the destructor too if nobody
 * called it.
 */
#pragma once
// Debian's ModemManager on a private system bus of the test's own, driving the radio
// (ringvane-modem) over its Unix socket, brought up as `ringvane device start` brings it up. The
// radio's far-end controls are on the test's session bus.
#include "ModemManagerDaemon.h"
#include "OfonoDaemon.h"
#include "Simulation.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <csignal>
#include <sys/prctl.h>

namespace mm_test {

// Runs the event loop until `done` holds; false if it never does (a hang, not a speed limit).
inline bool pump(const std::function<bool()> &done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ModemManagerRig {
public:
    // The gap between keyed tones the radio hears as a pause: ModemManager keys one tone per
    // request, and on a loaded machine two requests can lie more than a second apart.
    static constexpr int kTonePauseMs = 2500;

    // The running processes and the bus connection's name belong to this one object, so it cannot
    // be copied.
    ModemManagerRig() = default;
    ModemManagerRig(const ModemManagerRig &) = delete;
    ModemManagerRig &operator=(const ModemManagerRig &) = delete;
    ~ModemManagerRig() { stop(); }

    // Empty when ModemManager is found, otherwise a reason a test can show.
    static QString missing()
    {
        return rv::mm::findModemManager().isEmpty()
                   ? QStringLiteral("ModemManager is not installed (package modemmanager, scripts/setup)")
                   : QString();
    }

    // Bus, radio (far end answers after `answerDelayMs`, -1 never), ModemManager, modem registered.
    bool start(QString *why, int answerDelayMs = -1)
    {
        const QString busConfig = dir_.filePath(QStringLiteral("system-bus.conf"));
        if (!write(busConfig, rv::mm::systemBusConfig()))
            return fail(why, QStringLiteral("cannot write the bus configuration"));
        prepare(busDaemon_);
        // Without forking, the bus stays a direct child, so stop() can end it. It prints its
        // address on standard output, and a whole line must have arrived before it is read.
        busDaemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + busConfig, QStringLiteral("--nofork"),
                                                         QStringLiteral("--print-address=1")});
        if (!busDaemon_.waitForStarted(10000) || !pump([&] { return busDaemon_.canReadLine(); }, 10000))
            return fail(why, QStringLiteral("the private system bus did not start"));
        address_ = QString::fromLocal8Bit(busDaemon_.readLine()).trimmed();

        const QString readyFile = dir_.filePath(QStringLiteral("radio.ready"));
        socket_ = dir_.filePath(QStringLiteral("radio")); // the temporary folder is the user's alone
        prepare(radio_);
        radio_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        radio_.start(QStringLiteral(RINGVANE_BIN_DIR "/ringvane-modem"),
                     {QStringLiteral("--socket"), socket_, QStringLiteral("--ready-file"), readyFile,
                      QStringLiteral("--imsi"), rv::ofono::imsiFor(dir_.path()), QStringLiteral("--delay-answer"),
                      QString::number(answerDelayMs), QStringLiteral("--tone-pause"), QString::number(kTonePauseMs)});
        // The wait also ends when the radio exits, so a failed start is noticed at once. The file
        // is then checked again, because only its presence means the radio is up.
        if (!pump([&] { return QFile::exists(readyFile) || radio_.state() == QProcess::NotRunning; }) || !QFile::exists(readyFile))
            return fail(why, QStringLiteral("the radio did not come up"));

        prepare(daemon_);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Only the child's environment gets the private bus as its session bus. The test process
        // keeps its own, where simulation() reaches the radio.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        daemon_.setProcessEnvironment(env);
        daemon_.setStandardOutputFile(logPath());
        // Appending keeps this second redirection from emptying the log that standard output
        // shares.
        daemon_.setStandardErrorFile(logPath(), QIODevice::Append);
        daemon_.start(rv::mm::findModemManager(), rv::mm::modemManagerArguments(true));
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, connectionName_));
        if (!bus_->isConnected())
            return fail(why, QStringLiteral("cannot reach the private system bus"));
        // The name appearing on the bus means ModemManager is up; its exit ends the wait early.
        // The state is tested once more so that an exit counts as failure, with the log in the
        // reason.
        if (!pump([&] { return bus_->interface()->isServiceRegistered(QLatin1String(rv::mm::kService)).value()
                               || daemon_.state() == QProcess::NotRunning; })
            || daemon_.state() == QProcess::NotRunning)
            return fail(why, QStringLiteral("ModemManager did not come up: ") + log());
        QString error;
        modem_ = rv::mm::bringUp(*bus_, socket_, 30000, &error);
        if (modem_.isEmpty())
            return fail(why, error + QStringLiteral("\n") + log());
        return true;
    }

    void stop()
    {
        // ModemManager goes before the radio and the bus it uses. Each process gets 10 seconds to
        // end by itself before it is killed, and the last wait collects it. Processes that are not
        // running are skipped, so a second stop() does no harm, as when start() has failed and the
        // destructor follows.
        for (QProcess *p : {&daemon_, &radio_, &busDaemon_}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
            p->waitForFinished(5000);
        }
        if (bus_) {
            // Qt keeps a named connection until it is disconnected by name; dropping our handle
            // alone would leave it open.
            bus_.reset();
            QDBusConnection::disconnectFromBus(connectionName_);
        }
    }

    // Only valid between a successful start() and stop(); outside that there is no connection to
    // refer to.
    QDBusConnection &bus() { return *bus_; }
    QString modem() const { return modem_; }
    QProcess &radio() { return radio_; }
    QProcess &daemon() { return daemon_; }
    QString log() const
    {
        // The last 4000 bytes are enough to explain a failure without flooding the test output. A
        // log that cannot be opened gives an empty string.
        QFile file(logPath());
        file.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(file.readAll().right(4000));
    }

    // A call to ModemManager on its bus.
    QDBusMessage modemManager(const QString &path, const QString &interface, const QString &method,
                              const QVariantList &args = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(rv::mm::kService), path, interface, method);
        message.setArguments(args);
        // Blocks for up to 20 seconds without running the event loop; the radio has its own
        // process and keeps working meanwhile. A failure comes back as an error message, not an
        // exception, so callers check the reply's type.
        return bus_->call(message, QDBus::Block, 20000);
    }
    // The calls ModemManager keeps on the modem.
    QStringList modemCalls()
    {
        const QDBusMessage reply =
            modemManager(modem_, QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice"), QStringLiteral("ListCalls"));
        QStringList paths;
        // A reply that holds no list of paths gives no calls.
        for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0)))
            paths << path.path();
        return paths;
    }
    // The far end, on the session bus.
    static QDBusMessage simulation(const QString &method, const QVariantList &args = {})
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QLatin1String(rv::modem::kControlService), QLatin1String(rv::modem::kControlPath),
                                           QLatin1String(rv::modem::kSimulationInterface), method);
        message.setArguments(args);
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
    }
    static QList<QVariantMap> history()
    {
        return qdbus_cast<QList<QVariantMap>>(simulation(QStringLiteral("History")).arguments().value(0));
    }
    // An empty map when there has been no call yet.
    static QVariantMap newestCall() { return history().value(history().size() - 1); }
    static QDBusMessage farEnd(const char *method, const QString &call)
    {
        // The path is wrapped as a D-Bus object path; a plain string would be sent as another
        // type.
        return simulation(QLatin1String(method), {QVariant::fromValue(QDBusObjectPath(call))});
    }

private:
    static void prepare(QProcess &p)
    {
        // Runs in the child before the program starts, so it must be set before start(). The
        // kernel then kills the child if the test dies without reaching stop().
        p.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        // A short write counts as failure too.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    // Needs a valid `why`. Callers build the reason, log included, before the processes are
    // stopped here.
    bool fail(QString *why, const QString &reason)
    {
        *why = reason;
        stop();
        return false;
    }
    QString logPath() const { return dir_.filePath(QStringLiteral("ModemManager.log")); }

    // Declared first, so the folder with the socket and log is removed only after the other
    // members are gone.
    QTemporaryDir dir_;
    QProcess busDaemon_, radio_, daemon_;
    QString address_, socket_, modem_;
    std::unique_ptr<QDBusConnection> bus_;
    // The object's address keeps the names of rigs alive at the same time apart; connecting under
    // a name in use would return the existing connection.
    const QString connectionName_ = QStringLiteral("mm-rig-%1").arg(quintptr(this));
};

} // namespace mm_test

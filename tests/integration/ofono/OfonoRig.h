/*
 * Starts three child processes in the order they depend on each other, a private dbus-daemon, the
 * radio and ofonod, and stops them in reverse. What one produces feeds the next: the bus prints
 * its address, the radio leaves its port in a ready file, and both reach ofonod through its
 * environment. A failed check goes through fail(), which stores the reason and stops what already
 * runs. Tests then talk to the daemon with ofono() and play the other party with simulation(),
 * over two different buses. Waits use pump(), so signals and process output keep arriving
 * meanwhile.
 */
#pragma once
// Debian's oFono daemon on a private system bus of the test's own, driving the radio
// (ringvane-modem) over loopback, brought up as `ringvane device start` brings it up. The radio's
// far-end controls are on the test's session bus.
#include "OfonoDaemon.h"
#include "Simulation.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <csignal>
#include <sys/prctl.h>

namespace ofono_test {

// Runs the event loop until `done` holds; false if it never does (a hang, not a speed limit).
inline bool pump(const std::function<bool()> &done, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0, and events handled in the last round still count.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Handlers and D-Bus slots run inside this call, on the caller's thread. The 20 ms limits
        // how long a busy queue can delay the next look at done().
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class OfonoRig {
public:
    OfonoRig() = default;
    OfonoRig(const OfonoRig &) = delete;
    OfonoRig &operator=(const OfonoRig &) = delete;
    // Runs while the members are still alive, so the processes get an orderly end before
    // QProcess's own destructor would kill them.
    ~OfonoRig() { stop(); }

    // Why these tests cannot run here; empty when they can.
    static QString missing()
    {
        return rv::ofono::findOfonod().isEmpty() ? QStringLiteral("ofonod is not installed (package ofono, scripts/setup)")
                                                 : QString();
    }

    // Bus, radio (far end answers after `answerDelayMs`, -1 never), ofonod, modem online.
    bool start(QString *why, int answerDelayMs = -1)
    {
        // Set before anything can fail, because stop() uses it to remove the SIM state again.
        // State left under the same number is cleared first.
        imsi_ = rv::ofono::imsiFor(dir_.path());
        rv::ofono::removeSimState(imsi_);
        const QString busConfig = dir_.filePath(QStringLiteral("system-bus.conf"));
        if (!write(busConfig, rv::ofono::systemBusConfig()))
            return fail(why, QStringLiteral("cannot write the bus configuration"));
        prepare(busDaemon_);
        // --nofork keeps the daemon as the very child QProcess watches and later ends;
        // --print-address=1 writes the address to its standard output.
        busDaemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + busConfig, QStringLiteral("--nofork"),
                                                         QStringLiteral("--print-address=1")});
        if (!busDaemon_.waitForStarted(10000) || !pump([&] { return busDaemon_.canReadLine(); }, 10000))
            return fail(why, QStringLiteral("the private system bus did not start"));
        address_ = QString::fromLocal8Bit(busDaemon_.readLine()).trimmed();

        const QString readyFile = dir_.filePath(QStringLiteral("radio.port"));
        prepare(radio_);
        radio_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        radio_.start(QStringLiteral(RINGVANE_BIN_DIR "/ringvane-modem"),
                     {QStringLiteral("--ready-file"), readyFile, QStringLiteral("--imsi"), imsi_,
                      QStringLiteral("--delay-answer"), QString::number(answerDelayMs)});
        // The wait also ends when the radio exits, so a failed launch is reported at once and not
        // after 15 s. The second look at the file tells the two outcomes apart.
        if (!pump([&] { return QFile::exists(readyFile) || radio_.state() == QProcess::NotRunning; }) || !QFile::exists(readyFile))
            return fail(why, QStringLiteral("the radio did not come up"));
        QFile port(readyFile);
        port.open(QIODevice::ReadOnly);
        const QString config = dir_.filePath(QStringLiteral("phonesim.conf"));
        write(config, rv::ofono::phonesimConfig(quint16(port.readAll().trimmed().toUInt())));

        prepare(ofonod_);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // libdbus takes this variable in place of the machine's system bus, so it has to be in the
        // environment before ofonod starts.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        env.insert(QStringLiteral("OFONO_PHONESIM_CONFIG"), config);
        ofonod_.setProcessEnvironment(env);
        ofonod_.setStandardOutputFile(logPath());
        ofonod_.setStandardErrorFile(logPath(), QIODevice::Append);
        ofonod_.start(rv::ofono::findOfonod(), rv::ofono::ofonodArguments(false));
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, connectionName_));
        if (!bus_->isConnected())
            return fail(why, QStringLiteral("cannot reach the private system bus"));
        // pump() returns true for a daemon that died as well, hence the second check of its state.
        if (!pump([&] { return bus_->interface()->isServiceRegistered(QLatin1String(rv::ofono::kService)).value()
                               || ofonod_.state() == QProcess::NotRunning; })
            || ofonod_.state() == QProcess::NotRunning)
            return fail(why, QStringLiteral("ofonod did not come up: ") + log());
        QString error;
        if (!rv::ofono::bringUp(*bus_, 15000, &error))
            return fail(why, error + QStringLiteral("\n") + log());
        return true;
    }

    // Can run twice, from fail() and again from the destructor: ended processes are skipped and
    // bus_ is null by then.
    void stop()
    {
        for (QProcess *p : {&ofonod_, &radio_, &busDaemon_}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            // Ten seconds to end on its own, then a kill; the last wait collects the killed
            // process.
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
            p->waitForFinished(5000);
        }
        // QtDBus keeps its own reference under the connection's name, so dropping ours alone would
        // leave the connection open.
        if (bus_) {
            bus_.reset();
            QDBusConnection::disconnectFromBus(connectionName_);
        }
        if (!imsi_.isEmpty())
            rv::ofono::removeSimState(imsi_);
    }

    // Valid only between a successful start() and stop(); outside that bus_ is null.
    QDBusConnection &bus() { return *bus_; }
    QString address() const { return address_; }
    QString imsi() const { return imsi_; }
    QProcess &radio() { return radio_; }
    QProcess &ofonod() { return ofonod_; }
    QString log() const
    {
        QFile file(logPath());
        file.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(file.readAll().right(4000));
    }

    // A call to oFono on its bus.
    QDBusMessage ofono(const QString &path, const QString &interface, const QString &method, const QVariantList &args = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(rv::ofono::kService), path, interface, method);
        message.setArguments(args);
        // Blocks without running the event loop, so signals caused by the call are seen at the
        // next pump(). A timeout comes back as an error message, not as a ReplyMessage.
        return bus_->call(message, QDBus::Block, 20000);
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
        // Oldest call first. With no calls newestCall() asks for index -1, for which value() gives
        // an empty map and so an empty path.
        return qdbus_cast<QList<QVariantMap>>(simulation(QStringLiteral("History")).arguments().value(0));
    }
    // The radio's name for the newest call.
    static QString newestCall() { return history().value(history().size() - 1).value(QStringLiteral("path")).toString(); }

private:
    static void prepare(QProcess &p)
    {
        // The processes go when the test goes, even when a sanitizer halts it.
        p.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    bool fail(QString *why, const QString &reason)
    {
        *why = reason;
        stop();
        return false;
    }
    QString logPath() const { return dir_.filePath(QStringLiteral("ofonod.log")); }

    // Declared first and so destroyed last, after the processes that have files in it.
    QTemporaryDir dir_;
    QProcess busDaemon_, radio_, ofonod_;
    QString address_, imsi_;
    std::unique_ptr<QDBusConnection> bus_;
    // QtDBus looks connections up by name; the object's address keeps two live rigs from sharing
    // one.
    const QString connectionName_ = QStringLiteral("ofono-rig-%1").arg(quintptr(this));
};

} // namespace ofono_test

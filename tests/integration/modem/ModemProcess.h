#pragma once
// A telephony service in its own process on the test's private session bus.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>

#include <functional>

#include <sys/prctl.h>
#include <csignal>

namespace modem_test {

inline const QString kService = QStringLiteral("org.ofono");

// Runs the event loop until `done` holds; false if it never does (a hang, not a speed limit).
inline bool waitUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline bool serviceUp(const QDBusConnection &bus)
{
    return bus.interface()->isServiceRegistered(kService).value();
}

class ServiceProcess {
public:
    ~ServiceProcess() { stop(); }

    // Starts the program and waits until it owns org.ofono.
    bool start(const QString &program, const QStringList &arguments)
    {
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        // The service shares the test's output: if the test dies (a sanitizer halting it), the
        // service must go too, or CTest waits on the open output until its time limit.
        process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(program, arguments);
        const QDBusConnection bus = QDBusConnection::sessionBus();
        return process_.waitForStarted(10000) && waitUntil([&] {
                   return serviceUp(bus) || process_.state() == QProcess::NotRunning;
               }) && serviceUp(bus);
    }
    // ringvane-modem imitating oFono on the session bus.
    bool startModem(const QStringList &arguments = {QStringLiteral("--delay-answer"), QStringLiteral("-1")})
    {
        return start(QStringLiteral(RINGVANE_BIN_DIR "/ringvane-modem"), QStringList{QStringLiteral("--imitation")} + arguments);
    }

    void stop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(10000);
        }
    }
    QProcess &process() { return process_; }

private:
    QProcess process_;
};

} // namespace modem_test

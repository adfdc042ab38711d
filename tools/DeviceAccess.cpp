/*
 * Carries the tool's D-Bus calls to the phone's programs and turns a failure into a message on
 * stderr that says where the tool looked and what to do next. The host, app and modem calls take
 * the same path: check the bus, send one blocking call, and return true only for a normal reply.
 * Anything else goes to failedCall, which combines the D-Bus error with the state file's process
 * record to tell a stopped program from a silent one, a lost bus or a refusal. The resolved device
 * is the only state the methods share, and none of them changes it.
 */
#include "DeviceAccess.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>

namespace device {

namespace {

// Labels are padded to 13 characters with their colon, so the texts line up: "next:" gets 8 spaces
// and "device root:" gets 1. A longer label is not cut, but it would push its text out of the
// column.
void lines(QTextStream &err, const QString &head, const QList<std::pair<QString, QString>> &rows)
{
    err << "ringvane: " << head << '\n';
    for (const auto &[label, text] : rows)
        err << "  " << (label + QLatin1Char(':')).leftJustified(13) << text << '\n';
    err.flush();
}

} // namespace

QString DeviceAccess::peerName(const QString &process)
{
    if (process == QLatin1String("MobilePhone"))
        return QStringLiteral("the phone application host (MobilePhone)");
    if (process == QLatin1String("SpringBoard"))
        return QStringLiteral("the home-screen host (SpringBoard)");
    if (process == QLatin1String("ringvane-modem"))
        return QStringLiteral("the modem (ringvane-modem)");
    if (process == QLatin1String("ofonod"))
        return QStringLiteral("the telephony daemon (ofonod)");
    // This and "dbus-daemon" below are both bus daemons; the recorded name is what tells oFono's
    // bus from the device's own.
    if (process == QLatin1String("system-bus"))
        return QStringLiteral("oFono's bus (dbus-daemon)");
    if (process == QLatin1String("gv-service"))
        return QStringLiteral("the web-service emulator (gv-service)");
    if (process == QLatin1String("Lanternbook"))
        return QStringLiteral("the rules editor (Lanternbook)");
    if (process == QLatin1String("dbus-daemon"))
        return QStringLiteral("the device's bus (dbus-daemon)");
    // A program without a description is shown under its process name, so a new one works here
    // before it is given a text.
    return process;
}

// Empty both when no state file was read and when the file has no program of that name; callers
// cannot tell the two apart.
std::optional<rv::StartedProcess> DeviceAccess::process(const QString &name) const
{
    if (device_.state)
        for (const rv::StartedProcess &p : device_.state->processes)
            if (p.name == name)
                return p;
    return std::nullopt;
}

QString DeviceAccess::logOf(const QString &name) const
{
    if (const auto p = process(name); p && !p->log.isEmpty())
        return p->log;
    // Used when there is no record or the record has no log. For "ringvane-modem" it gives
    // var/log/ringvane/ringvane-modem.log under the root; whether that file exists is not checked.
    return QDir(device_.root).filePath(QStringLiteral("var/log/ringvane/%1.log").arg(name));
}

int DeviceAccess::cannotReach(CommandIo &io, const QString &what) const
{
    QString reason;
    QString state = device_.statePath;
    // arg() fills both places at once: "ringvane device stop; ringvane device start". A missing
    // state file replaces this advice below, since it names nothing to stop.
    QString next = QStringLiteral("%1 device stop; %1 device start").arg(tool());
    switch (device_.stateFile) {
    case rv::StateFile::Missing:
        state += QStringLiteral(" (missing)");
        // Without a state file the address can still have come from the environment. The message
        // then names that bus, because it is what failed to answer.
        if (device_.busFrom == rv::ResolvedDevice::BusFrom::Environment) {
            reason = QStringLiteral("no device is recorded there, and the session bus (%1) does not answer")
                         .arg(device_.busAddress);
        } else {
            reason = QStringLiteral("no device is running there");
        }
        next = QStringLiteral("%1 device start (or name a running device with --root DIR or RINGVANE_ROOT)").arg(tool());
        break;
    case rv::StateFile::Unreadable:
        state += QStringLiteral(" (not a device state file)");
        reason = QStringLiteral("its state file cannot be read");
        break;
    case rv::StateFile::Read:
        state += QStringLiteral(" (bus %1)").arg(device_.busAddress);
        // A state file outlives programs that ended by themselves, so the recorded processes are
        // checked before the bus is blamed.
        reason = device_.anyRunning() ? QStringLiteral("its bus does not answer")
                                      : QStringLiteral("the device is not running any more");
        break;
    }
    lines(io.err, QStringLiteral("cannot reach %1: %2").arg(what, reason),
          {{QStringLiteral("device root"), device_.rootDescription()}, {QStringLiteral("state file"), state},
           {QStringLiteral("next"), next}});
    return kExitRefused;
}

int DeviceAccess::peerFailed(CommandIo &io, const QString &name, const QString &detail) const
{
    // The detail must read on from the name, as in "the modem (ringvane-modem) did not answer in
    // time". Passing both to one arg() call keeps a percent sign in the first from being taken as
    // a place for the second.
    lines(io.err, QStringLiteral("%1 %2").arg(peerName(name), detail),
          {{QStringLiteral("device root"), device_.rootDescription()},
           {QStringLiteral("state file"), device_.statePath},
           {QStringLiteral("its log"), logOf(name)},
           {QStringLiteral("next"), QStringLiteral("%1 device start --if-stopped starts what ended (%1 device status says what runs)").arg(tool())}});
    return kExitRefused;
}

bool DeviceAccess::requireBus(CommandIo &io) const
{
    if (device_.busAddress.isEmpty() || !QDBusConnection::sessionBus().isConnected()) {
        cannotReach(io, QStringLiteral("the phone"));
        return false;
    }
    return true;
}

// Returns false on every path, so the call methods can return its result directly.
bool DeviceAccess::failedCall(const QString &name, const QDBusMessage &reply, CommandIo &io) const
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    const auto record = process(name);
    // True only when there is a record, which is what makes reading the pid from it valid in the
    // timeout message further down.
    const bool runs = record && rv::isRunning(*record);
    // NameHasNoOwner is compared by its text because QDBusError has no type for it.
    if (type == QDBusError::ServiceUnknown || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        QString detail;
        if (!record)
            detail = QStringLiteral("is not on the bus %1").arg(device_.busAddress);
        else if (runs)
            detail = QStringLiteral("runs (pid %1) but is not on the device's bus").arg(record->pid);
        else
            detail = QStringLiteral("has stopped (it ran as pid %1)").arg(record->pid);
        peerFailed(io, name, detail);
        return false;
    }
    // No answer does not prove that nothing happened: the program may have received the call and
    // still carry it out.
    if (type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut) {
        peerFailed(io, name,
                   runs ? QStringLiteral("did not answer in time (pid %1 still runs: busy or hung)").arg(record->pid)
                        : QStringLiteral("did not answer in time"));
        return false;
    }
    // Here the connection itself is gone, so the report is about the device and its bus, not the
    // program that was called.
    if (type == QDBusError::Disconnected) {
        cannotReach(io, peerName(name));
        return false;
    }
    // What remains is an error reply, so its own message is shown, without the advice about logs
    // and restarting.
    io.err << "ringvane: " << peerName(name) << " refused: " << reply.errorMessage() << '\n';
    io.err.flush();
    return false;
}

// On failure the reply holds the D-Bus error, except when the bus check fails: then it is left as
// the caller passed it.
bool DeviceAccess::callHost(const QString &role, const QString &method, const QVariantList &arguments,
                            QDBusMessage &reply, CommandIo &io, int timeoutMs) const
{
    if (!requireBus(io))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kHostPrefix) + role, QLatin1String(kAutomationPath),
                                                       QLatin1String(kAutomationInterface), method);
    call.setArguments(arguments);
    // Keeps the bus from launching a program to serve the call. A host that is not there has to
    // come back as an error, so that the failure report can say so.
    call.setAutoStartService(false);
    reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    // The role is both the end of the bus name and the name under which the start records the
    // process, so "SpringBoard" finds its pid and log.
    return failedCall(role, reply, io);
}

bool DeviceAccess::callApp(const QString &app, const QString &method, const QVariantList &arguments,
                           QDBusMessage &reply, CommandIo &io, int timeoutMs) const
{
    if (!requireBus(io))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kAppPrefix) + app, QLatin1String(kAppAutomationPath),
                                                       QLatin1String(kAppAutomationInterface), method);
    call.setArguments(arguments);
    call.setAutoStartService(false);
    reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    return failedCall(app, reply, io);
}

bool DeviceAccess::callModem(const QString &method, QDBusMessage &reply, CommandIo &io, int timeoutMs) const
{
    if (!requireBus(io))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kModemService), QLatin1String(kModemPath),
                                                       QLatin1String(kModemSimulation), method);
    call.setAutoStartService(false);
    reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    // The modem's bus name is not built from its process name, so the name for the record and the
    // log is given here.
    return failedCall(QStringLiteral("ringvane-modem"), reply, io);
}

} // namespace device

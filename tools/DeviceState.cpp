/*
 * Keeps the record of a running device as a JSON file under its root and lets other commands find
 * and call that device. writeState and readState share the path from statePath and the same key
 * names, so a key changed in one must change in the other. applyDeviceEnvironment turns the record
 * into environment variables, and callHost then reaches a host over the session bus those
 * variables select. isRunning checks a recorded process against /proc.
 */
#include "DeviceState.h"
#include "automation1proxy.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <signal.h>

namespace device {

QString defaultRoot()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset, so the root does not depend on the working
    // directory.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/ringvane/device");
}

QString statePath(const QString &root)
{
    return QDir(root).filePath(QStringLiteral("var/run/ringvane/device.json"));
}

std::optional<State> readState(const QString &root)
{
    QFile file(statePath(root));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Malformed JSON gives a null document whose object is empty, so a damaged file ends as
    // nullopt, just like a missing one.
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    if (o.isEmpty())
        return std::nullopt;
    State s;
    s.root = o.value(QStringLiteral("root")).toString();
    s.busAddress = o.value(QStringLiteral("busAddress")).toString();
    s.ownBus = o.value(QStringLiteral("ownBus")).toBool();
    s.gvBaseUrl = o.value(QStringLiteral("gvBaseUrl")).toString();
    s.gvCaFile = o.value(QStringLiteral("gvCaFile")).toString();
    s.telephony = o.value(QStringLiteral("telephony")).toString();
    s.telephonyBus = o.value(QStringLiteral("telephonyBus")).toString();
    s.imsi = o.value(QStringLiteral("imsi")).toString();
    for (const QJsonValue &v : o.value(QStringLiteral("processes")).toArray()) {
        const QJsonObject p = v.toObject();
        // Positional initialisation: the order must match StartedProcess. An absent pid becomes 0,
        // which isRunning rejects.
        s.processes.push_back({p.value(QStringLiteral("name")).toString(), p.value(QStringLiteral("program")).toString(),
                               p.value(QStringLiteral("pid")).toInteger(), p.value(QStringLiteral("log")).toString()});
    }
    return s;
}

bool writeState(const State &state)
{
    QJsonArray processes;
    for (const StartedProcess &p : state.processes)
        processes.append(QJsonObject{{QStringLiteral("name"), p.name},
                                     {QStringLiteral("program"), p.program},
                                     {QStringLiteral("pid"), p.pid},
                                     {QStringLiteral("log"), p.log}});
    const QJsonObject o{{QStringLiteral("root"), state.root},
                        {QStringLiteral("busAddress"), state.busAddress},
                        {QStringLiteral("ownBus"), state.ownBus},
                        {QStringLiteral("gvBaseUrl"), state.gvBaseUrl},
                        {QStringLiteral("gvCaFile"), state.gvCaFile},
                        {QStringLiteral("telephony"), state.telephony},
                        {QStringLiteral("telephonyBus"), state.telephonyBus},
                        {QStringLiteral("imsi"), state.imsi},
                        {QStringLiteral("processes"), processes}};
    const QString path = statePath(state.root);
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and renames it in commit(), so a reader finds the old
    // record or the new one, not half of one. commit() also returns false if the write before it
    // failed.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(o).toJson());
    return file.commit();
}

bool isRunning(const StartedProcess &process)
{
    // Signal 0 only probes. Pids of 0 or below would address process groups, and 1 is init, so
    // neither reaches kill(). A process this user may not signal counts as not running.
    if (process.pid <= 1 || ::kill(static_cast<pid_t>(process.pid), 0) != 0)
        return false;
    const QString proc = QStringLiteral("/proc/%1/").arg(process.pid);
    QFile stat(proc + QStringLiteral("stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // "pid (comm) S ...": a zombie waiting for its reaper has already ended.
        const QByteArray line = stat.readAll();
        // The name may itself hold parentheses, so the last one ends it: in "42 (a) b) Z 1" close
        // is 8 and the state is at 10.
        const qsizetype close = line.lastIndexOf(')');
        if (close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z')
            return false;
    }
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    // The program itself, or a script of that name under its interpreter ("/bin/sh NAME").
    const QList<QByteArray> argv = cmdline.readAll().split('\0');
    // For "/bin/sh", "/opt/ringvane-modem" the second piece matches "ringvane-modem"; later
    // arguments are ignored.
    for (qsizetype i = 0; i < std::min<qsizetype>(2, argv.size()); ++i)
        if (QFileInfo(QFile::decodeName(argv[i])).fileName() == process.program)
            return true;
    return false;
}

void applyDeviceEnvironment()
{
    const QByteArray userRoot = qgetenv("RINGVANE_ROOT");
    const QString root = userRoot.isEmpty() ? defaultRoot() : QFile::decodeName(userRoot);
    const std::optional<State> state = readState(root);
    if (!state)
        return;
    // A variable set to an empty string is filled as if it were unset.
    auto fill = [](const char *name, const QString &value) {
        if (qEnvironmentVariableIsEmpty(name) && !value.isEmpty())
            qputenv(name, QFile::encodeName(value));
    };
    fill("RINGVANE_ROOT", state->root);
    fill("DBUS_SESSION_BUS_ADDRESS", state->busAddress);
    fill("RINGVANE_GV_BASE_URL", state->gvBaseUrl);
    fill("RINGVANE_GV_CA_FILE", state->gvCaFile);
}

bool callHost(const QString &role, const QString &method, const QVariantList &arguments, QDBusMessage &reply,
              CommandIo &io, int timeoutMs)
{
    // Qt opens this shared connection on first use, so applyDeviceEnvironment must have run by
    // then.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        io.err << "ringvane: no session bus (is the phone running? try 'ringvane device start')\n";
        io.err.flush();
        return false;
    }
    Automation1Proxy host(QLatin1String(kHostPrefix) + role, QLatin1String(kAutomationPath), bus);
    host.setTimeout(timeoutMs);
    // Blocks for up to timeoutMs; a timeout comes back as an error message, which stays in reply
    // for the caller.
    reply = host.callWithArgumentList(QDBus::Block, method, arguments);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        io.err << "ringvane: the " << role << " host did not answer: " << reply.errorMessage() << '\n';
        io.err.flush();
        return false;
    }
    return true;
}

} // namespace device

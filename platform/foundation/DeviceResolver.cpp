/*
 * Settles which device root a program means, keeps the JSON state file under it, and tells whether
 * recorded processes still run. resolveDevice picks the root, loads the state through
 * readDeviceState and fills in the bus and service settings; exportToEnvironment then puts the
 * result into this process's environment. newRunId and pinned supply the marks that
 * removeDeviceState and isRunning compare later, so that a newer file or a reused pid is not
 * mistaken for the recorded one.
 */
#include "foundation/DeviceResolver.h"
#include "foundation/FileAccess.h"
#include "foundation/ProcessIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <limits>

#include <signal.h>

namespace rv {

namespace {

// Larger than any state file this system writes; a bigger one is not ours.
constexpr qint64 kMaxStateBytes = 1 << 20;

// A relative path is taken from the current directory at the time of the call. cleanPath folds "."
// and ".." in the text only and resolves no links.
QString absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

QString defaultDeviceRoot()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset; otherwise the default root would move with the
    // current directory.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/ringvane/device"));
}

QString deviceStatePath(const QString &root)
{
    return QDir(root).filePath(QStringLiteral("var/run/ringvane/device.json"));
}

std::optional<DeviceState> readDeviceState(const QString &root, StateFile *why)
{
    StateFile scratch;
    StateFile &result = why ? *why : scratch;
    QFile file(deviceStatePath(root));
    if (!file.exists()) {
        result = StateFile::Missing;
        return std::nullopt;
    }
    // Set ahead of the checks, so every early return below reports Unreadable; only the end turns
    // it into Read.
    result = StateFile::Unreadable;
    // A regular file only: a FIFO planted at its name must not hold up every command.
    const std::optional<QByteArray> bytes = files::readRegularFile(file.fileName(), kMaxStateBytes);
    if (!bytes)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(*bytes).object();
    // Broken JSON and JSON that is not an object both come out as an empty object, so one test
    // covers them. "root" is the only key required; the others read as empty or false when absent.
    if (o.isEmpty() || !o.value(QStringLiteral("root")).isString())
        return std::nullopt;
    DeviceState s;
    s.root = o.value(QStringLiteral("root")).toString();
    s.busAddress = o.value(QStringLiteral("busAddress")).toString();
    s.ownBus = o.value(QStringLiteral("ownBus")).toBool();
    s.gvBaseUrl = o.value(QStringLiteral("gvBaseUrl")).toString();
    s.gvCaFile = o.value(QStringLiteral("gvCaFile")).toString();
    s.telephony = o.value(QStringLiteral("telephony")).toString();
    s.telephonyBus = o.value(QStringLiteral("telephonyBus")).toString();
    s.imsi = o.value(QStringLiteral("imsi")).toString();
    s.dialer = o.value(QStringLiteral("dialer")).toString();
    s.dialerBus = o.value(QStringLiteral("dialerBus")).toString();
    s.dialerDisplay = o.value(QStringLiteral("dialerDisplay")).toString();
    s.runId = o.value(QStringLiteral("runId")).toString();
    for (const QJsonValue &v : o.value(QStringLiteral("processes")).toArray()) {
        const QJsonObject p = v.toObject();
        bool ok = false;
        // Absent or malformed text leaves ok false. The record is kept, but with start time 0,
        // which isRunning never accepts.
        const quint64 startTime = p.value(QStringLiteral("startTime")).toString().toULongLong(&ok);
        s.processes.push_back({p.value(QStringLiteral("name")).toString(), p.value(QStringLiteral("program")).toString(),
                               p.value(QStringLiteral("pid")).toInteger(), p.value(QStringLiteral("log")).toString(),
                               ok ? startTime : 0, p.value(QStringLiteral("bootId")).toString()});
    }
    result = StateFile::Read;
    return s;
}

bool writeDeviceState(const DeviceState &state, QString *error)
{
    QJsonArray processes;
    for (const StartedProcess &p : state.processes)
        processes.append(QJsonObject{{QStringLiteral("name"), p.name},
                                     {QStringLiteral("program"), p.program},
                                     {QStringLiteral("pid"), p.pid},
                                     {QStringLiteral("log"), p.log},
                                     // A text: a JSON number is a double, exact only to 2^53.
                                     {QStringLiteral("startTime"), QString::number(p.startTime)},
                                     {QStringLiteral("bootId"), p.bootId}});
    const QJsonObject o{{QStringLiteral("root"), state.root},
                        {QStringLiteral("busAddress"), state.busAddress},
                        {QStringLiteral("ownBus"), state.ownBus},
                        {QStringLiteral("gvBaseUrl"), state.gvBaseUrl},
                        {QStringLiteral("gvCaFile"), state.gvCaFile},
                        {QStringLiteral("telephony"), state.telephony},
                        {QStringLiteral("telephonyBus"), state.telephonyBus},
                        {QStringLiteral("imsi"), state.imsi},
                        {QStringLiteral("dialer"), state.dialer},
                        {QStringLiteral("dialerBus"), state.dialerBus},
                        {QStringLiteral("dialerDisplay"), state.dialerDisplay},
                        {QStringLiteral("runId"), state.runId},
                        {QStringLiteral("processes"), processes}};
    // Whole, 0600, and never through a link planted at its name.
    return files::writeFileAtomically(deviceStatePath(state.root), QJsonDocument(o).toJson(), error);
}

bool removeDeviceState(const DeviceState &state)
{
    // Read afresh from disk, because another run may have replaced the file since state was
    // loaded. A missing or unreadable file also gives false and nothing is removed.
    const std::optional<DeviceState> current = readDeviceState(state.root);
    if (!current || current->runId != state.runId)
        return false;
    return QFile::remove(deviceStatePath(state.root));
}

QString newRunId()
{
    // Four 32-bit words make 16 bytes, hence an id of 32 hex digits.
    quint32 words[4];
    QRandomGenerator::system()->generate(std::begin(words), std::end(words));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QString currentBootId()
{
    // Read once and kept, as the boot cannot change under a living process. A failed open is kept
    // too, as an empty id.
    static const QString id = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(64)).trimmed() : QString();
    }();
    return id;
}

StartedProcess pinned(StartedProcess process)
{
    // Whatever holds the pid now is what gets pinned, so call this while the pid is still known to
    // belong to the process started.
    process.startTime = processStartTime(process.pid).value_or(0);
    process.bootId = currentBootId();
    return process;
}

// The number is checked before kill sees it: 0 and negative values address process groups, and 1
// is init. Signal 0 sends nothing and only probes; a process this user may not signal makes kill
// fail as well and counts as not running. The identity checks then come before the program name,
// since another process may run the same program.
bool isRunning(const StartedProcess &process)
{
    // A pid past what pid_t holds would be cut to another one (4294967295 to -1: every process).
    if (process.pid <= 1 || process.pid > std::numeric_limits<pid_t>::max() || process.startTime == 0 ||
        ::kill(static_cast<pid_t>(process.pid), 0) != 0)
        return false;
    // Start times count from boot, so the same pid and tick could come up again after a restart;
    // the boot id tells them apart. A start time that cannot be read is an empty optional, which
    // never equals a filled one.
    if (process.bootId != currentBootId() || processStartTime(process.pid) != std::optional(process.startTime))
        return false; // another process under a reused pid (or a pid of an earlier boot)
    const QString proc = QStringLiteral("/proc/%1/").arg(process.pid);
    QFile stat(proc + QStringLiteral("stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // "pid (comm) S ...": a zombie waiting for its reaper has already ended.
        const QByteArray line = stat.readAll();
        // The name in parentheses may hold spaces and ")" itself, so the last ")" is the one that
        // ends it. In "7 (a) b) Z 1" that is index 7, and the state letter stands at index 9.
        const qsizetype close = line.lastIndexOf(')');
        if (close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z')
            return false;
    }
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QByteArray arguments = cmdline.readAll();
    if (arguments.isEmpty()) {
        // Still inside exec: a program's starter hears of the exec before the kernel has laid
        // out the new arguments, but the new program file is known by then. (A kernel thread
        // has neither, and is never ours.)
        return QFileInfo(QFile::symLinkTarget(proc + QStringLiteral("exe"))).fileName() == process.program;
    }
    // The program itself, or a script of that name under its interpreter ("/bin/sh NAME").
    const QList<QByteArray> argv = arguments.split('\0');
    // For "/bin/sh", "/opt/x", "-v" the file names tried are sh and then x, so a record for
    // program x matches on the second pass. Looking further would let a mere argument, such as a
    // file being edited, pass for the program.
    for (qsizetype i = 0; i < std::min<qsizetype>(2, argv.size()); ++i)
        if (QFileInfo(QFile::decodeName(argv[i])).fileName() == process.program)
            return true;
    return false;
}

QString ResolvedDevice::rootDescription() const
{
    switch (rootFrom) {
    case RootFrom::Option:
        return root + QStringLiteral(" (from --root)");
    case RootFrom::Environment:
        return root + QStringLiteral(" (from RINGVANE_ROOT)");
    case RootFrom::Default:
        break;
    }
    return root + QStringLiteral(" (the default root)");
}

bool ResolvedDevice::anyRunning() const
{
    if (!state)
        return false;
    // One live process is enough; records that are stale or lack their marks count as not running.
    for (const StartedProcess &p : state->processes)
        if (isRunning(p))
            return true;
    return false;
}

QString ResolvedDevice::rootArgument() const
{
    // A root from the environment or the default is found again by the next command under the same
    // environment, so only --root has to be repeated.
    if (rootFrom != RootFrom::Option)
        return QString();
    // Quoted for a shell only when it needs it.
    QString shown = root;
    // Within single quotes a shell takes everything literally but the quote itself, so each one is
    // written as close, escaped quote, reopen. The root /a b is shown as '/a b', and /it's as
    // '/it'\''s'.
    if (shown.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_./+,:@%=-]"))))
        shown = QLatin1Char('\'') + shown.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
    return QStringLiteral(" --root ") + shown;
}

// The environment belongs to the whole process and is inherited by children started later, so call
// this before other threads read it and before anything connects to the bus.
void ResolvedDevice::exportToEnvironment() const
{
    qputenv("RINGVANE_ROOT", QFile::encodeName(root));
    // An address libdbus refuses at once, so nothing autolaunches a bus of its own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress.isEmpty() ? QByteArray("disabled:") : busAddress.toUtf8());
    // An empty setting removes the variable, so a child sees it as not given.
    auto set = [](const char *name, const QString &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    };
    set("RINGVANE_GV_BASE_URL", gvBaseUrl);
    set("RINGVANE_GV_CA_FILE", gvCaFile);
}

ResolvedDevice resolveDevice(const QString &rootOption)
{
    ResolvedDevice d;
    const QString fromEnvironment = qEnvironmentVariable("RINGVANE_ROOT");
    if (!fromEnvironment.isEmpty())
        d.environmentRoot = absolute(fromEnvironment);
    if (!rootOption.isEmpty()) {
        d.root = absolute(rootOption);
        d.rootFrom = ResolvedDevice::RootFrom::Option;
    } else if (!fromEnvironment.isEmpty()) {
        d.root = absolute(fromEnvironment);
        d.rootFrom = ResolvedDevice::RootFrom::Environment;
    } else {
        d.root = defaultDeviceRoot();
        d.rootFrom = ResolvedDevice::RootFrom::Default;
    }
    d.statePath = deviceStatePath(d.root);
    d.state = readDeviceState(d.root, &d.stateFile);

    // "disabled:" is what exportToEnvironment leaves when no bus is known. Taken as an address, it
    // would make a child claim a bus from the environment; skipped, it leaves busFrom at Nowhere.
    if (d.state && !d.state->busAddress.isEmpty()) {
        d.busAddress = d.state->busAddress;
        d.busFrom = ResolvedDevice::BusFrom::StateFile;
    } else if (const QString session = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
               !session.isEmpty() && session != QLatin1String("disabled:")) {
        d.busAddress = session;
        d.busFrom = ResolvedDevice::BusFrom::Environment;
    }
    // Here the environment wins over the state file, the reverse of the bus. The URL and the CA
    // file are settled separately, so one may come from the environment and the other from the
    // state.
    d.gvBaseUrl = qEnvironmentVariable("RINGVANE_GV_BASE_URL");
    if (d.gvBaseUrl.isEmpty() && d.state)
        d.gvBaseUrl = d.state->gvBaseUrl;
    d.gvCaFile = qEnvironmentVariable("RINGVANE_GV_CA_FILE");
    if (d.gvCaFile.isEmpty() && d.state)
        d.gvCaFile = d.state->gvCaFile;
    return d;
}

} // namespace rv

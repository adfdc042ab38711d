#include "foundation/ProcessIdentity.h"

#include <QByteArray>
#include <QFile>

namespace rv {

// Field 22 of /proc/PID/stat; the command name before it (field 2) is in parentheses and may
// itself hold spaces and parentheses, so the fields are counted from the last ')'.
std::optional<quint64> processStartTime(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    bool ok = false;
    const quint64 start = fields.size() > 19 ? fields[19].toULongLong(&ok) : 0;
    return ok ? std::optional(start) : std::nullopt;
}

std::optional<ProcessIdentity> ProcessIdentity::of(qint64 pid)
{
    const std::optional<quint64> start = processStartTime(pid);
    if (!start)
        return std::nullopt;
    return ProcessIdentity{pid, *start};
}

bool ProcessIdentity::is(qint64 otherPid) const
{
    return otherPid == pid && processStartTime(otherPid) == std::optional(startTime);
}

std::optional<ProcessIdentity> homeScreenProcess()
{
    bool ok = false;
    const qint64 pid = qEnvironmentVariable("RINGVANE_HOME_SCREEN_PID").toLongLong(&ok);
    return ok ? ProcessIdentity::of(pid) : std::nullopt;
}

} // namespace rv

// The device state file (var/run/ringvane/device.json under a device root) over arbitrary bytes:
// every program reads it to find the device's bus and service, and `device stop` signals the
// pids it records. No crash; a state read, written back (under this root) and read again is the
// same state, field for field and process for process; no record is taken as a running process
// of ours (its pid is never one of this machine's processes started at that time), so nothing
// read from a file could be signalled.
#include "foundation/DeviceResolver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

QTemporaryDir &root()
{
    static QTemporaryDir d;
    return d;
}

bool same(const rv::StartedProcess &a, const rv::StartedProcess &b)
{
    return a.name == b.name && a.program == b.program && a.pid == b.pid && a.log == b.log && a.startTime == b.startTime &&
           a.bootId == b.bootId;
}

bool same(const rv::DeviceState &a, const rv::DeviceState &b)
{
    if (a.processes.size() != b.processes.size())
        return false;
    for (size_t i = 0; i < a.processes.size(); ++i) {
        if (!same(a.processes[i], b.processes[i]))
            return false;
    }
    return a.root == b.root && a.busAddress == b.busAddress && a.ownBus == b.ownBus && a.gvBaseUrl == b.gvBaseUrl &&
           a.gvCaFile == b.gvCaFile && a.telephony == b.telephony && a.telephonyBus == b.telephonyBus &&
           a.imsi == b.imsi && a.dialer == b.dialer && a.dialerBus == b.dialerBus && a.dialerDisplay == b.dialerDisplay &&
           a.runId == b.runId;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString here = root().path();
    const QString path = rv::deviceStatePath(here);
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    rv::StateFile why = rv::StateFile::Missing;
    const std::optional<rv::DeviceState> state = rv::readDeviceState(here, &why);
    if (state.has_value() != (why == rv::StateFile::Read) || why == rv::StateFile::Missing)
        abort();
    if (!state)
        return 0;
    for (const rv::StartedProcess &p : state->processes) {
        // A random record is not a process this run started; the fuzzer itself is the only
        // process whose start time it could know, and it never runs under the names recorded.
        if (rv::isRunning(p) && p.program != QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget())
            abort();
    }

    // Written back under this root (the file's own root could be anywhere) and read again.
    rv::DeviceState mine = *state;
    mine.root = here;
    QString error;
    if (!rv::writeDeviceState(mine, &error))
        abort();
    const std::optional<rv::DeviceState> again = rv::readDeviceState(here);
    if (!again || !same(mine, *again))
        abort();
    if (!rv::removeDeviceState(mine) || QFileInfo::exists(path))
        abort();
    return 0;
}

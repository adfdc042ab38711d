#pragma once
// The running emulated phone as `ringvane device start` left it: where its bus, root and web
// service are, and which processes it started. Every command that talks to the phone finds it
// through this file.
#include "Command.h"

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

namespace device {

struct StartedProcess {
    QString name;    // "dbus-daemon", "gv-service", "system-bus", "ringvane-modem", "ofonod", "SpringBoard", "MobilePhone"
    QString program; // file name the process runs, checked before it is signalled
    qint64 pid = 0;
    QString log;
};

struct State {
    QString root;
    QString busAddress;
    bool ownBus = false; // the bus was started with the device (and is stopped with it)
    QString gvBaseUrl;
    QString gvCaFile;
    QString telephony;    // "ofono" (the oFono daemon over the radio) or "imitation"
    QString telephonyBus; // where org.ofono is: oFono's private system bus, or the session bus
    QString imsi;         // the radio's SIM, under which oFono keeps state
    std::vector<StartedProcess> processes; // in start order
};

// $XDG_DATA_HOME/ringvane/device, else ~/.local/share/ringvane/device.
QString defaultRoot();
// The state file under a device root.
QString statePath(const QString &root);
std::optional<State> readState(const QString &root);
bool writeState(const State &state);

// Whether the pid is alive and runs `program` (so a reused pid is never taken for ours).
bool isRunning(const StartedProcess &process);

// Before anything connects to a bus or resolves a device path: fills DBUS_SESSION_BUS_ADDRESS,
// RINGVANE_ROOT, RINGVANE_GV_BASE_URL and RINGVANE_GV_CA_FILE from the running device's state
// file, each only when the user has not set it.
void applyDeviceEnvironment();

// The hosts' automation objects (dbus/com.fernhollow.Ringvane.Automation1.xml; Automation1Proxy
// is generated from it).
inline constexpr auto kHostPrefix = "com.fernhollow.Ringvane.Host.";
inline constexpr auto kAutomationPath = "/com/fernhollow/Ringvane/Automation1";

// One call to a host's automation object ("SpringBoard" / "MobilePhone") on the session bus.
// False (and a line on stderr) when the bus or the host is not there or it answered an error.
bool callHost(const QString &role, const QString &method, const QVariantList &arguments, QDBusMessage &reply,
              CommandIo &io, int timeoutMs = 25000);

} // namespace device

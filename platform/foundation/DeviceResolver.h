#pragma once
// Which emulated phone a program means and how to reach it. One answer for every program (the
// `ringvane` tool, Lanternbook, the hosts): the root is `--root DIR`, else RINGVANE_ROOT, else
// the per-user default; the bus, the web service's URL and its CA come from that root's state
// file, which `ringvane device start` writes and `ringvane device stop` removes.
#include <QString>

#include <optional>
#include <vector>

namespace rv {

// One program the device start launched, as recorded in the state file.
struct StartedProcess {
    QString name;    // "dbus-daemon", "gv-service", "system-bus", "ringvane-modem", "ofonod", "SpringBoard", "MobilePhone"
    QString program; // file name the process runs, checked before it is signalled
    qint64 pid = 0;
    QString log;
};

struct DeviceState {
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
QString defaultDeviceRoot();
// The state file under a device root.
QString deviceStatePath(const QString &root);

enum class StateFile { Missing, Unreadable, Read };
// Nothing when the file is missing or is not a state file (`why` says which).
std::optional<DeviceState> readDeviceState(const QString &root, StateFile *why = nullptr);
// Whole and atomic; creates the folder.
bool writeDeviceState(const DeviceState &state);

// Whether the pid is alive and runs `program` (so a reused pid is never taken for ours).
bool isRunning(const StartedProcess &process);

struct ResolvedDevice {
    enum class RootFrom { Option, Environment, Default };
    enum class BusFrom { StateFile, Environment, Nowhere };

    QString root; // absolute
    RootFrom rootFrom = RootFrom::Default;
    QString environmentRoot; // RINGVANE_ROOT as found (absolute), whether or not it was chosen
    QString statePath;
    StateFile stateFile = StateFile::Missing;
    std::optional<DeviceState> state;
    QString busAddress;
    BusFrom busFrom = BusFrom::Nowhere;
    QString gvBaseUrl;
    QString gvCaFile;

    // "/x (from --root)", "/x (from RINGVANE_ROOT)" or "/x (the default root)".
    QString rootDescription() const;
    // Some recorded program still runs.
    bool anyRunning() const;
    // The way to name this root on a command line: "" when it is found without help, else
    // " --root DIR" (to follow "ringvane").
    QString rootArgument() const;

    // Makes this process use the device: RINGVANE_ROOT (read by every device path),
    // DBUS_SESSION_BUS_ADDRESS, RINGVANE_GV_BASE_URL and RINGVANE_GV_CA_FILE. With no bus known,
    // the bus address is set to one that fails at once, so nothing launches a bus of its own.
    void exportToEnvironment() const;
};

// The device a program means. `rootOption` is the --root value (empty: not given).
// The bus is the state file's, else DBUS_SESSION_BUS_ADDRESS: a desktop session always sets that
// variable, so it cannot stand for the user's choice of the device's bus. The service URL and CA
// are RINGVANE_GV_BASE_URL and RINGVANE_GV_CA_FILE when set, else the state file's.
ResolvedDevice resolveDevice(const QString &rootOption);

} // namespace rv

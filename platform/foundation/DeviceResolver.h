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
    // Pins the pid to the process started: its start time (clock ticks after boot, from
    // /proc/PID/stat) and the boot it ran in. A pid reused since, or left from a boot before,
    // is never taken for it; a record without them is never signalled.
    quint64 startTime = 0;
    QString bootId;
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
    QString dialer;        // an outside dialer started with the device ("gnome-calls"), or empty
    QString dialerBus;     // the bus where the phone application serves it org.ofono
    QString dialerDisplay; // the X display it shows on (its own Xvfb when the session had none)
    std::vector<StartedProcess> processes; // in start order
    // Names the start that wrote the file: only that start (on failure) or a stop that read
    // this very file removes it.
    QString runId;
};

// $XDG_DATA_HOME/ringvane/device, else ~/.local/share/ringvane/device.
QString defaultDeviceRoot();
// The state file under a device root.
QString deviceStatePath(const QString &root);

enum class StateFile { Missing, Unreadable, Read };
// Nothing when the file is missing or is not a state file (`why` says which).
std::optional<DeviceState> readDeviceState(const QString &root, StateFile *why = nullptr);
// Whole and atomic; creates the folder. False, with why, when the file could not be written.
bool writeDeviceState(const DeviceState &state, QString *error = nullptr);
// Removes the state file only while it is the one `state` was written as (its run id), so a
// run never removes a file another run wrote since.
bool removeDeviceState(const DeviceState &state);
// A fresh run id for a start.
QString newRunId();

// This boot's id (/proc/sys/kernel/random/boot_id); empty where the kernel has none.
QString currentBootId();
// `process` with its start time and boot id filled in from the running pid; the start time
// stays 0 when no such process runs.
StartedProcess pinned(StartedProcess process);

// Whether the pid is alive, runs `program`, and is the very process recorded (its start time
// and boot), so a reused pid is never taken for ours.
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

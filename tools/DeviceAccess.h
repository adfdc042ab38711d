#pragma once
// The device one run of the tool talks to, and what the tool says when it cannot: every
// "cannot reach" names the root and the state file it looked at and what to do next, and a
// program of the phone that does not answer is named in plain words with its log.
#include "Command.h"

#include "Simulation.h"

#include "foundation/DeviceResolver.h"

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

#include <optional>

namespace device {

inline constexpr auto kHostPrefix = "com.fernhollow.Ringvane.Host.";
inline constexpr auto kAutomationPath = "/com/fernhollow/Ringvane/Automation1";
inline constexpr auto kAutomationInterface = "com.fernhollow.Ringvane.Automation1"; // dbus/com.fernhollow.Ringvane.Automation1.xml
// An app of the phone that runs as a program of its own (Lanternbook) serves this one.
inline constexpr auto kAppPrefix = "com.fernhollow.Ringvane.App.";
inline constexpr auto kAppAutomationPath = "/com/fernhollow/Ringvane/AppAutomation1";
inline constexpr auto kAppAutomationInterface = "com.fernhollow.Ringvane.AppAutomation1"; // dbus/com.fernhollow.Ringvane.AppAutomation1.xml
// The far end's controls and the line's record, which ringvane-modem keeps on the session bus.
inline constexpr auto kModemService = rv::modem::kControlService;
inline constexpr auto kModemPath = rv::modem::kControlPath;
inline constexpr auto kModemSimulation = rv::modem::kSimulationInterface;

class DeviceAccess {
public:
    explicit DeviceAccess(rv::ResolvedDevice device) : device_(std::move(device)) {}

    const rv::ResolvedDevice &device() const { return device_; }
    const QString &root() const { return device_.root; }
    // How to name this device in a suggested command: "ringvane" or "ringvane --root DIR".
    QString tool() const { return QStringLiteral("ringvane") + device_.rootArgument(); }

    // The device's bus is there; else says why not and returns false.
    bool requireBus(CommandIo &io) const;

    // One call to a host's automation object ("SpringBoard" / "MobilePhone"). False (and the
    // reason on stderr) when the bus or the host is not there or the host answered an error.
    bool callHost(const QString &role, const QString &method, const QVariantList &arguments, QDBusMessage &reply,
                  CommandIo &io, int timeoutMs = 25000) const;
    // The same for an app's automation object ("Lanternbook").
    bool callApp(const QString &app, const QString &method, const QVariantList &arguments, QDBusMessage &reply,
                 CommandIo &io, int timeoutMs = 25000) const;
    // One call to the modem's far-end controls.
    bool callModem(const QString &method, QDBusMessage &reply, CommandIo &io, int timeoutMs = 10000) const;

    // "cannot reach" with where the tool looked and what to do; returns kExitRefused.
    int cannotReach(CommandIo &io, const QString &what) const;
    // A program of the phone (its process name: "MobilePhone", "ringvane-modem", "gv-service")
    // failed to answer: says which, whether it still runs, its log and the next step.
    int peerFailed(CommandIo &io, const QString &process, const QString &detail) const;

    // The state file's record of a program, if any.
    std::optional<rv::StartedProcess> process(const QString &name) const;
    QString logOf(const QString &process) const;

    // "the phone application host (MobilePhone)" and the like.
    static QString peerName(const QString &process);

private:
    bool failedCall(const QString &process, const QDBusMessage &reply, CommandIo &io) const;

    rv::ResolvedDevice device_;
};

} // namespace device

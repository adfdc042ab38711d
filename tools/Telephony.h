#pragma once
// The emulated phone's telephony as `ringvane device start` brings it up and `device stop` takes
// it down. By default Debian's oFono daemon runs over our radio: a private system bus for it,
// the radio (ringvane-modem) on loopback, ofonod with a per-device phonesim key file, the modem
// powered and online before the hosts start. Where oFono is not installed (or asked for),
// ringvane-modem imitates oFono's voice-call API on the session bus instead. With ModemManager
// (asked for), Debian's ModemManager runs over the radio on the private system bus instead of
// oFono (ModemManagerDaemon.h).
#include "foundation/DeviceResolver.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace device {

using State = rv::DeviceState;
using rv::StartedProcess;

enum class TelephonyKind { Ofono, Imitation, ModemManager };

// "ofono" / "imitation" / "modemmanager"; nothing for anything else.
std::optional<TelephonyKind> telephonyKind(const QString &name);
QString telephonyName(TelephonyKind kind);

// How `device start` starts a program and waits for it: the started process (its log under
// the device's logs) or null; a wait until `ready` holds, false when the process ended or the
// time ran out; and the message for a process that failed, with the last lines of its log.
struct Launcher {
    std::function<const StartedProcess *(const QString &name, const QString &program, const QStringList &args,
                                         const QProcessEnvironment &env)>
        spawn;
    std::function<bool(const StartedProcess &process, const std::function<bool()> &ready)> await;
    std::function<QString(const StartedProcess &process, const QString &waitingFor)> failure;
};

struct TelephonyStart {
    TelephonyKind kind = TelephonyKind::Ofono;
    QString modemProgram; // ringvane-modem
    QString ofonod;       // with oFono
    QString modemManager; // with ModemManager
    QString runDir;       // the device's var/run/ringvane
    int answerDelayMs = 1500;
    QProcessEnvironment env; // the device's processes' environment (its session bus)
};

// Starts the telephony and adds what it started to `state` (written as it goes); `hostEnv`
// gets what the hosts need to reach it. False with the reason; the caller stops what `state`
// lists.
bool startTelephony(const TelephonyStart &how, const Launcher &launcher, State &state, QProcessEnvironment &hostEnv,
                    QString *error);

// After the processes have stopped: what oFono kept for this device's SIM, and the files the
// start wrote.
void cleanUpTelephony(const State &state);

} // namespace device

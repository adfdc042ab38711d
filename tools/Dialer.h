#pragma once
// An outside dialer started with the emulated phone (`device start --dialer gnome-calls`): the
// dialer bus where the phone application serves oFono's dialer API, GNOME Calls on it with
// folders of its own under the device root, a display for it when the session has none, and a
// notification server on the device's session bus when it has none.
#include "Telephony.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace device {

// The dialers `--dialer` takes.
QStringList dialerNames();
// GNOME Calls' provider for a dialer name: "ofono" (gnome-calls) or "mm" (gnome-calls-mm).
QString dialerProvider(const QString &name);
// Why the dialer cannot be started here (a program missing); empty when it can.
QString dialerMissing(const QString &name);

struct DialerStart {
    QString name;   // "gnome-calls" or "gnome-calls-mm"
    QString root;   // the device root
    QString runDir; // the device's var/run/ringvane (0700)
    QProcessEnvironment env; // the device's processes' environment (its session bus)
    // Whether the dialer has taken the phone application's modem (it can dial from then on).
    std::function<bool()> dialerReady;
};

// Before the hosts: the dialer bus, this user's alone; `hostEnv` gets RINGVANE_DIALER_BUS for
// the phone application. False with the reason; the caller stops what `state` lists.
bool startDialerBus(const DialerStart &how, State &state, QProcessEnvironment &hostEnv, QString *error);
// After the hosts: the display, the notification server and the dialer itself, ready when its
// application name is on the session bus.
bool startDialer(const DialerStart &how, const Launcher &launcher, State &state, QString *error);
// After the processes have stopped: the files the start wrote.
void cleanUpDialer(const State &state);
// The folders of the dialer's own under the device root (its history is in data/calls).
QString dialerDataHome(const QString &root);

} // namespace device

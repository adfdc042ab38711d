#pragma once
// How the emulated phone runs Debian's ModemManager over its radio: ModemManager without udev on
// the device's private system bus (it takes that bus as its session bus in its test mode), the
// radio on a Unix socket of the device's own, handed to ModemManager's generic plugin as the
// one AT port of a test profile, and the modem enabled and registered before the hosts start.
// `ringvane device start` and the tests start the processes; this says what to give them.
#include <QDBusConnection>
#include <QString>
#include <QStringList>

namespace rv::mm {

inline constexpr char kService[] = "org.freedesktop.ModemManager1";
inline constexpr char kRootPath[] = "/org/freedesktop/ModemManager1";
inline constexpr char kProfile[] = "ringvane"; // the test profile's id: the device is /virtual/ringvane

// ModemManager on PATH or in /usr/sbin; empty when it is not installed.
QString findModemManager();
// Its arguments: its test mode on the bus DBUS_SESSION_BUS_ADDRESS names, no udev, no scan of
// the machine's own ports. `debug` adds its debug log (with the AT traffic).
QStringList modemManagerArguments(bool debug);
// A private system bus for ModemManager: like oFono's, only the starting user may connect, and
// org.freedesktop.ModemManager1 may be owned.
QByteArray systemBusConfig();

// Hands the radio's socket to ModemManager's generic plugin, enables the modem and waits until
// it is registered and offers voice calls; the modem's object path, or empty with the reason
// when that does not happen within `timeoutMs`.
QString bringUp(QDBusConnection &bus, const QString &radioSocket, int timeoutMs, QString *error);

// The modem that is registered and offers voice calls; empty while there is none.
QString registeredModem(QDBusConnection &bus);

// Whether something listens on the Unix socket at `path` now (the kernel's table of sockets,
// so nobody's link is taken to find out).
bool isListening(const QString &path);
// Takes the radio's modem away from ModemManager, as unplugging it would: without udev nothing
// else tells ModemManager that a virtual port's far side is gone (it keeps the modem, and its
// calls, after the port hung up). False with the reason when ModemManager did not answer.
bool unplug(QDBusConnection &bus, QString *error);

} // namespace rv::mm

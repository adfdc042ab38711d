#pragma once
// How the emulated phone runs Debian's oFono daemon over its radio: ofonod in the foreground on a
// private system bus, its built-in phonesim driver pointed at the radio by a per-device key file
// (OFONO_PHONESIM_CONFIG, so /etc/ofono is never read), the modem /phonesim powered and online.
// `ringvane device start` and the tests start the processes; this says what to give them.
#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

namespace rv::ofono {

inline constexpr char kService[] = "org.ofono";
inline constexpr char kModemPath[] = "/phonesim"; // the key file's group name
inline constexpr char kStorageDir[] = "/var/lib/ofono"; // ofonod's per-SIM state, fixed at its build

// ofonod on PATH or in /usr/sbin; empty when oFono is not installed.
QString findOfonod();
// ofonod's arguments: in the foreground, only the phonesim driver and the AT modem drivers it
// uses. `debug` adds oFono's debug log.
QStringList ofonodArguments(bool debug);

// A private system bus for ofonod alone: its socket in /tmp like a session bus's, only the
// user who starts it may connect, org.ofono may be owned and everything called.
QByteArray systemBusConfig();
// The phonesim key file: the radio on 127.0.0.1:port.
QByteArray phonesimConfig(quint16 port);

// The SIM's IMSI for a device root: the test network's 001-01 and ten digits from the root's
// path, so each device keeps its own state under the storage folder.
QString imsiFor(const QString &root);
// Removes ofonod's state for that SIM (<storage>/<imsi> and <storage>/<imsi>-*); real folders
// only, never what a link points to.
void removeSimState(const QString &imsi, const QString &storageDir = QLatin1String(kStorageDir));

// Powers the modem and brings it online, then waits until it offers voice calls; false with the
// reason when that does not happen within `timeoutMs` (the radio must already listen: ofonod
// connects once, when powered).
bool bringUp(QDBusConnection &systemBus, int timeoutMs, QString *error);

} // namespace rv::ofono

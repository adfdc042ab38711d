/*
 * Talks to ModemManager over D-Bus with blocking calls. bringUp() hands the radio's socket over as
 * a test profile, then re-reads the object tree until the modem counts as registered, enabling it
 * once on the way; registeredModem() takes a single such look. Both rest on voiceModem(), which
 * reports a modem without the voice interface as having no State, so it never passes for
 * registered. The calls wait without running the event loop, so a radio served by the calling
 * thread could not answer meanwhile.
 */
#include "ModemManagerDaemon.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QVariantMap>

#include <algorithm>

namespace rv::mm {

namespace {

const QString kModemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString kVoiceInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice");
constexpr int kStateRegistered = 8; // MM_MODEM_STATE_REGISTERED; later states are registered too

// The floor of a second gives a call made near the deadline a real chance to be answered: with 300
// ms left it still gets 1000. bringUp() can therefore run somewhat past its timeoutMs.
int remaining(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(1000, deadline.remainingTime()));
}

// Failures, timeouts included, come back as a reply of another type than ReplyMessage, so callers
// test type() before they read arguments.
QDBusMessage call(QDBusConnection &bus, const QString &path, const QString &interface, const QString &method,
                  const QVariantList &args, int timeoutMs)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(kService), path, interface, method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, timeoutMs);
}

// The first modem with voice calls, and its Modem properties.
QString voiceModem(QDBusConnection &bus, QVariantMap *modemProperties)
{
    const QDBusMessage reply = call(bus, QLatin1String(kRootPath), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                    QStringLiteral("GetManagedObjects"), {}, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    // The reply maps each object path to its interfaces and their properties. QtDBus hands over
    // such a nested type undecoded, so it is walked entry by entry.
    const QDBusArgument objects = reply.arguments().value(0).value<QDBusArgument>();
    QString found;
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        objects.beginMapEntry();
        objects >> path;
        QMap<QString, QVariantMap> interfaces;
        objects >> interfaces;
        objects.endMapEntry();
        // Later entries are still read, since the walk has to consume the whole map, but only the
        // first modem is kept. With none found, *modemProperties stays as the caller passed it.
        if (found.isEmpty() && interfaces.contains(kModemInterface)) {
            found = path.path();
            *modemProperties = interfaces.value(kModemInterface);
            // Without State the callers fall back to -2, which is below kStateRegistered, and
            // bringUp() also holds back Enable until a later round finds the voice interface.
            if (!interfaces.contains(kVoiceInterface))
                modemProperties->remove(QStringLiteral("State")); // not ready for calls yet
        }
    }
    objects.endMap();
    return found;
}

} // namespace

QString findModemManager()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("ModemManager"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("ModemManager"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

QStringList modemManagerArguments(bool debug)
{
    QStringList args{QStringLiteral("--test-session"), QStringLiteral("--test-enable"), QStringLiteral("--test-no-udev"),
                     QStringLiteral("--no-auto-scan")};
    if (debug)
        args << QStringLiteral("--debug");
    return args;
}

QByteArray systemBusConfig()
{
    // The daemon refuses what no rule allows, so owning the name, sending and receiving each need
    // their own line. No rule admits other users, which leaves only the one running the bus.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="org.freedesktop.ModemManager1"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

QString bringUp(QDBusConnection &bus, const QString &radioSocket, int timeoutMs, QString *error)
{
    QDeadlineTimer deadline(timeoutMs);
    // ModemManager answers once its generic plugin has probed the port and made the modem.
    QDBusMessage reply;
    for (;;) {
        // Arguments are the profile's id, the plugin to use and the list of ports, here just the
        // radio's socket.
        reply = call(bus, QLatin1String(kRootPath), QStringLiteral("org.freedesktop.ModemManager1.Test"),
                     QStringLiteral("SetProfile"),
                     {QLatin1String(kProfile), QStringLiteral("generic"), QStringList{radioSocket}}, remaining(deadline));
        if (reply.type() == QDBusMessage::ReplyMessage)
            break;
        // Its name comes before its objects: the test interface may not be exported yet.
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") || deadline.hasExpired()) {
            *error = QStringLiteral("ModemManager did not take the radio's port %1: %2").arg(radioSocket, reply.errorMessage());
            return {};
        }
        QThread::msleep(20);
    }
    QString modem;
    QVariantMap properties;
    bool enabled = false;
    while (!deadline.hasExpired()) {
        modem = voiceModem(bus, &properties);
        // After a round that finds no modem, properties may still hold the previous round's
        // values, so the state counts only together with a non-empty path. A State of 7 keeps the
        // loop going; 8 or 11 ends it.
        const int state = properties.value(QStringLiteral("State"), -2).toInt();
        if (!modem.isEmpty() && state >= kStateRegistered)
            return modem;
        // Enable answers once the modem is enabled; registration follows within a moment.
        if (!modem.isEmpty() && !enabled && properties.contains(QStringLiteral("State"))) {
            reply = call(bus, modem, kModemInterface, QStringLiteral("Enable"), {true}, remaining(deadline));
            if (reply.type() != QDBusMessage::ReplyMessage) {
                *error = QStringLiteral("ModemManager could not enable %1: %2").arg(modem, reply.errorMessage());
                return {};
            }
            // Enable is sent once, and the next round starts without the pause because the state
            // has probably just changed.
            enabled = true;
            continue;
        }
        QThread::msleep(20);
    }
    *error = modem.isEmpty() ? QStringLiteral("ModemManager made no modem of the radio in time")
                             : QStringLiteral("the modem %1 did not register in time").arg(modem);
    return {};
}

QString registeredModem(QDBusConnection &bus)
{
    QVariantMap properties;
    const QString modem = voiceModem(bus, &properties);
    // A State can only be there if a modem was found with it, so an empty result covers no modem,
    // no voice interface and not yet registered alike.
    return properties.value(QStringLiteral("State"), -2).toInt() >= kStateRegistered ? modem : QString();
}

bool isListening(const QString &path)
{
    // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path"; flag 0x10000 listens.
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray name = QFile::encodeName(path);
    // Connections accepted from a listener carry its path too, but without the listening flag, so
    // a matching line that lacks it is passed over rather than taken as a no. Flags are
    // hexadecimal: 00010000 has the bit, 00000000 does not.
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8 || fields.at(7) != name)
            continue;
        bool ok = false;
        if (fields.at(3).toUInt(&ok, 16) & 0x10000)
            return ok;
    }
    return false;
}

bool unplug(QDBusConnection &bus, QString *error)
{
    // A profile of the same id with no plugin replaces the device and then drops it, modem and all.
    const QDBusMessage reply = call(bus, QLatin1String(kRootPath), QStringLiteral("org.freedesktop.ModemManager1.Test"),
                                    QStringLiteral("SetProfile"),
                                    {QLatin1String(kProfile), QStringLiteral("unplugged"), QStringList{}}, 10000);
    // NotFound counts as success: no plugin goes by the name given above, and by then the old
    // device has been replaced. Only the end of the error name is compared.
    if (reply.type() == QDBusMessage::ReplyMessage || reply.errorName().endsWith(QLatin1String(".NotFound")))
        return true;
    *error = reply.errorMessage();
    return false;
}

} // namespace rv::mm

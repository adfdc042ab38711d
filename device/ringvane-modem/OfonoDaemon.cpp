/*
 * Supplies what the emulated phone needs to run ofonod and drives its modem over D-Bus once the
 * daemon is up. The helpers only find the binary and build text or argument lists; they start no
 * process and write no file. A device's root path is hashed into an IMSI, and removeSimState()
 * picks the folders to delete by that same IMSI. bringUp() comes last: it blocks while it sets two
 * modem properties in order, then polls until voice calls are offered.
 */
#include "OfonoDaemon.h"

#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QVariantMap>

#include <algorithm>

namespace rv::ofono {

namespace {

const QString kModemInterface = QStringLiteral("org.ofono.Modem");

QDBusMessage call(QDBusConnection &bus, const QString &method, const QVariantList &args, int timeoutMs)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kModemPath),
                                                          kModemInterface, method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, timeoutMs);
}

} // namespace

QString findOfonod()
{
    // PATH is searched first, so an ofonod there wins over a system one. The sbin folders are
    // tried by name because an ordinary user's PATH often lacks them.
    QString found = QStandardPaths::findExecutable(QStringLiteral("ofonod"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("ofonod"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

QStringList ofonodArguments(bool debug)
{
    QStringList args{QStringLiteral("-n"), QStringLiteral("-p"), QStringLiteral("phonesim,atmodem")};
    if (debug)
        args << QStringLiteral("-d");
    return args;
}

QByteArray systemBusConfig()
{
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="org.ofono"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

QByteArray phonesimConfig(quint16 port)
{
    return "[phonesim]\nAddress=127.0.0.1\nPort=" + QByteArray::number(port) + "\n";
}

QString imsiFor(const QString &root)
{
    // A relative root is resolved against the working directory, but links are not followed, so
    // one folder reached by two paths gives two IMSIs.
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(QFileInfo(root).absoluteFilePath()), QCryptographicHash::Sha256);
    // Reads the first eight digest bytes with the highest first. The quint8 cast matters where
    // char is signed: without it a byte of 0x80 or more would set all the higher bits.
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | quint8(digest.at(i));
    // Zero padding keeps the length at 5 + 10 = 15 digits, which removeSimState() insists on. A
    // remainder of 42 gives 001010000000042.
    return QStringLiteral("00101") + QStringLiteral("%1").arg(value % 10000000000ULL, 10, 10, QLatin1Char('0'));
}

void removeSimState(const QString &imsi, const QString &storageDir)
{
    // Guards the recursive delete below: an empty or partial IMSI would match folders it does not
    // own, so anything but 15 digits removes nothing.
    if (imsi.size() != 15 || !std::all_of(imsi.begin(), imsi.end(), [](QChar c) { return c.isDigit(); }))
        return;
    const QDir storage(storageDir);
    for (const QFileInfo &entry : storage.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString name = entry.fileName();
        if (name != imsi && !name.startsWith(imsi + u'-'))
            continue;
        // A link to a folder is listed as a folder too, so this test must come before
        // removeRecursively(), which would otherwise work on the target's contents.
        if (entry.isSymLink())
            QFile::remove(entry.filePath()); // the link only
        else
            QDir(entry.filePath()).removeRecursively();
    }
}

bool bringUp(QDBusConnection &bus, int timeoutMs, QString *error)
{
    QDeadlineTimer deadline(timeoutMs);
    // The order matters: a modem has to be powered before it can go online. Each call may wait at
    // least 1000 ms even when less time is left, so the whole can outlast timeoutMs.
    for (const char *property : {"Powered", "Online"}) {
        // ofonod answers once the modem has done it, or with the reason it could not.
        const QDBusMessage reply =
            call(bus, QStringLiteral("SetProperty"),
                 {QString::fromLatin1(property), QVariant::fromValue(QDBusVariant(true))}, int(std::max<qint64>(1000, deadline.remainingTime())));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            *error = QStringLiteral("ofonod could not set %1 on %2: %3")
                         .arg(QLatin1String(property), QLatin1String(kModemPath), reply.errorMessage());
            return false;
        }
    }
    while (!deadline.hasExpired()) {
        const QDBusMessage reply = call(bus, QStringLiteral("GetProperties"), {}, 2000);
        // A nested a{sv} normally arrives as a QDBusArgument, for which toMap() is empty, hence
        // the qdbus_cast. An error reply ends as an empty map, reads as not online and is polled
        // again.
        const QVariantMap properties = reply.arguments().value(0).toMap().isEmpty()
                                           ? qdbus_cast<QVariantMap>(reply.arguments().value(0))
                                           : reply.arguments().value(0).toMap();
        // Online alone is not enough, as callers go on to use the voice-call interface.
        if (properties.value(QStringLiteral("Online")).toBool()
            && qdbus_cast<QStringList>(properties.value(QStringLiteral("Interfaces")))
                   .contains(QStringLiteral("org.ofono.VoiceCallManager")))
            return true;
        QThread::msleep(20);
    }
    *error = QStringLiteral("the modem %1 did not offer voice calls in time").arg(QLatin1String(kModemPath));
    return false;
}

} // namespace rv::ofono

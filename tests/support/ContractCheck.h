#pragma once
// What a live D-Bus object serves, held against its contract in dbus/.
#include "DBusContract.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>

namespace testing_support {

inline std::optional<rv::dbus::Contract> loadContract(const QString &file)
{
    QFile f(QStringLiteral(RINGVANE_DBUS_DIR "/") + file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString error;
    return rv::dbus::parseContract(f.readAll(), &error);
}

// How the object at `path` (the contract's own path when empty) differs from the contract: each
// of the contract's interfaces must be served with the same members and arguments. Empty when
// they agree.
inline QStringList contractDifferences(const QDBusConnection &bus, const QString &service, const QString &contractFile,
                                       QString path = {})
{
    const auto contract = loadContract(contractFile);
    if (!contract)
        return {QStringLiteral("cannot read the contract ") + contractFile};
    if (path.isEmpty())
        path = contract->path;
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {QStringLiteral("Introspect of %1 %2: %3").arg(service, path, reply.errorMessage())};
    QString error;
    const auto served = rv::dbus::parseContract(reply.arguments().value(0).toString().toUtf8(), &error);
    if (!served)
        return {QStringLiteral("unreadable introspection of %1: %2").arg(path, error)};
    QStringList differences;
    for (const rv::dbus::Interface &interface : contract->interfaces) {
        const rv::dbus::Interface *live = served->find(interface.name);
        if (!live)
            differences << QStringLiteral("%1 does not serve %2").arg(path, interface.name);
        else
            differences << rv::dbus::interfaceDifferences(interface, *live);
    }
    return differences;
}

} // namespace testing_support

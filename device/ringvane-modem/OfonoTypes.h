#pragma once
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QVariantMap>

namespace rv::modem {

// One (oa{sv}) entry as GetModems and GetCalls return them.
struct OfonoObject {
    QDBusObjectPath path;
    QVariantMap properties;
};
using OfonoObjectList = QList<OfonoObject>;

// Registers the structured D-Bus types used here; safe to call more than once.
void registerOfonoTypes();

QDBusArgument &operator<<(QDBusArgument &argument, const OfonoObject &object);
const QDBusArgument &operator>>(const QDBusArgument &argument, OfonoObject &object);

} // namespace rv::modem

Q_DECLARE_METATYPE(rv::modem::OfonoObject)

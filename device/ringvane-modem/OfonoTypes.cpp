#include "OfonoTypes.h"

#include <QDBusMetaType>
#include <QDBusVariant>

namespace rv::modem {

QDBusArgument &operator<<(QDBusArgument &argument, const OfonoObject &object)
{
    argument.beginStructure();
    argument << object.path << object.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, OfonoObject &object)
{
    argument.beginStructure();
    argument >> object.path >> object.properties;
    argument.endStructure();
    return argument;
}

void registerOfonoTypes()
{
    // QtDBus matches slot parameters by type name; these must be known by name before the
    // first object is exported.
    qRegisterMetaType<QDBusObjectPath>();
    qRegisterMetaType<QDBusVariant>();
    qDBusRegisterMetaType<OfonoObject>();
    qDBusRegisterMetaType<OfonoObjectList>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

} // namespace rv::modem

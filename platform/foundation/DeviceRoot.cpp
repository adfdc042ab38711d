/*
 * Prefixes phone paths with a configurable root: under root "/tmp/dev", "/var/tmp/x.txt" becomes
 * "/tmp/dev/var/tmp/x.txt", cleanPath removing the doubled slash.
 */
#include "foundation/DeviceRoot.h"

#include <QDir>

namespace rv {

QString deviceRoot()
{
    const QString root = qEnvironmentVariable("RINGVANE_ROOT");
    return root.isEmpty() ? QStringLiteral("/") : root;
}

QString devicePath(const QString &phonePath)
{
    const QString root = deviceRoot();
    if (root == QLatin1String("/"))
        return phonePath;
    return QDir::cleanPath(root + QLatin1Char('/') + phonePath);
}

} // namespace rv

/*
 * Keeps one process-wide identifier behind a mutex. A value set explicitly replaces whatever is
 * held; without one, the first read derives it from the environment or the executable's file name
 * and caches it, so later environment changes have no effect.
 */
#include "foundation/BundleIdentity.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>

namespace rv {
namespace {
struct Identity {
    QMutex lock;
    QString value;
    bool set = false;
};
Identity &identity()
{
    static Identity id;
    return id;
}
} // namespace

QString mainBundleIdentifier()
{
    Identity &id = identity();
    QMutexLocker locker(&id.lock);
    if (!id.set) {
        id.value = qEnvironmentVariable("RINGVANE_BUNDLE_ID");
        if (id.value.isEmpty()) {
            const QString app = QCoreApplication::applicationFilePath();
            id.value = app.isEmpty() ? QStringLiteral("ringvane") : QFileInfo(app).fileName();
        }
        id.set = true;
    }
    return id.value;
}

void setMainBundleIdentifier(const QString &identifier)
{
    Identity &id = identity();
    QMutexLocker locker(&id.lock);
    id.value = identifier;
    id.set = true;
}

} // namespace rv

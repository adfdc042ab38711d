/*
 * Registers plain function callbacks with three notification centers, and posts by name to the
 * Darwin and local ones. Darwin and telephony calls pass straight to their centers, where the
 * shorter overloads pick the default center and call the longer ones. The local center lives here
 * as one mutex-guarded map from name to callbacks, and posting runs them on the poster's own
 * thread.
 */
#include "NotificationRedirect.h"

#include "coretelephony/TelephonyCenter.h"
#include "notify/DarwinCenter.h"

#include <map>
#include <mutex>
#include <vector>

void DarwinObserverRedirect::addObserverwithCallback(rv::NotificationCenter &center, NotificationCallback callback,
                                                     const QString &name)
{
    if (!callback)
        return;
    // The lambda keeps a reference to center, so the center must outlive the registration. Darwin
    // notifications carry no payload, hence the empty map.
    center.addObserver(name, [callback, &center](const QString &n) {
        callback(&center, nullptr, n, nullptr, QVariantMap());
    });
}

void DarwinObserverRedirect::addObserverwithCallback(NotificationCallback callback, const QString &name)
{
    addObserverwithCallback(rv::DBusDarwinCenter::shared(), callback, name);
}

void DarwinObserverRedirect::postNotification(const QString &name)
{
    rv::DBusDarwinCenter::shared().post(name);
}

namespace {
struct LocalCenter {
    std::mutex lock;
    std::map<QString, std::vector<NotificationCallback>> observers;
};
LocalCenter &localCenter()
{
    static LocalCenter center;
    return center;
}
} // namespace

void LocalObserverRedirect::addObserverwithCallback(NotificationCallback callback, const QString &name)
{
    if (!callback)
        return;
    LocalCenter &c = localCenter();
    std::lock_guard guard(c.lock);
    c.observers[name].push_back(callback);
}

void LocalObserverRedirect::postNotification(const QString &name, const QVariantMap &userInfo)
{
    LocalCenter &c = localCenter();
    // Callbacks run from a copy, after the lock is released. Under the lock, one that adds an
    // observer or posts again would deadlock on the non-recursive mutex.
    std::vector<NotificationCallback> copy;
    {
        std::lock_guard guard(c.lock);
        auto it = c.observers.find(name);
        if (it != c.observers.end())
            copy = it->second;
    }
    for (NotificationCallback cb : copy)
        cb(&c, nullptr, name, nullptr, userInfo);
}

void TelephonyObserverRedirect::addObserverwithCallback(rv::TelephonyCenter &center, NotificationCallback callback,
                                                        const QString &name)
{
    // No observer, no object, deliver immediately (4), as the platform is asked everywhere.
    CTTelephonyCenterAddObserver(&center, nullptr, callback, name, nullptr, 4);
}

void TelephonyObserverRedirect::addObserverwithCallback(NotificationCallback callback, const QString &name)
{
    addObserverwithCallback(*CTTelephonyCenterGetDefault(), callback, name);
}

#include "notify/DarwinCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>

namespace rv {

DBusDarwinCenter::DBusDarwinCenter() = default;

void DBusDarwinCenter::addObserver(const QString &name, Handler handler)
{
    bool first = false;
    {
        std::lock_guard guard(lock_);
        first = handlers_.empty();
        handlers_[name].push_back(std::move(handler));
    }
    if (!first)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return; // no bus: nothing can arrive, and start-up goes on
    // One match rule for every name: a rule per name cost each host a bus round of its own at
    // start, and the few names it does not observe are dropped on arrival (deliver()).
    bus.connect(QString(), QLatin1String(kPath), QLatin1String(kInterface), QLatin1String(kMember), this,
                SLOT(deliver(QString)));
}

void DBusDarwinCenter::post(const QString &name)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface),
                                                     QLatin1String(kMember));
    signal << name;
    bus.send(signal);
}

void DBusDarwinCenter::deliver(const QString &name)
{
    std::vector<Handler> copy;
    {
        std::lock_guard guard(lock_);
        auto it = handlers_.find(name);
        if (it == handlers_.end())
            return;
        copy = it->second;
    }
    // Outside the lock: a handler may register or post in turn.
    for (const Handler &h : copy)
        h(name);
}

QStringList DBusDarwinCenter::observedNames() const
{
    std::lock_guard guard(lock_);
    QStringList names;
    for (const auto &[name, list] : handlers_)
        names << name;
    return names;
}

DBusDarwinCenter &DBusDarwinCenter::shared()
{
    // Whichever thread asks first builds the object; the move to the application's thread makes
    // the bus run deliver there.
    static DBusDarwinCenter *center = [] {
        auto *c = new DBusDarwinCenter; // lives as long as the process
        if (QCoreApplication *app = QCoreApplication::instance())
            if (c->thread() != app->thread())
                c->moveToThread(app->thread());
        return c;
    }();
    return *center;
}

} // namespace rv

/*
 * Routes named events to listeners registered under names. One mutex guards two maps: listeners by
 * name, and the ordered listener names bound to each event. Bindings stay plain names until an
 * event is sent, so one may be made before its listener registers, and a name with no listener is
 * passed over. Sending gathers shared pointers under the lock, then calls the listeners after
 * releasing it.
 */
#include "activator/LAActivator.h"
#include "foundation/PropertyList.h"

LAActivator *LAActivator::sharedInstance()
{
    static LAActivator *activator = new LAActivator; // lives as long as the process
    return activator;
}

bool LAActivator::registerListener(std::unique_ptr<LAListener> listener, const QString &name)
{
    if (!listener || name.isEmpty())
        return false;
    std::lock_guard guard(lock_);
    // try_emplace leaves a taken name untouched and reports false in second.
    return listeners_.try_emplace(name, std::shared_ptr<LAListener>(std::move(listener))).second;
}

bool LAActivator::hasListenerWithName(const QString &name) const
{
    std::lock_guard guard(lock_);
    return listeners_.count(name) != 0;
}

QStringList LAActivator::availableListenerNames() const
{
    std::lock_guard guard(lock_);
    QStringList names;
    for (const auto &[name, listener] : listeners_)
        names << name;
    return names;
}

void LAActivator::assignEvent(const QString &eventName, const QString &listenerName)
{
    std::lock_guard guard(lock_);
    QStringList &bound = assignments_[eventName];
    if (!bound.contains(listenerName))
        bound << listenerName;
}

QStringList LAActivator::listenersForEvent(const QString &eventName) const
{
    std::lock_guard guard(lock_);
    const auto it = assignments_.find(eventName);
    return it == assignments_.end() ? QStringList() : it->second;
}

bool LAActivator::loadAssignments(const QString &file)
{
    const auto bindings = rv::plist::readDictionary(file);
    if (!bindings)
        return false;
    for (auto it = bindings->cbegin(); it != bindings->cend(); ++it) {
        const QStringList listeners =
            it.value().typeId() == QMetaType::QString ? QStringList{it.value().toString()} : it.value().toStringList();
        // assignEvent takes the lock for each binding, so this loop must not hold it: std::mutex
        // is not recursive. New bindings join those already there.
        for (const QString &listener : listeners)
            if (!listener.isEmpty())
                assignEvent(it.key(), listener);
    }
    return true;
}

LAActivator::Delivery LAActivator::sendEventToListener(const QString &name, EventKind kind)
{
    std::vector<std::shared_ptr<LAListener>> targets;
    {
        std::lock_guard guard(lock_);
        // A listener name wins over an event of the same name, whose bindings are then not
        // consulted.
        if (auto it = listeners_.find(name); it != listeners_.end()) {
            targets.push_back(it->second);
        } else if (auto bound = assignments_.find(name); bound != assignments_.end()) {
            for (const QString &listenerName : bound->second)
                if (auto l = listeners_.find(listenerName); l != listeners_.end())
                    targets.push_back(l->second);
        }
    }
    // Listeners run outside the lock: one may register another or fire an event in turn.
    Delivery result;
    // All targets share this one event, so a mark set by one is seen by the next. If the second of
    // three handles it, the third gets activatorOtherListenerDidHandleEvent.
    LAEvent event(name);
    for (const auto &listener : targets) {
        result.delivered = true;
        switch (kind) {
        case EventKind::Receive:
            if (event.handled())
                listener->activatorOtherListenerDidHandleEvent(this, &event);
            else
                listener->activatorReceiveEvent(this, &event);
            break;
        case EventKind::Abort:
            listener->activatorAbortEvent(this, &event);
            break;
        case EventKind::Deactivate:
            listener->activatorReceiveDeactivateEvent(this, &event);
            break;
        }
    }
    result.handled = event.handled();
    return result;
}

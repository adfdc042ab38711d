#pragma once
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The action framework: listeners register under a name; events the user triggers (a gesture,
// a button) reach the listener bound to them, or the listener named directly.

class LAActivator;

// One occurrence of a user event. A listener marks it handled to consume it.
class LAEvent {
public:
    explicit LAEvent(QString name, QString mode = QStringLiteral("springboard"))
        : name_(std::move(name)), mode_(std::move(mode)) {}
    const QString &name() const { return name_; }
    const QString &mode() const { return mode_; }
    void setHandled(bool handled) { handled_ = handled; }
    bool handled() const { return handled_; }

private:
    QString name_;
    QString mode_;
    bool handled_ = false;
};

// Called on the main thread. Every operation is optional.
class LAListener {
public:
    virtual ~LAListener() = default;
    virtual void activatorReceiveEvent(LAActivator *activator, LAEvent *event) { (void)activator, (void)event; }
    virtual void activatorAbortEvent(LAActivator *activator, LAEvent *event) { (void)activator, (void)event; }
    virtual void activatorOtherListenerDidHandleEvent(LAActivator *activator, LAEvent *event)
    {
        (void)activator, (void)event;
    }
    virtual void activatorReceiveDeactivateEvent(LAActivator *activator, LAEvent *event)
    {
        (void)activator, (void)event;
    }
};

class LAActivator {
public:
    enum class EventKind { Receive, Abort, Deactivate };

    // What became of one event sent.
    struct Delivery {
        bool delivered = false; // some listener received it
        bool handled = false;   // and consumed it
    };

    LAActivator() = default;
    LAActivator(const LAActivator &) = delete;
    LAActivator &operator=(const LAActivator &) = delete;

    static LAActivator *sharedInstance();

    // The framework keeps the listener for the life of the process. A name already taken keeps
    // its first listener; false then (and the new one is dropped).
    bool registerListener(std::unique_ptr<LAListener> listener, const QString &name);
    bool hasListenerWithName(const QString &name) const;
    QStringList availableListenerNames() const;

    // Binds a user event to a listener; an event may have several, asked in binding order.
    void assignEvent(const QString &eventName, const QString &listenerName);
    // The listeners bound to an event, in binding order.
    QStringList listenersForEvent(const QString &eventName) const;
    // The user's bindings as the framework keeps them: a property list whose dictionary maps an
    // event name to a listener name or a list of them. False (nothing bound) for a file that is
    // missing or unreadable.
    bool loadAssignments(const QString &file);

    // The user triggered `name`: a listener name reaches that listener; an event name reaches
    // the listeners bound to it. On Receive the first listener that handles the event consumes
    // it and the rest hear that another listener did.
    Delivery sendEventToListener(const QString &name, EventKind kind = EventKind::Receive);

private:
    mutable std::mutex lock_;
    std::map<QString, std::shared_ptr<LAListener>> listeners_;
    std::map<QString, QStringList> assignments_;
};

#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace rv {

// System-wide notifications that carry nothing but a name. Handlers run on the main thread of
// the observing process; the poster receives its own notification too.
class NotificationCenter {
public:
    using Handler = std::function<void(const QString &name)>;
    virtual ~NotificationCenter() = default;
    virtual void addObserver(const QString &name, Handler handler) = 0;
    virtual void post(const QString &name) = 0; // any thread; never fails
};

// The Darwin center over the D-Bus session bus: every post is a broadcast signal
//   path "/com/fernhollow/Ringvane/Darwin", interface "com.fernhollow.Ringvane.Darwin",
//   member "Notification", one string argument: the name.
// A process subscribes once, with its first observer, and hands each notification to the
// handlers of its name; names nobody here observes are dropped on arrival.
class DBusDarwinCenter final : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    static constexpr auto kPath = "/com/fernhollow/Ringvane/Darwin";
    static constexpr auto kInterface = "com.fernhollow.Ringvane.Darwin";
    static constexpr auto kMember = "Notification";

    DBusDarwinCenter();
    void addObserver(const QString &name, Handler handler) override;
    void post(const QString &name) override;

    // The process's center, living on the main thread.
    static DBusDarwinCenter &shared();

    // Names with at least one observer in this process, sorted (the host's automation lists them).
    QStringList observedNames() const;

private Q_SLOTS:
    void deliver(const QString &name);

private:
    mutable std::mutex lock_;
    std::map<QString, std::vector<Handler>> handlers_;
};

} // namespace rv

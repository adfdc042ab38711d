#pragma once
// The second way the alert centre presents what it shows: desktop notifications
// (org.freedesktop.Notifications), for a user who is in another application than ours, such as
// an outside dialer. Every alert and menu of the centre is also a notification while it is on
// screen: its title and message, its buttons as the notification's actions in their order;
// invoking one is tapping that button. A notification of its own can be added too (the in-call
// note). Without a notification server nothing changes but that nothing is shown there.
#include "uikit/AlertCenter.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

class QDBusMessage;

namespace rv {

class DesktopNotifications final : public QObject {
    Q_OBJECT
public:
    DesktopNotifications(AlertCenter &alerts, QDBusConnection bus, QString appName, QObject *parent = nullptr);
    ~DesktopNotifications() override;
    Q_DISABLE_COPY(DesktopNotifications)

    // A notification of the caller's own under `key`, shown until withdrawn; `actions` are
    // button titles, `onAction` gets the index of the one invoked. Shown again, it is replaced.
    void post(const QString &key, const QString &summary, const QString &body, const QStringList &actions = {},
              std::function<void(int index)> onAction = {});
    void withdraw(const QString &key);

    // The summaries of what the server shows now, oldest key first.
    QStringList shownSummaries() const;

private Q_SLOTS:
    void actionInvoked(uint id, const QString &actionKey);
    void notificationClosed(uint id, uint reason);

private:
    struct Shown {
        uint serverId = 0;      // 0 until the server answered, and once it closed it
        bool pending = true;    // Notify has not been answered yet
        bool withdrawn = false; // gone before the server answered: closed once it does
        QString summary;
        std::function<void(int)> onAction;
    };

    void sync();
    void show(const QString &key, const QString &summary, const QString &body, const QStringList &actions,
              std::function<void(int)> onAction, bool resident);
    void close(const QString &key);

    AlertCenter &alerts_;
    QDBusConnection bus_;
    const QString appName_;
    std::map<QString, Shown> shown_; // by key: "alert-N" for the centre's items, the caller's own
    bool serverMissingLogged_ = false;
};

} // namespace rv

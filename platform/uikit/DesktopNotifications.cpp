#include "uikit/DesktopNotifications.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QPointer>

#include <set>

Q_LOGGING_CATEGORY(lcNotifications, "ringvane.notifications", QtInfoMsg)

namespace rv {

namespace {
constexpr auto kService = "org.freedesktop.Notifications";
constexpr auto kPath = "/org/freedesktop/Notifications";
constexpr auto kInterface = "org.freedesktop.Notifications";
constexpr auto kItemPrefix = "alert-";
} // namespace

DesktopNotifications::DesktopNotifications(AlertCenter &alerts, QDBusConnection bus, QString appName, QObject *parent)
    : QObject(parent), alerts_(alerts), bus_(std::move(bus)), appName_(std::move(appName))
{
    bus_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("NotificationClosed"),
                 this, SLOT(notificationClosed(uint, uint)));
    // The centre changes on any thread; its notifications follow on this one.
    connect(&alerts_, &AlertCenter::changed, this, &DesktopNotifications::sync, Qt::QueuedConnection);
    sync();
}

DesktopNotifications::~DesktopNotifications()
{
    for (const auto &[key, shown] : shown_)
        if (shown.serverId) {
            QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                            QLatin1String(kInterface), QStringLiteral("CloseNotification"));
            m << shown.serverId;
            bus_.send(m);
        }
}

void DesktopNotifications::sync()
{
    std::set<QString> current;
    for (const ScreenItem &item : alerts_.items()) {
        const QString key = QLatin1String(kItemPrefix) + QString::number(item.id);
        current.insert(key);
        if (shown_.count(key))
            continue;
        const AlertId id = item.id;
        QPointer<AlertCenter> alerts(&alerts_);
        // A title-less menu (the ask menu) is named by the application.
        show(key, item.title.isEmpty() ? appName_ : item.title, item.message, item.buttons,
             [alerts, id](int index) {
                 if (alerts)
                     alerts->tap(id, index);
             },
             item.kind == ScreenItem::Kind::ActionSheet || !item.buttons.isEmpty());
    }
    std::vector<QString> gone;
    for (const auto &[key, shown] : shown_)
        if (key.startsWith(QLatin1String(kItemPrefix)) && !current.count(key))
            gone.push_back(key);
    for (const QString &key : gone)
        close(key);
}

void DesktopNotifications::post(const QString &key, const QString &summary, const QString &body, const QStringList &actions,
                                std::function<void(int)> onAction)
{
    show(key, summary, body, actions, std::move(onAction), true);
}

void DesktopNotifications::withdraw(const QString &key)
{
    close(key);
}

void DesktopNotifications::show(const QString &key, const QString &summary, const QString &body, const QStringList &actions,
                                std::function<void(int)> onAction, bool resident)
{
    uint replaces = 0;
    if (auto it = shown_.find(key); it != shown_.end())
        replaces = it->second.serverId;
    Shown &shown = shown_[key];
    shown.pending = true;
    shown.summary = summary;
    shown.onAction = std::move(onAction);
    shown.withdrawn = false;
    // Each action's key is its button's index; "default" (a click on the body) is not one.
    QStringList pairs;
    for (int i = 0; i < actions.size(); ++i)
        pairs << QString::number(i) << actions.at(i);
    QVariantMap hints;
    if (resident)
        hints.insert(QStringLiteral("resident"), true); // stays after an action, until it is closed here
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(resident ? 2 : 1)));
    QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                                                    QStringLiteral("Notify"));
    // No server started for it: a session without one simply shows nothing.
    m.setAutoStartService(false);
    // An alert waits for the user, as on the phone: it never expires by itself.
    m << appName_ << replaces << QString() << summary << body << pairs << hints << qint32(resident ? 0 : -1);
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(m, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key, watcher] {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        auto it = shown_.find(key);
        if (reply.isError()) {
            if (!serverMissingLogged_)
                qCInfo(lcNotifications).noquote() << "no desktop notifications:" << reply.error().message();
            serverMissingLogged_ = true;
            if (it != shown_.end() && it->second.serverId == 0)
                shown_.erase(it);
            return;
        }
        serverMissingLogged_ = false;
        if (it == shown_.end())
            return;
        it->second.pending = false;
        it->second.serverId = reply.value();
        if (it->second.withdrawn)
            close(key);
    });
}

void DesktopNotifications::close(const QString &key)
{
    auto it = shown_.find(key);
    if (it == shown_.end())
        return;
    if (it->second.pending) {
        it->second.withdrawn = true; // closed once the server has said its id
        return;
    }
    if (it->second.serverId == 0) {
        shown_.erase(it); // the server closed it already
        return;
    }
    QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                                                    QStringLiteral("CloseNotification"));
    m << it->second.serverId;
    bus_.asyncCall(m, 5000);
    shown_.erase(it);
}

void DesktopNotifications::actionInvoked(uint id, const QString &actionKey)
{
    bool ok = false;
    const int index = actionKey.toInt(&ok);
    if (!ok)
        return;
    for (auto &[key, shown] : shown_) {
        if (shown.serverId != id)
            continue;
        // Copied out: tapping changes the centre, which may close this very entry.
        const auto onAction = shown.onAction;
        if (onAction)
            onAction(index);
        return;
    }
}

void DesktopNotifications::notificationClosed(uint id, uint)
{
    // Closed by the user or the server: what it showed stays in our window, where it can still
    // be answered; a later change shows it anew only if it is a new item.
    for (auto it = shown_.begin(); it != shown_.end(); ++it)
        if (it->second.serverId == id) {
            it->second.serverId = 0;
            it->second.onAction = {};
            return;
        }
}

QStringList DesktopNotifications::shownSummaries() const
{
    QStringList out;
    for (const auto &[key, shown] : shown_)
        if (shown.serverId && !shown.withdrawn)
            out << shown.summary;
    return out;
}

} // namespace rv

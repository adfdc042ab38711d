#pragma once
// A named messaging centre between processes of the phone (the platform's
// CPDistributedMessagingCenter) over the D-Bus session bus:
//   the server owns the bus name derived from the centre's name (the name itself when it is a
//   valid bus name) and exports path "/" + name with '.' → '/', interface
//   "com.fernhollow.Ringvane.MessagingCenter", one-way method
//   Message(s messageName, ay userInfo) where userInfo is an XML property list of a dictionary.
// Messages are handled on the thread that started the server, one at a time, in order.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace rv {

// Who sent a message, as the bus vouches for it.
struct MessageOrigin {
    QString sender;               // the sender's unique bus name
    bool sameUser = false;        // the bus reports the sender runs as this process's user
    bool ownsTrustedName = false; // the sender currently owns the name given to setTrustedSenderName
};

} // namespace rv

class CPDistributedMessagingCenter final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.fernhollow.Ringvane.MessagingCenter")
public:
    using Handler =
        std::function<void(const QString &messageName, const QVariantMap &userInfo, const rv::MessageOrigin &origin)>;

    static constexpr auto kInterface = "com.fernhollow.Ringvane.MessagingCenter";
    static constexpr auto kMethod = "Message";
    // Larger messages are dropped unread: the system's messages are a few hundred bytes.
    static constexpr qsizetype kMaxMessageBytes = 64 * 1024;

    static std::unique_ptr<CPDistributedMessagingCenter>
    centerNamed(const QString &name, const QDBusConnection &connection = QDBusConnection::sessionBus());
    ~CPDistributedMessagingCenter() override;

    QString name() const { return name_; }
    QString busName() const;
    QString objectPath() const;

    // Owns the centre's bus name and serves on the calling thread. False when there is no
    // bus or another process serves the centre already.
    bool runServerOnCurrentThread();
    void registerForMessageName(const QString &messageName, Handler handler);
    // One-way: returns once the message is queued; nothing waits for the server, nor for a
    // server to exist. False when the message could not even be queued.
    bool sendMessageName(const QString &messageName, const QVariantMap &userInfo);

    // Identity of a sender: owns a well-known name on this centre's connection.
    bool claimSenderName(const QString &wellKnownName);
    // The server reports in each message's origin whether its sender owns this name.
    void setTrustedSenderName(const QString &wellKnownName);

public Q_SLOTS:
    Q_SCRIPTABLE Q_NOREPLY void Message(const QString &messageName, const QByteArray &userInfo,
                                        const QDBusMessage &message);

private:
    CPDistributedMessagingCenter(const QString &name, const QDBusConnection &connection);
    rv::MessageOrigin originOf(const QDBusMessage &message) const;

    const QString name_;
    QDBusConnection connection_;
    bool serving_ = false;
    mutable std::mutex lock_;
    std::map<QString, Handler> handlers_;
    QString trustedSenderName_;
};

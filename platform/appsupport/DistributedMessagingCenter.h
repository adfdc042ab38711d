#pragma once
// A named messaging centre between processes of the phone (the platform's
// CPDistributedMessagingCenter) over the D-Bus session bus, as the contract
// dbus/com.fernhollow.Ringvane.MessagingCenter.xml describes it:
//   the server owns the bus name derived from the centre's name (the name itself when it is a
//   valid bus name) and exports path "/" + name with '.' → '/', interface
//   "com.fernhollow.Ringvane.MessagingCenter", one-way method
//   Message(s message_name, ay user_info) where user_info is an XML property list of a dictionary.
// Messages are handled on the thread that started the server, one at a time, in order.
// A server that names a trusted sender hears nobody else: each message's sender is checked
// first, its size next, and only then is its property list parsed.
#include "foundation/ProcessIdentity.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace rv {

// Who sent a message, as the bus vouches for it.
struct MessageOrigin {
    QString sender;               // the sender's unique bus name
    qint64 pid = 0;               // its process, when the bus knows it (looked up for owners of the trusted name)
    bool sameUser = false;        // the bus reports the sender runs as this process's user
    bool ownsTrustedName = false; // the sender currently owns the trusted sender's name
};

// The one sender a server hears: the owner of `name` that is `process`, run by this user.
// Without a process nobody is heard.
struct TrustedSender {
    QString name;
    std::optional<ProcessIdentity> process;
};

} // namespace rv

class CPDistributedMessagingCenter final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    using Handler =
        std::function<void(const QString &messageName, const QVariantMap &userInfo, const rv::MessageOrigin &origin)>;
    // Told of each message dropped unread because of its sender.
    using RefusalHandler = std::function<void(const QString &messageName, const rv::MessageOrigin &origin)>;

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
    // From now on the server hands on only messages of this sender, for every message name
    // registered now or later; the others go to the refusal handler, unparsed.
    void setTrustedSender(rv::TrustedSender sender);
    void setRefusalHandler(RefusalHandler handler);

    // The interface's one method, called by the adaptor generated from the contract.
    void Message(const QString &messageName, const QByteArray &userInfo);

private:
    CPDistributedMessagingCenter(const QString &name, const QDBusConnection &connection);
    // Fills `origin` and says whether the sender may be heard.
    bool senderIsTrusted(const QDBusMessage &message, rv::MessageOrigin &origin);

    const QString name_;
    QDBusConnection connection_;
    bool serving_ = false;
    mutable std::mutex lock_;
    std::map<QString, Handler> handlers_;
    std::optional<rv::TrustedSender> trusted_;
    RefusalHandler refused_;
    // The last owner of the trusted name that was looked at, and what it was: a connection
    // never changes its process, so its next messages need no second look.
    struct CheckedSender {
        QString sender;
        qint64 pid = 0;
        bool sameUser = false;
        bool trusted = false;
    } checked_;
};

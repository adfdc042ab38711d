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
// first, its size next, and only then is its property list parsed. The check asks the bus
// nothing per message: the trusted name's owner is followed through the bus's own
// NameOwnerChanged signals, and each new owner's user and process are asked once, without
// waiting; its messages meanwhile wait (a few) until the answer is in.
#include "foundation/ProcessIdentity.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace rv {

// Who sent a message, as the bus vouches for it.
struct MessageOrigin {
    QString sender;               // the sender's unique bus name
    qint64 pid = 0;               // its process, when the bus knows it (known for owners of the trusted name)
    bool sameUser = false;        // the bus reports the sender runs as this process's user (known for owners of the trusted name)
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
    // Told of messages dropped unread because of their sender, at most once a second: the
    // message name is already made printable and cut to kMaxLoggedNameChars, and
    // `alsoDropped` counts the refusals since the last report that were not told.
    using RefusalHandler =
        std::function<void(const QString &messageName, const rv::MessageOrigin &origin, int alsoDropped)>;

    static constexpr auto kInterface = "com.fernhollow.Ringvane.MessagingCenter";
    static constexpr auto kMethod = "Message";
    // Larger messages are dropped unread: the system's messages are a few hundred bytes.
    static constexpr qsizetype kMaxMessageBytes = 64 * 1024;
    static constexpr qsizetype kMaxLoggedNameChars = 64;
    // Messages of a new owner of the trusted name kept while its process is being asked.
    static constexpr size_t kMaxHeldMessages = 32;
    static constexpr int kRefusalReportIntervalMs = 1000;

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
    // registered now or later; the others go to the refusal handler, unparsed. Called on the
    // thread that serves.
    void setTrustedSender(rv::TrustedSender sender);
    void setRefusalHandler(RefusalHandler handler);
    // Every message refused for its sender so far, told or not.
    quint64 refusedMessages() const { return refusedMessages_; }

    // The interface's one method, called by the adaptor generated from the contract.
    void Message(const QString &messageName, const QByteArray &userInfo);

private Q_SLOTS:
    void nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    CPDistributedMessagingCenter(const QString &name, const QDBusConnection &connection);

    enum class Verdict { Heard, Refused, Wait };
    // From what is known of the trusted name's owner; fills `origin`. Asks the bus nothing.
    Verdict senderIsTrusted(const QString &sender, rv::MessageOrigin &origin) const;
    void deliver(const QString &messageName, const QByteArray &userInfo, const rv::MessageOrigin &origin);
    void refuse(const QString &messageName, const rv::MessageOrigin &origin);
    // The trusted name has a new owner (empty: none): its process is asked for, once.
    void ownerChanged(const QString &owner);
    void ownerChecked(quint64 generation, const QString &owner, bool sameUser, qint64 pid);
    void askOwnerAgain();
    // Hands on or refuses what waited, as far as what is known now allows.
    void releaseHeld();

    const QString name_;
    QDBusConnection connection_;
    bool serving_ = false;
    mutable std::mutex lock_; // the handlers, which any thread may register
    std::map<QString, Handler> handlers_;
    RefusalHandler refused_;

    // The rest belongs to the serving thread.
    std::optional<rv::TrustedSender> trusted_;
    struct Owner {
        enum class Known { NotYet, Nobody, Checking, Checked } known = Known::NotYet;
        QString sender; // unique name
        qint64 pid = 0;
        bool sameUser = false;
        bool trusted = false;
    } owner_;
    quint64 generation_ = 0; // bumped at every change of trusted sender or owner
    struct Held {
        QString sender;
        QString messageName;
        QByteArray userInfo;
        quint64 seq = 0;
    };
    std::deque<Held> held_;
    quint64 nextHeldSeq_ = 0;
    // While nobody is known to own the name, a message may still come from a new owner whose
    // NameOwnerChanged QtDBus has not handed over yet: the bus is asked again (one question at a
    // time, never waited for) before such a message is refused.
    bool reasking_ = false;
    QString watchedName_; // whose NameOwnerChanged this object hears
    QElapsedTimer lastRefusalReport_;
    int unreportedRefusals_ = 0;
    quint64 refusedMessages_ = 0;
};

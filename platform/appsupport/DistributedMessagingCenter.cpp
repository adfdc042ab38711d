/*
 * Carries named messages between processes over D-Bus, with one class playing both ends. Both
 * derive the same bus name and object path from the centre's name, so a sender needs nothing else
 * to reach the server. A sender turns its map into an XML property list and queues a one-way call;
 * on the serving side the Message slot finds the handler, checks the payload, works out the
 * sender's origin and runs the handler. One mutex guards the handler table and the trusted name,
 * and is released before bus queries and before the handler runs.
 */
#include "appsupport/DistributedMessagingCenter.h"

#include "foundation/PropertyList.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QRegularExpression>

#include <unistd.h>

std::unique_ptr<CPDistributedMessagingCenter> CPDistributedMessagingCenter::centerNamed(const QString &name,
                                                                                        const QDBusConnection &connection)
{
    return std::unique_ptr<CPDistributedMessagingCenter>(new CPDistributedMessagingCenter(name, connection));
}

CPDistributedMessagingCenter::CPDistributedMessagingCenter(const QString &name, const QDBusConnection &connection)
    : name_(name), connection_(connection)
{
}

CPDistributedMessagingCenter::~CPDistributedMessagingCenter()
{
    // Set only once name and object are both registered, so a centre that merely sends has nothing
    // to release.
    if (serving_) {
        connection_.unregisterObject(objectPath());
        connection_.unregisterService(busName());
    }
}

QString CPDistributedMessagingCenter::busName() const
{
    // Bus name elements allow letters, digits, '_' and '-'; anything else becomes '_'.
    QString out = name_;
    static const QRegularExpression invalid(QStringLiteral("[^A-Za-z0-9_.-]"));
    out.replace(invalid, QStringLiteral("_"));
    // A bus name needs at least two elements: "my centre" becomes "my_centre", then
    // "center.my_centre".
    if (!out.contains(QLatin1Char('.')))
        out.prepend(QLatin1String("center."));
    return out;
}

QString CPDistributedMessagingCenter::objectPath() const
{
    QString out = busName();
    // Object paths allow no '-', and each dot starts a new element: "com.a-b.c" gives
    // "/com/a_b/c".
    out.replace(QLatin1Char('-'), QLatin1Char('_'));
    out.replace(QLatin1Char('.'), QLatin1Char('/'));
    return QLatin1Char('/') + out;
}

bool CPDistributedMessagingCenter::runServerOnCurrentThread()
{
    if (serving_)
        return true;
    if (!connection_.isConnected())
        return false;
    if (!connection_.registerService(busName()))
        return false;
    if (!connection_.registerObject(objectPath(), this, QDBusConnection::ExportScriptableSlots)) {
        // Give the name back, or this process would hold it with no object behind it.
        connection_.unregisterService(busName());
        return false;
    }
    serving_ = true;
    return true;
}

void CPDistributedMessagingCenter::registerForMessageName(const QString &messageName, Handler handler)
{
    std::lock_guard guard(lock_);
    handlers_[messageName] = std::move(handler);
}

bool CPDistributedMessagingCenter::sendMessageName(const QString &messageName, const QVariantMap &userInfo)
{
    if (!connection_.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(busName(), objectPath(), QLatin1String(kInterface),
                                                       QLatin1String(kMethod));
    call << messageName << rv::plist::toXml(QVariant(userInfo));
    // A server that is not running is not started for us: the message is simply lost.
    call.setAutoStartService(false);
    // send() marks a call as expecting no reply and returns at once.
    return connection_.send(call);
}

bool CPDistributedMessagingCenter::claimSenderName(const QString &wellKnownName)
{
    return connection_.isConnected() && connection_.registerService(wellKnownName);
}

void CPDistributedMessagingCenter::setTrustedSenderName(const QString &wellKnownName)
{
    std::lock_guard guard(lock_);
    trustedSenderName_ = wellKnownName;
}

// Both flags start false and turn true only on a valid reply from the bus, so a failed lookup
// grants nothing.
rv::MessageOrigin CPDistributedMessagingCenter::originOf(const QDBusMessage &message) const
{
    rv::MessageOrigin origin;
    origin.sender = message.service();
    QDBusConnectionInterface *bus = connection_.interface();
    if (!bus || origin.sender.isEmpty())
        return origin;
    const QDBusReply<uint> uid = bus->serviceUid(origin.sender);
    origin.sameUser = uid.isValid() && uid.value() == ::getuid();
    QString trusted;
    {
        std::lock_guard guard(lock_);
        trusted = trustedSenderName_;
    }
    if (!trusted.isEmpty()) {
        const QDBusReply<QString> owner = bus->serviceOwner(trusted);
        // Both sides are unique names, so this asks who holds the trusted name right now.
        origin.ownsTrustedName = owner.isValid() && owner.value() == origin.sender;
    }
    return origin;
}

void CPDistributedMessagingCenter::Message(const QString &messageName, const QByteArray &userInfo,
                                           const QDBusMessage &message)
{
    Handler handler;
    {
        std::lock_guard guard(lock_);
        auto it = handlers_.find(messageName);
        if (it == handlers_.end())
            return;
        // Copied, so the handler may itself register handlers without a deadlock, and a
        // replacement meanwhile does not destroy the running function.
        handler = it->second;
    }
    if (userInfo.size() > kMaxMessageBytes)
        return;
    QVariantMap info;
    // An empty payload reaches the handler as an empty map.
    if (!userInfo.isEmpty()) {
        const std::optional<QVariant> parsed = rv::plist::fromData(userInfo);
        if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
            return; // not a dictionary: not a message of this centre
        info = parsed->toMap();
    }
    handler(messageName, info, originOf(message));
}

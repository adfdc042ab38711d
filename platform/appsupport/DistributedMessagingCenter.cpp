#include "appsupport/DistributedMessagingCenter.h"

#include "foundation/PropertyList.h"
#include "messagingcenteradaptor.h"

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
    new MessagingCenterAdaptor(this); // owned by this object, found by QtDBus when it is exported
}

CPDistributedMessagingCenter::~CPDistributedMessagingCenter()
{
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
    if (!out.contains(QLatin1Char('.')))
        out.prepend(QLatin1String("center."));
    return out;
}

QString CPDistributedMessagingCenter::objectPath() const
{
    QString out = busName();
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
    if (!connection_.registerObject(objectPath(), this, QDBusConnection::ExportAdaptors)) {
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

void CPDistributedMessagingCenter::setTrustedSender(rv::TrustedSender sender)
{
    std::lock_guard guard(lock_);
    trusted_ = std::move(sender);
    checked_ = CheckedSender();
}

void CPDistributedMessagingCenter::setRefusalHandler(RefusalHandler handler)
{
    std::lock_guard guard(lock_);
    refused_ = std::move(handler);
}

bool CPDistributedMessagingCenter::senderIsTrusted(const QDBusMessage &message, rv::MessageOrigin &origin)
{
    origin.sender = message.service();
    QDBusConnectionInterface *bus = connection_.interface();
    std::optional<rv::TrustedSender> trusted;
    CheckedSender checked;
    {
        std::lock_guard guard(lock_);
        trusted = trusted_;
        checked = checked_;
    }
    if (!bus || origin.sender.isEmpty())
        return !trusted;
    if (!trusted) { // an open centre: the origin only informs the handler
        const QDBusReply<uint> uid = bus->serviceUid(origin.sender);
        origin.sameUser = uid.isValid() && uid.value() == ::getuid();
        return true;
    }
    if (!trusted->process)
        return false;
    // The name's owner first: one question to the bus about anyone else.
    const QDBusReply<QString> owner = bus->serviceOwner(trusted->name);
    origin.ownsTrustedName = owner.isValid() && owner.value() == origin.sender;
    if (!origin.ownsTrustedName)
        return false;
    if (checked.sender != origin.sender) {
        const QDBusReply<uint> uid = bus->serviceUid(origin.sender);
        const QDBusReply<uint> pid = bus->servicePid(origin.sender);
        checked.sender = origin.sender;
        checked.pid = pid.isValid() ? static_cast<qint64>(pid.value()) : 0;
        checked.sameUser = uid.isValid() && uid.value() == ::getuid();
        checked.trusted = checked.sameUser && pid.isValid() && trusted->process->is(checked.pid);
        std::lock_guard guard(lock_);
        if (trusted_ && trusted_->name == trusted->name && trusted_->process == trusted->process)
            checked_ = checked;
    }
    origin.pid = checked.pid;
    origin.sameUser = checked.sameUser;
    return checked.trusted;
}

void CPDistributedMessagingCenter::Message(const QString &messageName, const QByteArray &userInfo)
{
    // Sender first, size next, parse last: nobody else gets to make us parse anything.
    if (!calledFromDBus())
        return; // only a peer on the bus sends messages
    rv::MessageOrigin origin;
    if (!senderIsTrusted(message(), origin)) {
        RefusalHandler refused;
        {
            std::lock_guard guard(lock_);
            refused = refused_;
        }
        if (refused)
            refused(messageName, origin);
        return;
    }
    if (userInfo.size() > kMaxMessageBytes)
        return;
    Handler handler;
    {
        std::lock_guard guard(lock_);
        auto it = handlers_.find(messageName);
        if (it == handlers_.end())
            return;
        handler = it->second;
    }
    QVariantMap info;
    if (!userInfo.isEmpty()) {
        const std::optional<QVariant> parsed = rv::plist::fromData(userInfo);
        if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
            return; // not a dictionary: not a message of this centre
        info = parsed->toMap();
    }
    handler(messageName, info, origin);
}

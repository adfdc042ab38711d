#include "OutgoingCallDistributedMessageHandler.h"

#include "GVInterface.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "appsupport/DistributedMessagingCenter.h"
#include "foundation/PropertyList.h"

OutgoingCallDistributedMessageHandler::OutgoingCallDistributedMessageHandler(Role role,
                                                                             const QDBusConnection &connection)
    : messagingCenter_(CPDistributedMessagingCenter::centerNamed(QLatin1String(kCenterName), connection))
{
    if (role == Role::Server) {
        // The centre cuts the name short, escapes it and tells a flood once a second.
        messagingCenter_->setRefusalHandler([](const QString &name, const rv::MessageOrigin &origin, int alsoDropped) {
            if (alsoDropped > 0)
                Logger::log("%@ from %@ dropped: not the home-screen process of this user (and %@ more since)", name,
                            origin.sender, QString::number(alsoDropped));
            else
                Logger::log("%@ from %@ dropped: not the home-screen process of this user", name, origin.sender);
        });
        trustHomeScreenProcess(rv::homeScreenProcess());
        ready_ = messagingCenter_->runServerOnCurrentThread();
        if (!ready_)
            Logger::log("Call info center %@ cannot be served", QString::fromLatin1(kCenterName));
    } else {
        ready_ = messagingCenter_->claimSenderName(QLatin1String(kHomeScreenSenderName));
        if (!ready_)
            Logger::log("Bus name %@ cannot be owned: pending calls will not reach the phone",
                        QString::fromLatin1(kHomeScreenSenderName));
    }
}

OutgoingCallDistributedMessageHandler::~OutgoingCallDistributedMessageHandler() = default;

OutgoingCallDistributedMessageHandler &OutgoingCallDistributedMessageHandler::sharedSever()
{
    // The first call starts the server on the calling thread, so it matters which thread makes it.
    static auto *server = new OutgoingCallDistributedMessageHandler(Role::Server); // lives as long as the process
    return *server;
}

OutgoingCallDistributedMessageHandler &OutgoingCallDistributedMessageHandler::sharedClient()
{
    static auto *client = new OutgoingCallDistributedMessageHandler(Role::Client);
    return *client;
}

void OutgoingCallDistributedMessageHandler::trustHomeScreenProcess(std::optional<rv::ProcessIdentity> process)
{
    if (!process)
        Logger::log("No home-screen process is known: call info from it will not be heard");
    messagingCenter_->setTrustedSender(rv::TrustedSender{QLatin1String(kHomeScreenSenderName), process});
}

void OutgoingCallDistributedMessageHandler::registerForPendingCallInfo()
{
    registerForPendingCallInfo(OutgoingCallHandler::sharedInstance().callHistoryHandler());
}

void OutgoingCallDistributedMessageHandler::registerForPendingCallInfo(CallHistoryHandler &handler)
{
    messagingCenter_->registerForMessageName(
        QLatin1String(kPendingCallInfo),
        // Only the home screen's messages get here: the centre has checked the sender.
        [&handler](const QString &name, const QVariantMap &userInfo, const rv::MessageOrigin &) {
            handler.handlePendingCallforMessage(name, userInfo);
        });
    messagingCenter_->registerForMessageName(
        QLatin1String(kPendingCallVoid),
        // The same sender check: nobody but the home screen frees the phone's record.
        [&handler](const QString &name, const QVariantMap &userInfo, const rv::MessageOrigin &) {
            handler.handlePendingCallVoidMessage(name, userInfo);
        });
}

void OutgoingCallDistributedMessageHandler::sendPendingCallInfo(DialMode mode, const QString &target,
                                                                const QString &access, const QString &balance)
{
    QVariantMap info;
    info.insert(QLatin1String(kDialModeKey), static_cast<qint64>(mode));
    if (!target.isNull())
        info.insert(QLatin1String(kTargetNumberKey), target);
    if (!access.isNull())
        info.insert(QLatin1String(kAccessNumberKey), access);
    if (!balance.isNull())
        info.insert(QLatin1String(kGVBalanceKey), balance);
    // The phone drops a message past the centre's bound unread, and would then show the access
    // number: the call goes over without the balance rather than not at all.
    const auto size = [&info] { return rv::plist::toXml(QVariant(info)).size(); };
    if (size() > CPDistributedMessagingCenter::kMaxMessageBytes && info.contains(QLatin1String(kGVBalanceKey))) {
        Logger::log("PendingCallInfo sent without the balance: the message would pass %@ bytes",
                    QString::number(CPDistributedMessagingCenter::kMaxMessageBytes));
        info.remove(QLatin1String(kGVBalanceKey));
    }
    if (size() > CPDistributedMessagingCenter::kMaxMessageBytes) {
        Logger::log("PendingCallInfo not sent: the message would pass %@ bytes",
                    QString::number(CPDistributedMessagingCenter::kMaxMessageBytes));
        return;
    }
    messagingCenter_->sendMessageName(QLatin1String(kPendingCallInfo), info);
}

void OutgoingCallDistributedMessageHandler::sendPendingCallVoid(DialMode mode, const QString &target,
                                                                const QString &access)
{
    QVariantMap info;
    info.insert(QLatin1String(kDialModeKey), static_cast<qint64>(mode));
    if (!target.isNull())
        info.insert(QLatin1String(kTargetNumberKey), target);
    if (!access.isNull())
        info.insert(QLatin1String(kAccessNumberKey), access);
    messagingCenter_->sendMessageName(QLatin1String(kPendingCallVoid), info);
}

CallHandOver::PendingCallForwarder
OutgoingCallDistributedMessageHandler::pendingCallVoider(OutgoingCallDistributedMessageHandler &client)
{
    return [&client](DialMode mode, const QString &target, const QString &access) {
        client.sendPendingCallVoid(mode, target, access);
    };
}

CallHandOver::PendingCallForwarder
OutgoingCallDistributedMessageHandler::pendingCallForwarder(OutgoingCallDistributedMessageHandler &client,
                                                            GVInterface &gv)
{
    // The balance is read at each forwarded call, not when the forwarder is made. Both objects are
    // held by reference and must outlive it.
    return [&client, &gv](DialMode mode, const QString &target, const QString &access) {
        client.sendPendingCallInfo(mode, target, access, gv.gvBalance());
    };
}

CallHandOver::PendingCallForwarder OutgoingCallDistributedMessageHandler::pendingCallForwarder()
{
    return pendingCallForwarder(sharedClient(), GVInterface::sharedInstance());
}

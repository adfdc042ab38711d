#pragma once
#include "CallHandOver.h"
#include "DialMode.h"

#include "foundation/ProcessIdentity.h"

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>

class CallHistoryHandler;
class CPDistributedMessagingCenter;
class GVInterface;
namespace rv {
struct MessageOrigin;
}

// Carries a GV call set up in the home-screen process to the phone application, which shows
// and records it: one one-way "PendingCallInfo" message on a named messaging centre.
//
// The message decides which incoming call is answered automatically and which number the
// screen shows, so the phone application hears the centre only from the home-screen process the
// device started: the sender must own kHomeScreenSenderName (which the home-screen side's
// client claims on the bus), run as this user, and be that very process. Whoever else takes the
// name while the home screen is down, or first, is not heard; nothing it sends is parsed.
class OutgoingCallDistributedMessageHandler {
public:
    static constexpr auto kCenterName = "com.fernhollow.RingvaneProCallInfoCenter";
    static constexpr auto kPendingCallInfo = "PendingCallInfo";
    // The call a "PendingCallInfo" handed over will not come (set-up failed, cancelled, or the
    // dial was refused): mode, target and access number as that message had them.
    static constexpr auto kPendingCallVoid = "PendingCallVoid";
    static constexpr auto kDialModeKey = CallHandOver::kDialModeKey;
    static constexpr auto kTargetNumberKey = CallHandOver::kTargetNumberKey;
    static constexpr auto kAccessNumberKey = CallHandOver::kAccessNumberKey;
    static constexpr auto kGVBalanceKey = CallHandOver::kGVBalanceKey;
    static constexpr auto kHomeScreenSenderName = "com.fernhollow.RingvanePro.SpringBoard";

    enum class Role { Server, Client };
    // Server: serves the centre on the calling thread, hearing the home-screen process the
    // device named (rv::homeScreenProcess). Client: claims the sender name.
    explicit OutgoingCallDistributedMessageHandler(Role role,
                                                   const QDBusConnection &connection = QDBusConnection::sessionBus());
    ~OutgoingCallDistributedMessageHandler();
    OutgoingCallDistributedMessageHandler(const OutgoingCallDistributedMessageHandler &) = delete;
    OutgoingCallDistributedMessageHandler &operator=(const OutgoingCallDistributedMessageHandler &) = delete;

    static OutgoingCallDistributedMessageHandler &sharedSever();
    static OutgoingCallDistributedMessageHandler &sharedClient();

    // Server: "PendingCallInfo" and "PendingCallVoid" go to `handler`; without one, to this
    // process's record. Both are heard from the home-screen process only.
    void registerForPendingCallInfo();
    void registerForPendingCallInfo(CallHistoryHandler &handler);
    // Client: one-way; absent texts are left out of the message.
    void sendPendingCallInfo(DialMode mode, const QString &target, const QString &access, const QString &balance);
    void sendPendingCallVoid(DialMode mode, const QString &target, const QString &access);

    // Server: the process whose messages are heard from now on, for every message name
    // registered on the centre; nothing: no one.
    void trustHomeScreenProcess(std::optional<rv::ProcessIdentity> process);

    // Whether the role's set-up on the bus worked (serving, or owning the sender name).
    bool isReady() const { return ready_; }
    CPDistributedMessagingCenter &messagingCenter() { return *messagingCenter_; }

    // What start-up binds with CallHistoryHandler::setPendingCallForwarder in the home-screen
    // process: sends through `client` with the balance `gv` holds at that moment.
    static CallHandOver::PendingCallForwarder pendingCallForwarder(OutgoingCallDistributedMessageHandler &client,
                                                                         GVInterface &gv);
    // The same with the process's client (created now, so it claims its name early) and client.
    static CallHandOver::PendingCallForwarder pendingCallForwarder();
    // What start-up binds with CallHistoryHandler::setPendingCallVoider: sends through `client`.
    static CallHandOver::PendingCallForwarder pendingCallVoider(OutgoingCallDistributedMessageHandler &client);

private:
    std::unique_ptr<CPDistributedMessagingCenter> messagingCenter_;
    bool ready_ = false;
};

#include "CallHistoryHandler.h"

#include "Logger.h"
#include "OutgoingCallHandler.h"

CallHistoryHandler::CallHistoryHandler(OutgoingCallHandler *owner, const TweakServices &services)
    : outgoingCallHandler_(owner), services_(services)
{
}

bool CallHistoryHandler::testAndSetPendingGVCall()
{
    std::lock_guard guard(callHistoryLock_);
    if (pendingDialMode_.load() == kDialModeNone) {
        pendingDialMode_.store(kDialModeReserved);
        return false;
    }
    return true;
}

void CallHistoryHandler::setPendingCallType(DialMode mode, const QString &target, const QString &access)
{
    {
        std::lock_guard guard(callHistoryLock_);
        pendingDialMode_.store(mode);
        if (services_.isMobilePhone()) {
            pendingAccessNumber_ = access;
            pendingTargetNumber_ = target;
            return;
        }
    }
    // Elsewhere the phone application keeps the numbers. Sent after the lock is
    // released, as the receiver may take its own record's lock.
    if (forwarder_)
        forwarder_(mode, target, access);
}

void CallHistoryHandler::removePendingGVCall()
{
    // No lock: callers on the call-history side already hold it.
    Logger::log("Pending call flag is reset");
    pendingDialMode_.store(kDialModeNone);
}

void CallHistoryHandler::cleanUpPendingCall()
{
    const DialMode mode = pendingDialMode_.load();
    if ((mode == kDialModeGVDirect || mode == kDialModeGVCallback) && outgoingCallHandler_)
        outgoingCallHandler_->dismissCurrentAlert();
    removePendingGVCall();
}

QString CallHistoryHandler::pendingTargetNumber() const
{
    std::lock_guard guard(callHistoryLock_);
    return pendingTargetNumber_;
}

QString CallHistoryHandler::pendingAccessNumber() const
{
    std::lock_guard guard(callHistoryLock_);
    return pendingAccessNumber_;
}

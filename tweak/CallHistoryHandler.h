#pragma once
#include "DialMode.h"
#include "TweakServices.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

class OutgoingCallHandler;

// The pending-call record: one dial request at a time per process, and the pair of numbers
// (dialled target, number the phone will really see) carried to the call-history side.
class CallHistoryHandler {
public:
    // `owner` may be null in tests that exercise the record alone.
    CallHistoryHandler(OutgoingCallHandler *owner, const TweakServices &services);
    CallHistoryHandler(const CallHistoryHandler &) = delete;
    CallHistoryHandler &operator=(const CallHistoryHandler &) = delete;

    // True when the record was already busy; false when it was idle and is now reserved.
    bool testAndSetPendingGVCall();
    void setPendingCallType(DialMode mode, const QString &target, const QString &access);
    void removePendingGVCall();
    bool isPendingGVCall() const { return pendingDialMode_.load() != kDialModeNone; }
    void cleanUpPendingCall();

    void setAutoAnswerCallback(bool on) { autoAnswerCallback_.store(on); }
    bool autoAnswerCallback() const { return autoAnswerCallback_.load(); }

    DialMode pendingDialMode() const { return pendingDialMode_.load(); }
    QString pendingTargetNumber() const;
    QString pendingAccessNumber() const;

    // In the home-screen process a recorded GV call is handed to the phone application
    // (mode, target, access number); bound by start-up.
    using PendingCallForwarder = std::function<void(DialMode, const QString &, const QString &)>;
    void setPendingCallForwarder(PendingCallForwarder forwarder) { forwarder_ = std::move(forwarder); }

private:
    OutgoingCallHandler *outgoingCallHandler_;
    const TweakServices &services_;
    std::atomic<bool> autoAnswerCallback_{true};
    std::atomic<DialMode> pendingDialMode_{kDialModeNone};
    mutable std::mutex callHistoryLock_; // not recursive, by design
    QString pendingTargetNumber_;
    QString pendingAccessNumber_;
    PendingCallForwarder forwarder_;
};

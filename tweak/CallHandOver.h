#pragma once
#include "PendingCallRecord.h"

#include <QVariantMap>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

// The hand-over of GV calls between the two processes. The home screen hands each call it
// records to the phone application (and voids it there when it will not come); the phone
// application keeps a call handed over while its own record was busy beside the record, so
// it is still recognised when it shows. State under the call-history lock, but the count.
class CallHandOver {
public:
    // The entries of the "PendingCallInfo" and "PendingCallVoid" messages that carry a call.
    static constexpr auto kDialModeKey = "kCGCallDialModeKey";
    static constexpr auto kTargetNumberKey = "kCGCallTargetNumberKey";
    static constexpr auto kAccessNumberKey = "kCGCallAccessNumberKey";
    static constexpr auto kGVBalanceKey = "kCGCallGVBalanceKey";

    using PendingCallForwarder = std::function<void(DialMode, const QString &, const QString &)>;

    // ---- home screen ----
    void setForwarder(PendingCallForwarder forwarder) { forwarder_ = std::move(forwarder); }
    void setVoider(PendingCallForwarder voider) { voider_ = std::move(voider); }
    bool forwards() const { return static_cast<bool>(forwarder_); }
    // Sent without the lock, as the receiver may take its own record's lock.
    void forward(const PendingCall &call) const;
    void voidCall(const PendingCall &call) const;
    void rememberLocked(PendingCall call) { lastHandedOver_ = std::move(call); }
    std::optional<PendingCall> takeLastLocked() { return std::exchange(lastHandedOver_, std::nullopt); }
    // The call handed over last, when its access number names `canonicalAddress`.
    std::optional<PendingCall> takeLastMatchingLocked(const QString &canonicalAddress);

    // ---- phone application ----
    // The call a hand-over message names; none when an entry is of the wrong kind.
    static std::optional<PendingCall> pendingCallOf(const QVariantMap &message, bool withBalance);
    int besideCount() const { return count_.load(); }
    // Kept beside the busy record; the oldest goes beyond kLimit (said in the log when `say`).
    void keepBesideLocked(const PendingCall &call, bool say = true);
    void forgetBesideLocked(const PendingCall &call);
    // Takes the call kept beside whose access number is the address, in a state it is
    // recognised in (any state without one) and, for a call back, one that came in.
    bool takeBesideLocked(const QString &canonicalAddress, std::optional<CTCallState> state, bool incoming,
                          PendingCall *taken);
    bool expectsCallBackFromLocked(const QString &caller) const;

    static constexpr int kLimit = 4;

private:
    void countLocked() { count_.store(static_cast<int>(beside_.size())); }

    PendingCallForwarder forwarder_;
    PendingCallForwarder voider_;
    std::optional<PendingCall> lastHandedOver_;
    std::vector<PendingCall> beside_;
    std::atomic<int> count_{0};
};

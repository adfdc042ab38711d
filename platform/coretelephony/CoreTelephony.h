#pragma once
// The phone's call API as the system uses it: call references and objects, the call centre,
// the (hookable) private dial and address functions, and the telephony center's notifications.
// Calls come from a TelephonyBackend bound per process (see TelephonyBackend.h and README.md).
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

// A call's state as the platform reports it.
enum CTCallState : int {
    CTCallStateUnknown = 0,
    CTCallStateConnected = 1,
    CTCallStateHeld = 2,
    CTCallStateDialing = 3,
    CTCallStateIncoming = 4,
    CTCallStateDisconnected = 5,
};

namespace rv {

class TelephonyBackend;

// Why a call ended, when the telephony says: hung up here, by the far end, or by the network.
enum class DisconnectReason : int { Unknown = 0, Local = 1, Remote = 2, Network = 3 };

// One call as the telephony knows it. Identity, far-end address and, for a dial that placed
// nothing, why it failed are fixed when the call is made; state and start time change while it
// goes on. Shared by the backend and every holder of a reference, so a reference stays valid
// after the call has ended. Reads are lock-free: address queries answer the phone's every
// screen refresh.
class CallRecord {
public:
    CallRecord(QString callID, QString address, CTCallState state, std::weak_ptr<TelephonyBackend> backend,
               QString failure = {});
    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;

    const QString &callID() const { return callID_; }
    const QString &address() const { return address_; }
    // A dial the telephony could not place ends at once; this says why (the service's error
    // name, for one). Empty for every call that was placed.
    const QString &failure() const { return failure_; }
    bool failed() const { return !failure_.isEmpty(); }
    // It came in (rang here first); a call that ends while still waiting is no less incoming.
    bool incoming() const { return incoming_; }
    CTCallState state() const { return state_.load(std::memory_order_acquire); }
    double startTime() const { return startTime_.load(std::memory_order_acquire); } // 0: not started
    DisconnectReason disconnectReason() const { return disconnectReason_.load(std::memory_order_acquire); }
    std::shared_ptr<TelephonyBackend> backend() const { return backend_.lock(); }

    // Backends only.
    void setState(CTCallState state) { state_.store(state, std::memory_order_release); }
    void setStartTime(double seconds) { startTime_.store(seconds, std::memory_order_release); }
    void setDisconnectReason(DisconnectReason reason) { disconnectReason_.store(reason, std::memory_order_release); }

private:
    const QString callID_;
    const QString address_;
    const QString failure_;
    const bool incoming_;
    std::atomic<CTCallState> state_;
    std::atomic<double> startTime_{0};
    std::atomic<DisconnectReason> disconnectReason_{DisconnectReason::Unknown};
    const std::weak_ptr<TelephonyBackend> backend_;
};

} // namespace rv

// The platform's call reference; null means no call.
using CTCallRef = std::shared_ptr<rv::CallRecord>;
Q_DECLARE_METATYPE(CTCallRef)

// Key of the call in the user information of the telephony center's call notifications.
inline constexpr auto kCTCall = "kCTCall";
inline constexpr auto kCTCallStatusChangeNotification = "kCTCallStatusChangeNotification";
inline constexpr auto kCTCallHistoryRecordAddNotification = "kCTCallHistoryRecordAddNotification";

// The call object for a reference: a light view that reads the live call. It borrows the
// reference's call, so it is used while that reference is held (as the platform's is).
class CTCall {
public:
    // None for a null reference.
    static std::optional<CTCall> callForCTCallRef(const CTCallRef &ref);

    const QString &callID() const { return record_->callID(); }
    CTCallState callState() const { return record_->state(); }

private:
    explicit CTCall(const rv::CallRecord *record) : record_(record) {}
    const rv::CallRecord *record_;
};

// The set of current (not disconnected) calls.
class CTCallCenter {
public:
    // Null: the backend bound to the process at the time of each query.
    explicit CTCallCenter(std::shared_ptr<rv::TelephonyBackend> backend = {});
    std::vector<CTCallRef> currentCalls() const;

private:
    std::shared_ptr<rv::TelephonyBackend> backend_;
};

// Seconds since the epoch when the call connected; 0 when it has not (or for a null call).
double CTCallGetStartTime(const CTCallRef &call);
// Answers a ringing call through the backend that made it; false when that is not possible.
bool CTCallAnswer(const CTCallRef &call);

// Hookable private functions: each calls through a slot registered with the hooking platform,
// which initially holds the real implementation below. Dialling takes any text a keypad or a
// contact holds and always gives a call: one the telephony cannot place fails at once.
CTCallRef CTCallDial(const QString &number);
CTCallRef CTCallDialWithID(const QString &number, qint64 callID);
// The far end's number as a new text the caller owns; null for a null call.
QString CTCallCopyAddress(void *allocator, CTCallRef call);

using CTCallDialFn = CTCallRef (*)(const QString &number);
using CTCallDialWithIDFn = CTCallRef (*)(const QString &number, qint64 callID);
using CTCallCopyAddressFn = QString (*)(void *allocator, CTCallRef call);

namespace rv::coretelephony {
// The unhooked implementations, what the slots hold before any hook is installed.
CTCallRef realCTCallDial(const QString &number);
CTCallRef realCTCallDialWithID(const QString &number, qint64 callID);
QString realCTCallCopyAddress(void *allocator, CTCallRef call);
} // namespace rv::coretelephony

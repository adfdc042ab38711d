#pragma once
#include "coretelephony/CoreTelephony.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rv {

class TelephonyCenter;

// Posted through the telephony center (no user information) when the service gains or loses
// the radio it places calls with; TelephonyBackend::radioAvailable() says which.
inline constexpr auto kRadioAvailabilityChangeNotification = "RingvaneRadioAvailabilityChangeNotification";

// Where calls come from: an in-memory one for tests and tools, a modem service over D-Bus in
// the emulated phone. Small on purpose; README.md in this folder gives the contract.
//
// A backend makes each call's CallRecord (passing weak_from_this() so CTCallAnswer can find
// it), keeps its state and start time current, and reports every state change and every
// call-history record through notify(). Any method may be called from any thread.
class TelephonyBackend : public std::enable_shared_from_this<TelephonyBackend> {
public:
    // Receives "kCTCallStatusChangeNotification" / "kCTCallHistoryRecordAddNotification" with
    // the call; may be called on any thread.
    using EventSink = std::function<void(const QString &notificationName, const CTCallRef &call)>;
    // Runs a step after every event handed to the sink so far (where the sink delivers them).
    using StepSink = std::function<void(std::function<void()> step)>;

    virtual ~TelephonyBackend() = default;

    // Places an outgoing call for a text as a keypad or a contact holds it: visual separators
    // are dropped (dialString) and the rest goes to the service. Always a call: a text with
    // nothing to dial, or one the service refuses, gives a call that shows up dialling and
    // fails at once (Disconnected, failed(), then its history record), as a phone shows it.
    CTCallRef dial(const QString &text);
    // Answers an incoming call; false when the call is not ringing here.
    virtual bool answer(const CTCallRef &call) = 0;
    // Ends a call in any state; false when it is not current.
    virtual bool hangUp(const CTCallRef &call) = 0;
    // Calls not yet disconnected, oldest first.
    virtual std::vector<CTCallRef> currentCalls() const = 0;
    // Keys tones (0-9, *, #, A-D) on a connected call, after any still to be keyed on it; false
    // when the call is not connected here or the service keys none.
    virtual bool sendTones(const CTCallRef &call, const QString &tones);
    // Whether the service has a radio to call with now (a modem with voice calls).
    virtual bool radioAvailable() const { return true; }

    // Without a step sink a failed call's steps run at once, inside dial().
    void setEventSink(EventSink sink, StepSink steps = {});
    // Told (on any thread) when radioAvailable() changes.
    void setRadioSink(std::function<void()> sink);

    // The text the service is asked to dial: spaces (any kind), parentheses, '-', '.', '/',
    // typographic dashes and invisible direction marks dropped; digits, '*', '#', '+', the
    // ',' pause and anything else kept as they are, for the service to judge.
    static QString dialString(const QString &text);
    // Whether a dial string holds anything to dial (a digit, '*' or '#').
    static bool isDialable(const QString &dialString);

protected:
    // The service's dial. `address` is the text as dialled, what the call shows. Null when the
    // service refused; `refusal` then says why.
    virtual CTCallRef placeCall(const QString &dialString, const QString &address, QString *refusal) = 0;
    // A call has ended and its history record exists (default: the notification alone).
    virtual void recordEnded(const CTCallRef &call);

    void notify(const QString &notificationName, const CTCallRef &call) const;
    // radioAvailable() has changed.
    void notifyRadio() const;

private:
    CTCallRef failedCall(const QString &address, const QString &reason);

    mutable std::mutex sinkLock_;
    std::shared_ptr<const EventSink> sink_;
    std::shared_ptr<const StepSink> steps_;
    std::shared_ptr<const std::function<void()>> radioSink_;
    std::atomic<quint64> nextFailedId_{1};
};

// Routes a backend's events into a telephony center.
void connectTelephony(TelephonyBackend &backend, TelephonyCenter &center);

// The process's backend: what CTCallDial and a default CTCallCenter use. Binding also routes
// its events into the process's telephony center. Unbound: an in-memory backend.
void bindTelephonyBackend(std::shared_ptr<TelephonyBackend> backend);
std::shared_ptr<TelephonyBackend> telephonyBackend();

// Calls held in memory and driven by hand: what tests, tools and a phone without a modem use.
//   dial → Dialing; connect → Connected (start time set); hangUp → Disconnected, then the
//   history record is added. receiveCall → Incoming; answer → Connected.
class InMemoryTelephonyBackend final : public TelephonyBackend {
public:
    // `now` gives start times in seconds; default: the wall clock.
    explicit InMemoryTelephonyBackend(std::function<double()> now = {});

    bool answer(const CTCallRef &call) override;
    bool hangUp(const CTCallRef &call) override;
    std::vector<CTCallRef> currentCalls() const override;
    bool sendTones(const CTCallRef &call, const QString &tones) override;
    bool radioAvailable() const override { return radioAvailable_.load(); }

    // The far end rings this phone.
    CTCallRef receiveCall(const QString &fromNumber);
    // The far end picks up an outgoing call.
    bool connect(const CTCallRef &call);
    // Puts a connected call on hold, or takes it back.
    bool hold(const CTCallRef &call, bool onHold);

    // Every dial string the service was asked for, in order (refused ones included).
    std::vector<QString> dialled() const;
    // While set, the service refuses every dial with this error name; empty: it accepts.
    void refuseDials(const QString &error);
    // Every tone string keyed, in order.
    std::vector<QString> tones() const;
    // The radio goes (every call ends, reason Network) or comes back.
    void setRadioAvailable(bool available);

protected:
    CTCallRef placeCall(const QString &dialString, const QString &address, QString *refusal) override;

private:
    CTCallRef makeCall(const QString &address, CTCallState state);
    bool move(const CTCallRef &call, std::initializer_list<CTCallState> from, CTCallState to, bool start);

    std::function<double()> now_;
    mutable std::mutex lock_;
    std::vector<CTCallRef> calls_;
    std::vector<QString> dialled_;
    std::vector<QString> tones_;
    std::atomic<bool> radioAvailable_{true};
    QString refusal_;
    quint64 nextId_ = 1;
};

} // namespace rv

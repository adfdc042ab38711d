#pragma once
#include "coretelephony/CoreTelephony.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rv {

class TelephonyCenter;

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

    virtual ~TelephonyBackend() = default;

    // Places an outgoing call; null when the number is refused.
    virtual CTCallRef dial(const QString &number) = 0;
    // Answers an incoming call; false when the call is not ringing here.
    virtual bool answer(const CTCallRef &call) = 0;
    // Ends a call in any state; false when it is not current.
    virtual bool hangUp(const CTCallRef &call) = 0;
    // Calls not yet disconnected, oldest first.
    virtual std::vector<CTCallRef> currentCalls() const = 0;

    void setEventSink(EventSink sink);

protected:
    void notify(const QString &notificationName, const CTCallRef &call) const;

private:
    mutable std::mutex sinkLock_;
    std::shared_ptr<const EventSink> sink_;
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

    CTCallRef dial(const QString &number) override;
    bool answer(const CTCallRef &call) override;
    bool hangUp(const CTCallRef &call) override;
    std::vector<CTCallRef> currentCalls() const override;

    // The far end rings this phone.
    CTCallRef receiveCall(const QString &fromNumber);
    // The far end picks up an outgoing call.
    bool connect(const CTCallRef &call);
    // Puts a connected call on hold, or takes it back.
    bool hold(const CTCallRef &call, bool onHold);

    // Every number dialled, in order.
    std::vector<QString> dialled() const;

private:
    CTCallRef makeCall(const QString &address, CTCallState state);
    bool move(const CTCallRef &call, std::initializer_list<CTCallState> from, CTCallState to, bool start);

    std::function<double()> now_;
    mutable std::mutex lock_;
    std::vector<CTCallRef> calls_;
    std::vector<QString> dialled_;
    quint64 nextId_ = 1;
};

} // namespace rv

/*
 * Carries call events from a backend to a telephony center, holds the one backend the process
 * uses, and implements calls that live purely in memory. In-memory operations change the call list
 * under lock_, release it, and then report through notify to the sink that connectTelephony
 * installed. A call enters the list through makeCall and leaves it when move takes it to
 * Disconnected. The process binding has a mutex of its own.
 */
#include "coretelephony/TelephonyBackend.h"

#include "coretelephony/TelephonyCenter.h"

#include <QDateTime>

#include <algorithm>

namespace rv {

void TelephonyBackend::setEventSink(EventSink sink)
{
    // An empty function becomes a null pointer, which notify skips. Because the sink is shared, a
    // notify already running can finish with the old one after it is replaced here.
    auto shared = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    std::lock_guard guard(sinkLock_);
    sink_ = std::move(shared);
}

void TelephonyBackend::notify(const QString &notificationName, const CTCallRef &call) const
{
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard guard(sinkLock_);
        sink = sink_;
    }
    // Outside the lock: the sink may read the backend again.
    if (sink)
        (*sink)(notificationName, call);
}

void connectTelephony(TelephonyBackend &backend, TelephonyCenter &center)
{
    // The sink holds a plain reference, so the center must outlive the backend's use of it.
    backend.setEventSink([&center](const QString &name, const CTCallRef &call) { center.postCallEvent(name, call); });
}

namespace {
struct ProcessBinding {
    std::mutex lock;
    std::shared_ptr<TelephonyBackend> backend;
};
ProcessBinding &processBinding()
{
    static ProcessBinding binding;
    return binding;
}
} // namespace

void bindTelephonyBackend(std::shared_ptr<TelephonyBackend> backend)
{
    // Routed before it is published, so telephonyBackend() hands it out with its sink in place.
    // Null unbinds: the next telephonyBackend() makes a fresh in-memory backend.
    if (backend)
        connectTelephony(*backend, TelephonyCenter::shared());
    ProcessBinding &b = processBinding();
    std::lock_guard guard(b.lock);
    b.backend = std::move(backend);
}

std::shared_ptr<TelephonyBackend> telephonyBackend()
{
    ProcessBinding &b = processBinding();
    std::lock_guard guard(b.lock);
    if (!b.backend) {
        b.backend = std::make_shared<InMemoryTelephonyBackend>();
        connectTelephony(*b.backend, TelephonyCenter::shared());
    }
    return b.backend;
}

InMemoryTelephonyBackend::InMemoryTelephonyBackend(std::function<double()> now) : now_(std::move(now))
{
    if (!now_)
        now_ = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
}

CTCallRef InMemoryTelephonyBackend::makeCall(const QString &address, CTCallState state)
{
    std::lock_guard guard(lock_);
    // The id is taken under the lock, so calls are numbered call-1, call-2 and so on without
    // repeats. weak_from_this() is empty unless a shared_ptr owns this backend.
    auto call = std::make_shared<CallRecord>(QStringLiteral("call-%1").arg(nextId_++), address, state,
                                             weak_from_this());
    calls_.push_back(call);
    if (state == CTCallStateDialing)
        dialled_.push_back(address);
    return call;
}

CTCallRef InMemoryTelephonyBackend::dial(const QString &number)
{
    if (number.isEmpty())
        return {};
    CTCallRef call = makeCall(number, CTCallStateDialing);
    notify(QLatin1String(kCTCallStatusChangeNotification), call);
    return call;
}

CTCallRef InMemoryTelephonyBackend::receiveCall(const QString &fromNumber)
{
    CTCallRef call = makeCall(fromNumber, CTCallStateIncoming);
    notify(QLatin1String(kCTCallStatusChangeNotification), call);
    return call;
}

// Checks and changes the state in one locked step. A call that is not listed, or whose state is
// not in `from`, is refused without a notification: hold(call, true) on a call still Dialing
// returns false.
bool InMemoryTelephonyBackend::move(const CTCallRef &call, std::initializer_list<CTCallState> from, CTCallState to,
                                    bool start)
{
    if (!call)
        return false;
    {
        std::lock_guard guard(lock_);
        auto it = std::find(calls_.begin(), calls_.end(), call);
        if (it == calls_.end() || std::find(from.begin(), from.end(), call->state()) == from.end())
            return false;
        if (start && call->startTime() == 0)
            call->setStartTime(now_());
        call->setState(to);
        if (to == CTCallStateDisconnected)
            calls_.erase(it);
    }
    // Sent after the lock is released, since a sink that calls currentCalls() needs lock_ too. By
    // then an ended call is no longer listed.
    notify(QLatin1String(kCTCallStatusChangeNotification), call);
    return true;
}

bool InMemoryTelephonyBackend::answer(const CTCallRef &call)
{
    return move(call, {CTCallStateIncoming}, CTCallStateConnected, true);
}

bool InMemoryTelephonyBackend::connect(const CTCallRef &call)
{
    return move(call, {CTCallStateDialing}, CTCallStateConnected, true);
}

bool InMemoryTelephonyBackend::hold(const CTCallRef &call, bool onHold)
{
    return onHold ? move(call, {CTCallStateConnected}, CTCallStateHeld, false)
                  : move(call, {CTCallStateHeld}, CTCallStateConnected, false);
}

bool InMemoryTelephonyBackend::hangUp(const CTCallRef &call)
{
    // The first hang-up removes the call from calls_, so a second one fails here and the history
    // notification goes out once.
    if (!move(call, {CTCallStateDialing, CTCallStateIncoming, CTCallStateConnected, CTCallStateHeld},
              CTCallStateDisconnected, false))
        return false;
    // The phone writes the call into its history once it has ended.
    notify(QLatin1String(kCTCallHistoryRecordAddNotification), call);
    return true;
}

std::vector<CTCallRef> InMemoryTelephonyBackend::currentCalls() const
{
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<QString> InMemoryTelephonyBackend::dialled() const
{
    std::lock_guard guard(lock_);
    return dialled_;
}

} // namespace rv

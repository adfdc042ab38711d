/*
 * Turns dialled text into calls and delivers each call's events to whoever has registered for
 * them, together with an in-memory service that is driven by hand. A dial is stripped of
 * separators, checked for something to key and handed to the service's placeCall; when that yields
 * nothing, a stand-alone failed call plays out instead. Events go through replaceable sinks, which
 * connectTelephony points at a telephony center. One process-wide backend is kept behind a lock
 * and created on first use if none was bound. Locks are released before a sink runs, so a sink may
 * call back into the backend.
 */
#include "coretelephony/TelephonyBackend.h"

#include "coretelephony/TelephonyCenter.h"

#include <QDateTime>

#include <algorithm>

namespace rv {

// Both sinks are replaced together, so leaving out the step sink clears an earlier one. An empty
// function is stored as null, which is what the callers test for. Holding them by shared pointer
// lets a delivery already under way finish with the old sink after it has been replaced.
void TelephonyBackend::setEventSink(EventSink sink, StepSink steps)
{
    auto shared = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    auto sharedSteps = steps ? std::make_shared<const StepSink>(std::move(steps)) : nullptr;
    std::lock_guard guard(sinkLock_);
    sink_ = std::move(shared);
    steps_ = std::move(sharedSteps);
}

void TelephonyBackend::setRadioSink(std::function<void()> sink)
{
    auto shared = sink ? std::make_shared<const std::function<void()>>(std::move(sink)) : nullptr;
    std::lock_guard guard(sinkLock_);
    radioSink_ = std::move(shared);
}

void TelephonyBackend::notifyRadio() const
{
    std::shared_ptr<const std::function<void()>> sink;
    {
        std::lock_guard guard(sinkLock_);
        sink = radioSink_;
    }
    if (sink)
        (*sink)();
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

namespace {

bool isSeparator(QChar c)
{
    switch (c.unicode()) {
    case u'(':
    case u')':
    case u'-':
    case u'.':
    case u'/':
    case 0x2010: // hyphen .. horizontal bar, as pasted from a document or a web page
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2212: // minus sign
        return true;
    default:
        // Any kind of space, and the invisible direction marks contacts wrap numbers in.
        return c.isSpace() || c.category() == QChar::Other_Format;
    }
}

} // namespace

// For example, "(020) 555-0100,,3" becomes "0205550100,,3": the commas stay because they are
// pauses, not separators.
QString TelephonyBackend::dialString(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!isSeparator(c))
            out += c;
    }
    return out;
}

// Only ASCII digits count, so a number written in another script's digits is not dialable, nor is
// a lone "+" or ",,".
bool TelephonyBackend::isDialable(const QString &dialString)
{
    return std::any_of(dialString.cbegin(), dialString.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#';
    });
}

CTCallRef TelephonyBackend::dial(const QString &text)
{
    const QString dialled = dialString(text);
    if (!isDialable(dialled))
        return failedCall(text, QStringLiteral("nothing to dial"));
    QString refusal;
    // The service dials the stripped string, while the call keeps the text as it was typed.
    if (CTCallRef call = placeCall(dialled, text, &refusal))
        return call;
    return failedCall(text, refusal.isEmpty() ? QStringLiteral("refused") : refusal);
}

// Failed calls count their ids separately, and the counter is atomic because no lock is held here.
// The record is never handed to the service, so it does not appear among the current calls.
CTCallRef TelephonyBackend::failedCall(const QString &address, const QString &reason)
{
    auto call = std::make_shared<CallRecord>(QStringLiteral("failed-%1").arg(nextFailedId_.fetch_add(1)), address,
                                             CTCallStateDialing, weak_from_this(), reason);
    // It shows up dialling like any call, so whoever follows calls sees it begin; it ends once
    // that has been delivered, never before.
    notify(QLatin1String(kCTCallStatusChangeNotification), call);
    // The step holds the call strongly but the backend weakly, so a queued step does not keep the
    // backend alive. If the backend has gone by then, the call still turns Disconnected but
    // nothing is announced.
    auto end = [weak = weak_from_this(), call] {
        call->setState(CTCallStateDisconnected);
        if (auto self = weak.lock()) {
            self->notify(QLatin1String(kCTCallStatusChangeNotification), call);
            self->recordEnded(call);
        }
    };
    std::shared_ptr<const StepSink> steps;
    {
        std::lock_guard guard(sinkLock_);
        steps = steps_;
    }
    // With a step sink, dial() can return while the call is still dialling; without one, the call
    // it returns has already ended.
    if (steps)
        (*steps)(std::move(end));
    else
        end();
    return call;
}

bool TelephonyBackend::sendTones(const CTCallRef &, const QString &)
{
    return false;
}

void TelephonyBackend::recordEnded(const CTCallRef &call)
{
    notify(QLatin1String(kCTCallHistoryRecordAddNotification), call);
}

// The sinks hold the center by reference, so it must outlive their use. Events and steps go to the
// same center, which is what lets a failed call's end follow its beginning.
void connectTelephony(TelephonyBackend &backend, TelephonyCenter &center)
{
    backend.setEventSink([&center](const QString &name, const CTCallRef &call) { center.postCallEvent(name, call); },
                         [&center](std::function<void()> step) { center.postStep(std::move(step)); });
    backend.setRadioSink([&center] { center.post(QLatin1String(kRadioAvailabilityChangeNotification), {}); });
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
    // Connected before it is published, so whoever fetches the backend finds its sinks in place.
    // Binding null clears the slot, and the next fetch creates an in-memory backend.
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
    // Checked and created under one lock, so threads racing on first use get the same backend.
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

// Takes lock_ itself, so callers must not hold it. Appending keeps the list oldest first.
CTCallRef InMemoryTelephonyBackend::makeCall(const QString &address, CTCallState state)
{
    std::lock_guard guard(lock_);
    auto call = std::make_shared<CallRecord>(QStringLiteral("call-%1").arg(nextId_++), address, state,
                                             weak_from_this());
    calls_.push_back(call);
    return call;
}

CTCallRef InMemoryTelephonyBackend::placeCall(const QString &dialString, const QString &address, QString *refusal)
{
    {
        std::lock_guard guard(lock_);
        // Noted before the refusal check, so refused dials are listed too. The lock's scope ends
        // before makeCall, which takes the same non-recursive mutex.
        dialled_.push_back(dialString);
        if (!refusal_.isEmpty()) {
            *refusal = refusal_;
            return {};
        }
    }
    CTCallRef call = makeCall(address, CTCallStateDialing);
    notify(QLatin1String(kCTCallStatusChangeNotification), call);
    return call;
}

void InMemoryTelephonyBackend::refuseDials(const QString &error)
{
    std::lock_guard guard(lock_);
    refusal_ = error;
}

CTCallRef InMemoryTelephonyBackend::receiveCall(const QString &fromNumber)
{
    CTCallRef call = makeCall(fromNumber, CTCallStateIncoming);
    notify(QLatin1String(kCTCallStatusChangeNotification), call);
    return call;
}

// Every single-call state change goes through here. Membership and current state are checked under
// the same lock as the change, so of two simultaneous hang-ups one succeeds and the other returns
// false without a notification.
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
        // An existing start time is kept. The clock runs with lock_ held, so it must not call back
        // into this backend.
        if (start && call->startTime() == 0)
            call->setStartTime(now_());
        call->setState(to);
        if (to == CTCallStateDisconnected)
            calls_.erase(it);
    }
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

// Resuming leaves the start time alone: a call connected at 100 and taken back at 160 still starts
// at 100.
bool InMemoryTelephonyBackend::hold(const CTCallRef &call, bool onHold)
{
    return onHold ? move(call, {CTCallStateConnected}, CTCallStateHeld, false)
                  : move(call, {CTCallStateHeld}, CTCallStateConnected, false);
}

bool InMemoryTelephonyBackend::hangUp(const CTCallRef &call)
{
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

bool InMemoryTelephonyBackend::sendTones(const CTCallRef &call, const QString &tones)
{
    std::lock_guard guard(lock_);
    // A held call takes no tones. Checking under lock_ keeps move() from changing the state before
    // the tones are stored.
    if (!call || call->state() != CTCallStateConnected || std::find(calls_.begin(), calls_.end(), call) == calls_.end())
        return false;
    tones_.push_back(tones);
    return true;
}

std::vector<QString> InMemoryTelephonyBackend::tones() const
{
    std::lock_guard guard(lock_);
    return tones_;
}

void InMemoryTelephonyBackend::setRadioAvailable(bool available)
{
    // exchange() returns the previous value, so setting the same state again announces nothing.
    if (radioAvailable_.exchange(available) == available)
        return;
    if (!available) {
        std::vector<CTCallRef> ended;
        {
            std::lock_guard guard(lock_);
            // Emptying the list first means a sink that reacts by hanging up finds the call no
            // longer current, so no second history record is sent.
            ended.swap(calls_);
        }
        for (const CTCallRef &call : ended) {
            // The reason is set before the state, so it is in place when the end is announced. The
            // radio change itself is announced last, after every call has ended.
            call->setDisconnectReason(DisconnectReason::Network);
            call->setState(CTCallStateDisconnected);
            notify(QLatin1String(kCTCallStatusChangeNotification), call);
            notify(QLatin1String(kCTCallHistoryRecordAddNotification), call);
        }
    }
    notifyRadio();
}

std::vector<QString> InMemoryTelephonyBackend::dialled() const
{
    std::lock_guard guard(lock_);
    return dialled_;
}

} // namespace rv

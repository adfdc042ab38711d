#include "CallTracker.h"

#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace dialer {

CallTracker::CallTracker(rv::TelephonyCenter &center, Options options, QObject *parent)
    : QObject(parent), center_(center), options_(std::move(options))
{
    if (!options_.backend)
        options_.backend = [] { return rv::telephonyBackend(); };
    // The center keeps its observers for the life of the process; these stop with the tracker.
    const std::weak_ptr<bool> alive = alive_;
    center_.addObserver(QLatin1String(kCTCallStatusChangeNotification), [this, alive](const QString &, const QVariantMap &info) {
        if (!alive.expired())
            noteCall(info.value(QLatin1String(kCTCall)).value<CTCallRef>());
    });
    center_.addObserver(QLatin1String(rv::kRadioAvailabilityChangeNotification), [this, alive](const QString &, const QVariantMap &) {
        if (!alive.expired())
            noteRadio();
    });
}

CallTracker::~CallTracker() = default;

void CallTracker::start()
{
    const auto backend = options_.backend();
    radio_ = backend && backend->radioAvailable();
    if (backend)
        for (const CTCallRef &call : backend->currentCalls())
            seen_.push_back(call);
    sync();
}

void CallTracker::afterPending(std::function<void()> step)
{
    center_.postStep(std::move(step));
}

void CallTracker::noteCall(const CTCallRef &call)
{
    if (!call)
        return;
    seen_.push_back(call);
    scheduleSync();
}

void CallTracker::scheduleSync()
{
    if (syncScheduled_)
        return;
    syncScheduled_ = true;
    // After every observer of this notification has run: a library that recognises its call
    // on it answers the address query for it from then on.
    QTimer::singleShot(0, this, [this] {
        if (syncScheduled_)
            sync();
    });
}

void CallTracker::noteRadio()
{
    const auto backend = options_.backend();
    const bool now = backend && backend->radioAvailable();
    if (now == radio_)
        return;
    sync(); // the calls the radio took with it end first
    radio_ = now;
    Q_EMIT radioChanged(now);
}

quint64 CallTracker::reserveOutgoing()
{
    dropExpired();
    Reservation r;
    r.number = nextNumber_++;
    r.expires = QDateTime::currentMSecsSinceEpoch() + options_.reservationMs;
    reservations_.push_back(r);
    return r.number;
}

void CallTracker::bindReservation(quint64 number, const CTCallRef &placed)
{
    for (Reservation &r : reservations_)
        if (r.number == number && !r.taken && r.failure.isEmpty())
            r.placed = placed;
}

DialOutcome CallTracker::outcome(quint64 number, QString *failure) const
{
    for (const Reservation &r : reservations_) {
        if (r.number != number)
            continue;
        if (r.taken)
            return DialOutcome::Placed;
        if (!r.failure.isEmpty()) {
            if (failure)
                *failure = r.failure;
            return DialOutcome::Failed;
        }
    }
    return DialOutcome::Waiting;
}

void CallTracker::dropExpired()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    reservations_.erase(std::remove_if(reservations_.begin(), reservations_.end(),
                                       [now](const Reservation &r) { return r.expires <= now; }),
                        reservations_.end());
}

CallTracker::Reservation *CallTracker::reservationFor(const CTCallRef &call)
{
    if (call->incoming())
        return nullptr;
    for (Reservation &r : reservations_)
        if (r.placed == call && !r.taken)
            return &r;
    // A call the dial did not return itself (placed later by a worker, or after the menu):
    // the oldest dial still waiting.
    for (Reservation &r : reservations_)
        if (!r.placed && !r.taken && r.failure.isEmpty())
            return &r;
    return nullptr;
}

void CallTracker::sync()
{
    syncScheduled_ = false;
    dropExpired();
    std::vector<CTCallRef> seen;
    seen.swap(seen_);
    for (const CTCallRef &call : seen) {
        const bool known = std::any_of(calls_.begin(), calls_.end(), [&](const auto &c) { return c->call == call; });
        if (known || std::find(ignored_.begin(), ignored_.end(), call) != ignored_.end())
            continue;
        if (call->failed()) {
            // Nothing was placed: the dial that asked for it hears why; no dialer sees a call.
            if (Reservation *r = reservationFor(call))
                r->failure = call->failure();
            ignored_.push_back(call);
            if (ignored_.size() > 64)
                ignored_.erase(ignored_.begin());
            continue;
        }
        auto entry = std::make_unique<DialerCall>();
        if (Reservation *r = reservationFor(call)) {
            r->taken = call;
            entry->number = r->number;
        } else {
            entry->number = nextNumber_++;
        }
        entry->call = call;
        entry->lineIdentification = CTCallCopyAddress(nullptr, call);
        // Every call begins ringing or dialling for a dialer, whatever it has become since (a
        // call back the library answered at once): a dialer tells incoming calls by that.
        entry->state = call->incoming() ? CTCallStateIncoming : CTCallStateDialing;
        calls_.push_back(std::move(entry));
        Q_EMIT callAdded(calls_.back()->number);
    }
    // Each call as it stands now; one that ended goes.
    for (size_t i = 0; i < calls_.size();) {
        DialerCall &c = *calls_[i];
        const CTCallState state = c.call->state();
        const double start = CTCallGetStartTime(c.call);
        const rv::DisconnectReason reason = c.call->disconnectReason();
        if (state != c.state || start != c.startTime || reason != c.disconnectReason) {
            c.state = state;
            c.startTime = start;
            c.disconnectReason = reason;
            Q_EMIT callChanged(c.number);
        }
        if (c.state == CTCallStateDisconnected) {
            const quint64 number = c.number;
            Q_EMIT callRemoved(number);
            calls_.erase(calls_.begin() + qsizetype(i));
            continue;
        }
        ++i;
    }
}

std::vector<const DialerCall *> CallTracker::calls() const
{
    std::vector<const DialerCall *> out;
    for (const auto &c : calls_)
        out.push_back(c.get());
    return out;
}

const DialerCall *CallTracker::find(quint64 number) const
{
    for (const auto &c : calls_)
        if (c->number == number)
            return c.get();
    return nullptr;
}

} // namespace dialer

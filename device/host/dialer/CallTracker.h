#pragma once
// The phone application's calls as a dialer in front of it sees them: the part every dialer
// front shares (oFono's API, ModemManager's). Calls are read only through the platform's
// telephony: the center's notifications, the call records, and the (hookable)
// CTCallCopyAddress for the number each call shows.
#include "coretelephony/CoreTelephony.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace rv {
class TelephonyBackend;
class TelephonyCenter;
} // namespace rv

namespace dialer {

// One call of the phone application. `number` is never given to another call in the process,
// so a front that names calls by it never reuses a name (a dialer may still hold the old one).
struct DialerCall {
    quint64 number = 0;
    CTCallRef call;
    // What CTCallCopyAddress answered when the call was first seen, once every observer of
    // that notification had run (a hooked answer is then already settled): the number the
    // user dialled, never the access number of a GV call.
    QString lineIdentification;
    // What the fronts were last told, so each change is told once.
    CTCallState state = CTCallStateUnknown;
    double startTime = 0;
    rv::DisconnectReason disconnectReason = rv::DisconnectReason::Unknown;
};

// What became of a dial a front asked for.
enum class DialOutcome {
    Waiting, // nothing placed yet: the tweak is still deciding (a menu, the web service)
    Placed,  // an outgoing call took the dial's number
    Failed,  // the telephony could not place it
};

struct CallTrackerOptions {
    // The backend whose radio is followed; null: the process's.
    std::function<std::shared_ptr<rv::TelephonyBackend>()> backend;
    // How long a dial's number waits for its outgoing call before it is let go.
    int reservationMs = 120000;
};

class CallTracker final : public QObject {
    Q_OBJECT
public:
    using Options = CallTrackerOptions;
    // Observes the center at once; calls already current are adopted by start().
    explicit CallTracker(rv::TelephonyCenter &center, Options options = {}, QObject *parent = nullptr);
    ~CallTracker() override;
    Q_DISABLE_COPY(CallTracker)

    // Adopts the calls already under way (a host restarted mid-call).
    void start();

    // A number for the next outgoing call, taken before a dial so the call it places (now or
    // later, from a worker or after a menu) carries it; `placed` is the call the dial returned,
    // when it returned one.
    quint64 reserveOutgoing();
    void bindReservation(quint64 number, const CTCallRef &placed);
    DialOutcome outcome(quint64 number, QString *failure = nullptr) const;

    // Runs `step` on the main loop once everything the telephony reported so far has been
    // delivered.
    void afterPending(std::function<void()> step);
    // Brings the calls up to date now (a front that answers a dial once its call is known).
    void sync();

    // Current calls (added and not yet removed), oldest first.
    std::vector<const DialerCall *> calls() const;
    const DialerCall *find(quint64 number) const;
    bool radioAvailable() const { return radio_; }

Q_SIGNALS:
    void callAdded(quint64 number);
    // State, start time or reason moved; the call's fields hold the new values.
    void callChanged(quint64 number);
    // After the last callChanged (disconnected); the call is gone from calls() once this returns.
    void callRemoved(quint64 number);
    void radioChanged(bool available);

private:
    struct Reservation {
        quint64 number = 0;
        qint64 expires = 0; // ms since the epoch
        CTCallRef placed;   // the call the dial returned, if any
        CTCallRef taken;    // the call that took the number
        QString failure;
    };

    void noteCall(const CTCallRef &call);
    void scheduleSync();
    void noteRadio();
    Reservation *reservationFor(const CTCallRef &call);
    void dropExpired();

    rv::TelephonyCenter &center_;
    Options options_;
    std::vector<CTCallRef> seen_; // noted since the last sync, in order
    std::vector<std::unique_ptr<DialerCall>> calls_;
    std::vector<CTCallRef> ignored_; // failed calls of a dial, never shown
    std::deque<Reservation> reservations_;
    quint64 nextNumber_ = 1;
    bool syncScheduled_ = false;
    bool radio_ = true;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace dialer

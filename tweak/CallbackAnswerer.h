#pragma once
#include "coretelephony/CoreTelephony.h"

#include <QString>

#include <atomic>
#include <mutex>

class CallHandOver;
class PendingCallRecord;

// Answers the GV call back the phone application waits for (its own, or one handed over while
// the record was busy) as it rings in, when the settings ask for it.
class CallbackAnswerer {
public:
    // `lock` is the call-history lock that guards the record and the hand-over.
    CallbackAnswerer(const PendingCallRecord &record, const CallHandOver &handOver, std::mutex &lock)
        : record_(record), handOver_(handOver), lock_(lock)
    {
    }

    void setAutoAnswerCallback(bool on) { autoAnswerCallback_.store(on); }
    bool autoAnswerCallback() const { return autoAnswerCallback_.load(); }

    // Answers `call` when it rings in from the number an awaited call back comes from.
    // `caller` gives the call's real canonical number; asked only when it could be one.
    template <class Caller>
    bool answerIfAwaited(const CTCallRef &call, Caller caller);

private:
    bool mayBeAwaited(const CTCallRef &call) const;
    bool awaitedFrom(const QString &caller) const;

    const PendingCallRecord &record_;
    const CallHandOver &handOver_;
    std::mutex &lock_;
    std::atomic<bool> autoAnswerCallback_{true};
};

template <class Caller>
bool CallbackAnswerer::answerIfAwaited(const CTCallRef &call, Caller caller)
{
    if (!mayBeAwaited(call) || !awaitedFrom(caller()))
        return false;
    CTCallAnswer(call);
    return true;
}

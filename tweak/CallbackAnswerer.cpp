#include "CallbackAnswerer.h"

#include "CallHandOver.h"
#include "PendingCallRecord.h"

bool CallbackAnswerer::mayBeAwaited(const CTCallRef &call) const
{
    // Lock-free: every status change of every call asks.
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    return object && (record_.mode() == kDialModeGVCallback || handOver_.besideCount() > 0) &&
           autoAnswerCallback_.load() && object->callState() == CTCallStateIncoming;
}

bool CallbackAnswerer::awaitedFrom(const QString &caller) const
{
    std::lock_guard guard(lock_);
    return (record_.mode() == kDialModeGVCallback && record_.matchesAccessLocked(caller)) ||
           handOver_.expectsCallBackFromLocked(caller);
}

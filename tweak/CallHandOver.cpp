/*
 * Keeps calls that were handed over until a phone call turns up that belongs to one of them.
 * pendingCallOf() turns a received message into a call, and the latest one sits in
 * lastHandedOver_. Others wait in beside_, oldest first, until they are matched by address,
 * forgotten or pushed out by the limit. Methods ending in Locked take no lock themselves, so the
 * caller must already hold it.
 */
#include "CallHandOver.h"

#include "Logger.h"

#include <algorithm>
#include <utility>

namespace {

// QVariant would also convert a text such as "2", a bool or a double to a number, so the stored
// type is checked before any conversion.
bool isInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Absent, or a text.
bool isOptionalText(const QVariantMap &map, const char *key)
{
    auto it = map.constFind(QLatin1String(key));
    return it == map.cend() || it->typeId() == QMetaType::QString;
}

} // namespace

void CallHandOver::forward(const PendingCall &call) const
{
    // Without a forwarder the call is dropped silently.
    if (forwarder_)
        forwarder_(call.mode, call.target, call.access);
}

void CallHandOver::voidCall(const PendingCall &call) const
{
    if (voider_)
        voider_(call.mode, call.target, call.access);
}

std::optional<PendingCall> CallHandOver::takeLastMatchingLocked(const QString &canonicalAddress)
{
    // A call that does not match stays where it is for a later attempt.
    if (lastHandedOver_ && PendingCall::accessMatches(lastHandedOver_->access, canonicalAddress))
        return takeLastLocked();
    return std::nullopt;
}

std::optional<PendingCall> CallHandOver::pendingCallOf(const QVariantMap &message, bool withBalance)
{
    const QVariant mode = message.value(QLatin1String(kDialModeKey));
    // One wrong type rejects the whole message, as does a missing mode, which is not an integer.
    // The range check has to precede the cast to DialMode below.
    const bool wellFormed = isInteger(mode) && mode.toLongLong() >= kDialModeGVDirect &&
                            mode.toLongLong() <= kDialModeGVOffline && isOptionalText(message, kTargetNumberKey) &&
                            isOptionalText(message, kAccessNumberKey) &&
                            (!withBalance || isOptionalText(message, kGVBalanceKey));
    if (!wellFormed)
        return std::nullopt;
    // Numbers absent from the message become null texts. The balance is checked but not carried
    // over.
    return PendingCall{static_cast<DialMode>(mode.toLongLong()),
                       message.value(QLatin1String(kTargetNumberKey)).toString(),
                       message.value(QLatin1String(kAccessNumberKey)).toString()};
}

void CallHandOver::keepBesideLocked(const PendingCall &call, bool say)
{
    // Room is made before adding, so the list does not grow beyond kLimit.
    if (beside_.size() >= static_cast<size_t>(kLimit)) {
        if (say)
            Logger::log("Oldest call handed over while busy is forgotten");
        beside_.erase(beside_.begin());
    }
    beside_.push_back(call);
    countLocked();
}

void CallHandOver::forgetBesideLocked(const PendingCall &call)
{
    // Removes only the first equal call; a duplicate stays.
    auto it = std::find(beside_.begin(), beside_.end(), call);
    if (it == beside_.end())
        return;
    beside_.erase(it);
    countLocked();
}

bool CallHandOver::takeBesideLocked(const QString &canonicalAddress, std::optional<CTCallState> state, bool incoming,
                                    PendingCall *taken)
{
    for (auto it = beside_.begin(); it != beside_.end(); ++it) {
        // A call back rings in: an outgoing call from this phone to the same number is not it.
        const bool inDirection = it->mode != kDialModeGVCallback || incoming;
        // With incoming false, a kept callback is passed over even when the number matches, and
        // keeps waiting. Other modes match in either direction.
        if (PendingCall::recognisedIn(it->mode, state) && inDirection &&
            PendingCall::accessMatches(it->access, canonicalAddress)) {
            *taken = std::move(*it);
            // Erasing invalidates the iterator, so the loop must end here. `taken` is written only
            // when true is returned.
            beside_.erase(it);
            countLocked();
            return true;
        }
    }
    return false;
}

bool CallHandOver::expectsCallBackFromLocked(const QString &caller) const
{
    // Only looks: the call stays in the list until takeBesideLocked() claims it.
    return std::any_of(beside_.cbegin(), beside_.cend(), [&caller](const PendingCall &c) {
        return c.mode == kDialModeGVCallback && PendingCall::accessMatches(c.access, caller);
    });
}

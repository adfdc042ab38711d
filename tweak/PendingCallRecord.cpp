#include "PendingCallRecord.h"

#include "CommonUtils.h"
#include "Logger.h"

bool PendingCall::accessMatches(const QString &access, const QString &canonicalAddress)
{
    // An absent access number matches nothing, not even a call without a number.
    if (access.isEmpty())
        return false;
    if (canonicalAddress == access)
        return true;
    // An offline dial placed by the other host: the telephony reports the number called, never
    // the tones keyed after it.
    const qsizetype pause = access.indexOf(QLatin1Char(','));
    return pause > 0 && !canonicalAddress.contains(QLatin1Char(',')) &&
           CommonUtils::toCanonicalPhoneNumber(access.left(pause)) == canonicalAddress;
}

bool PendingCall::recognisedIn(DialMode mode, std::optional<CTCallState> state)
{
    if (!state)
        return true;
    return mode == kDialModeGVCallback ? *state == CTCallStateIncoming || *state == CTCallStateConnected
                                       : *state == CTCallStateDialing;
}

bool PendingCallRecord::reserveIfIdleLocked()
{
    if (mode_.load() != kDialModeNone)
        return false;
    mode_.store(kDialModeReserved);
    handedOver_ = false;
    return true;
}

void PendingCallRecord::setLocked(DialMode mode, const QString &target, const QString &access)
{
    mode_.store(mode);
    if (keepsNumbers_) {
        // Copied then moved in: the old texts are released where the thread checker sees it.
        access_ = QString(access);
        target_ = QString(target);
    }
}

void PendingCallRecord::clearLocked()
{
    Logger::log("Pending call flag is reset");
    mode_.store(kDialModeNone);
}

bool PendingCallRecord::holdsLocked(const PendingCall &call) const
{
    return mode_.load() == call.mode && target_ == call.target && access_ == call.access;
}

bool PendingCallRecord::matchesAccessLocked(const QString &canonicalAddress) const
{
    return PendingCall::accessMatches(access_, canonicalAddress);
}

bool PendingCallRecord::claimsLocked(const QString &canonicalAddress, std::optional<CTCallState> state) const
{
    const DialMode mode = mode_.load();
    if (mode != kDialModeGVDirect && mode != kDialModeGVCallback && mode != kDialModeGVOffline)
        return false;
    return PendingCall::recognisedIn(mode, state) && matchesAccessLocked(canonicalAddress);
}

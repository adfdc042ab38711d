#include "CallHistoryHandler.h"

#include "CommonUtils.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "uikit/UIApplication.h"

#include <cmath>
#include <utility>

CTCallCopyAddressFn origCTCallCopyAddress = &rv::coretelephony::realCTCallCopyAddress;

namespace {

bool hasEnded(const CTCallRef &call)
{
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    return object && object->callState() == CTCallStateDisconnected;
}

CTCallRef callFromInfo(const QVariantMap &userInfo)
{
    return userInfo.value(QLatin1String(kCTCall)).value<CTCallRef>();
}

} // namespace

CallHistoryHandler::CallHistoryHandler(const TweakServices &services, CallHistoryCollaborators with)
    : services_(services), phoneApplication_(services.isMobilePhone()), with_(std::move(with)),
      callCenter_(with_.telephony), record_(phoneApplication_),
      history_(phoneApplication_ ? std::make_unique<HistorySubstitutions>(services.historyPath) : nullptr),
      answerer_(record_, handOver_, callHistoryLock_)
{
    // Record idle with no numbers by its initialisers; then the history, where there is one.
    readHistoryFile();
}

// ---- The pending-call record ----

bool CallHistoryHandler::testAndSetPendingGVCall()
{
    std::lock_guard guard(callHistoryLock_);
    return !record_.reserveIfIdleLocked();
}

void CallHistoryHandler::setPendingCallType(DialMode mode, const QString &target, const QString &access)
{
    {
        std::lock_guard guard(callHistoryLock_);
        record_.setLocked(mode, target, access);
        if (phoneApplication_ || !handOver_.forwards())
            return;
        // Remembered, so the phone application can be told if the call will not come.
        handOver_.rememberLocked(PendingCall{mode, QString(target), QString(access)});
        record_.setHandedOverLocked(true);
    }
    // Elsewhere the phone application keeps the numbers. Sent after the lock is
    // released, as the receiver may take its own record's lock.
    handOver_.forward(PendingCall{mode, target, access});
}

void CallHistoryHandler::removePendingGVCall()
{
    std::lock_guard guard(callHistoryLock_);
    record_.clearLocked();
}

void CallHistoryHandler::abandonPendingGVCall()
{
    std::optional<PendingCall> voided;
    {
        std::lock_guard guard(callHistoryLock_);
        record_.clearLocked();
        const bool handedOver = record_.handedOverLocked();
        record_.setHandedOverLocked(false);
        if (handedOver && !phoneApplication_)
            voided = handOver_.takeLastLocked();
    }
    if (voided)
        handOver_.voidCall(*voided);
}

bool CallHistoryHandler::whilePending(DialMode mode, const std::function<void()> &action)
{
    std::lock_guard guard(callHistoryLock_);
    if (record_.mode() != mode)
        return false;
    action();
    return true;
}

void CallHistoryHandler::cleanUpPendingCall()
{
    // Under the lock, so a worker about to remember its wait alert either sees the record
    // gone or has its alert closed here.
    std::lock_guard guard(callHistoryLock_);
    const DialMode mode = record_.mode();
    // The trying-offline alert of a direct dial that fell back is the offline call's own.
    if (mode == kDialModeGVDirect || mode == kDialModeGVCallback || mode == kDialModeGVOffline)
        dismissCurrentAlert();
    record_.clearLocked();
}

QString CallHistoryHandler::pendingTargetNumber() const
{
    std::lock_guard guard(callHistoryLock_);
    return record_.targetLocked();
}

QString CallHistoryHandler::pendingAccessNumber() const
{
    std::lock_guard guard(callHistoryLock_);
    return record_.accessLocked();
}

// ---- The hand-over ----

void CallHistoryHandler::voidEndedHandedOverCall(const QVariantMap &userInfo)
{
    const CTCallRef call = callFromInfo(userInfo);
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    if (!object || object->callState() != CTCallStateDisconnected || getCallTime(call) != 0)
        return;
    const QString address = realCanonicalAddress(call);
    std::optional<PendingCall> voided;
    {
        std::lock_guard guard(callHistoryLock_);
        voided = handOver_.takeLastMatchingLocked(address);
    }
    // A call the phone application did see was consumed there already: the void finds nothing.
    if (voided)
        handOver_.voidCall(*voided);
}

bool CallHistoryHandler::handlePendingCallforMessage(const QString & /*messageName*/, const QVariantMap &pendingCall)
{
    const std::optional<PendingCall> handed = CallHandOver::pendingCallOf(pendingCall, true);
    if (!handed) {
        // The entries themselves stay out of the log: an offline dial string holds the PIN.
        Logger::log("PendingCallInfo dropped: unexpected entries");
        return false;
    }
    if (with_.setGVBalance)
        with_.setGVBalance(pendingCall.value(QLatin1String(CallHandOver::kGVBalanceKey)).toString());

    std::lock_guard guard(callHistoryLock_);
    if (record_.mode() == kDialModeNone) {
        // Reserved and set in one step: the record is this process's own to fill.
        record_.setLocked(handed->mode, handed->target, handed->access);
        record_.setHandedOverLocked(true);
        return true;
    }
    // Busy with a dial of its own: the home screen's call is placed all the same, so it is kept
    // beside the record (one without an access number could never be recognised).
    if (!handed->access.isEmpty())
        handOver_.keepBesideLocked(*handed);
    return true;
}

bool CallHistoryHandler::handlePendingCallVoidMessage(const QString & /*messageName*/, const QVariantMap &pendingCall)
{
    const std::optional<PendingCall> voided = CallHandOver::pendingCallOf(pendingCall, false);
    if (!voided) {
        Logger::log("PendingCallVoid dropped: unexpected entries");
        return false;
    }
    // An outgoing call the home screen dialled may still be on its way here (it ended before this
    // process looked at it): it keeps being recognised beside the record, which it no longer
    // holds. A call back that will not come is forgotten: another call from the same number must
    // not be answered in its place.
    const bool stillRecognised = voided->mode != kDialModeGVCallback && !voided->access.isEmpty();
    std::lock_guard guard(callHistoryLock_);
    if (record_.handedOverLocked() && record_.holdsLocked(*voided)) {
        record_.setHandedOverLocked(false);
        record_.clearLocked();
        if (stillRecognised)
            handOver_.keepBesideLocked(*voided, false);
        return true;
    }
    if (!stillRecognised)
        handOver_.forgetBesideLocked(*voided);
    return true; // a call already seen here was consumed: nothing is left to void
}

// ---- History substitution and callback answering ----

qint64 CallHistoryHandler::getCallTime(const CTCallRef &call)
{
    const double seconds = CTCallGetStartTime(call);
    // Out-of-range times (and NaN) count as missing rather than overflow the conversion.
    if (!(std::fabs(seconds) < 9.2e18))
        return 0;
    return static_cast<qint64>(seconds); // toward zero
}

void CallHistoryHandler::readHistoryFile()
{
    if (history_)
        history_->readHistoryFile(callHistoryLock_);
}

QString CallHistoryHandler::realCanonicalAddress(const CTCallRef &call) const
{
    return CommonUtils::toCanonicalPhoneNumber(origCTCallCopyAddress(nullptr, call));
}

QString CallHistoryHandler::CTCallCopyAddressWithCallInfo(void *allocator, CTCallRef call)
{
    // Every recents row asks, and almost none is substituted: go straight to the real query.
    if (!history_ || (nothingPending() && history_->nothingToSubstitute(getCallTime(call), hasEnded(call))))
        return origCTCallCopyAddress(allocator, std::move(call));
    QString target = cacheCurrentCall(call);
    if (!target.isEmpty())
        return target;
    target = findTargetNumber(call);
    if (!target.isEmpty())
        return target;
    return origCTCallCopyAddress(allocator, std::move(call));
}

QString CallHistoryHandler::cacheCurrentCall(const CTCallRef &call)
{
    if (!history_ || nothingPending())
        return {};
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    if (!object)
        return {};
    const CTCallState state = object->callState();
    // A call the home screen handed over while the record was busy is its own: it must not be
    // taken for the carrier call of a reserved record.
    if (handOver_.besideCount() > 0) {
        QString target = processHandedOverCall(call, state);
        if (!target.isEmpty())
            return target;
    }
    if (!record_.isPending())
        return {};
    const DialMode mode = record_.mode();
    if (mode == kDialModeGVCallback) {
        // The callback rings in; with auto-answer off the user picks it up.
        if (state == CTCallStateConnected || state == CTCallStateIncoming)
            return processGVCall(call);
        return {};
    }
    if (state == CTCallStateDialing)
        return processGVCall(call);
    return {};
}

QString CallHistoryHandler::processGVCall(const CTCallRef &call)
{
    if (!history_)
        return {};
    QString result;
    {
        std::lock_guard guard(callHistoryLock_);
        const DialMode mode = record_.mode();
        const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
        if (object && history_->isBoundLocked(object->callID())) {
            // Bound to its target already (a call the home screen handed over, looked at again):
            // it is not the call of this record.
        } else if (mode == kDialModeReserved) {
            // The carrier call of a reserved dial.
            record_.clearLocked();
        } else if (mode != kDialModeNone) {
            if (object && record_.matchesAccessLocked(realCanonicalAddress(call))) {
                dismissCurrentAlert();
                const QString callID = object->callID();
                showOnNote(mode, record_.accessLocked(), callID);
                history_->bindLiveLocked(callID, record_.targetLocked());
                result = record_.targetLocked();
                record_.clearLocked();
            }
        }
    }
    backgroundWithTwoCalls();
    return result;
}

void CallHistoryHandler::backgroundWithTwoCalls()
{
    // A second call (one on hold, a waiting one) takes the user back to the phone's own screens.
    if (with_.application && callCenter_.currentCalls().size() >= 2)
        with_.application->suspend();
}

QString CallHistoryHandler::processHandedOverCall(const CTCallRef &call, CTCallState state)
{
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    if (!object)
        return {};
    const QString address = realCanonicalAddress(call);
    QString result;
    {
        std::lock_guard guard(callHistoryLock_);
        PendingCall taken;
        // A call back that rang and ended before this process first looked at it (a waiting call
        // given up on) is still the one handed over, and is taken before the home screen's void
        // of it can arrive: its recents row shows the number dialled.
        // Only a call that came in can be one: an outgoing call to the same number that ended
        // unconnected is the user's own.
        const CTCallState seenAs =
            state == CTCallStateDisconnected && getCallTime(call) == 0 && call->incoming() ? CTCallStateIncoming : state;
        // A call bound to its target already (this process's own GV call, looked at again on a
        // later state change) is not the home screen's: two call backs ring from one number.
        if (!history_->isBoundLocked(object->callID()) && !record_.claimsLocked(address, seenAs) &&
            handOver_.takeBesideLocked(address, seenAs, call->incoming(), &taken)) {
            // No alert of this process belongs to it: the home screen closes its own.
            const QString callID = object->callID();
            showOnNote(taken.mode, taken.access, callID);
            history_->bindLiveLocked(callID, taken.target);
            result = taken.target;
        }
    }
    if (!result.isEmpty())
        backgroundWithTwoCalls();
    return result;
}

QString CallHistoryHandler::findTargetNumber(const CTCallRef &call)
{
    if (!history_)
        return {};
    const qint64 key = getCallTime(call);
    // A positive answer is always read under the lock.
    if (history_->nothingToSubstitute(key, hasEnded(call)))
        return {};
    std::lock_guard guard(callHistoryLock_);
    if (const std::optional<CTCall> object = CTCall::callForCTCallRef(call)) {
        if (history_->isBoundLocked(object->callID()))
            return history_->boundTargetLocked(object->callID());
    }
    if (key == 0)
        return {};
    return history_->historyTargetLocked(key);
}

void CallHistoryHandler::addHistorySubstitutionRecord(const QVariantMap &userInfo)
{
    if (!history_)
        return;
    const CTCallRef call = callFromInfo(userInfo);
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    std::lock_guard guard(callHistoryLock_);
    const DialMode mode = record_.mode();
    if (object && history_->isBoundLocked(object->callID())) {
        const QString callID = object->callID();
        const qint64 key = getCallTime(call);
        if (key == 0) {
            // Ended without a start time (never connected): its recents row keeps answering by
            // the identifier among the recent calls, but the call is over, so its entry leaves
            // the in-call note; left there, it would mark every later call as a GV call.
            history_->endUnconnectedLocked(callID, history_->boundTargetLocked(callID));
            removeFromNote(callID);
            return;
        }
        history_->saveHistoryEntryLocked(key, history_->boundTargetLocked(callID));
        history_->unbindLocked(callID);
        removeFromNote(callID);
        return;
    }
    // A GV call never looked at while it was live is filed now: by its start time, or, ended
    // before it connected (hung up while dialling), by its identifier among the recent calls,
    // so its recents row still shows the number dialled.
    auto file = [&](const QString &target) {
        if (const qint64 key = getCallTime(call)) {
            history_->saveHistoryEntryLocked(key, target);
        } else if (object) {
            history_->endUnconnectedLocked(object->callID(), target);
        }
    };
    PendingCall handedOver;
    const bool anyBeside = handOver_.besideCount() > 0;
    const QString address = anyBeside ? realCanonicalAddress(call) : QString();
    if (anyBeside && !record_.claimsLocked(address, std::nullopt) &&
        handOver_.takeBesideLocked(address, std::nullopt, call && call->incoming(), &handedOver)) {
        file(handedOver.target); // handed over while the record was busy
    } else if (mode == kDialModeReserved) {
        record_.clearLocked();
    } else if (mode != kDialModeNone) {
        if (!record_.matchesAccessLocked(realCanonicalAddress(call)))
            return;
        file(record_.targetLocked());
        dismissCurrentAlert(); // its routing alert must not outlive it
        record_.clearLocked();
    }
}

void CallHistoryHandler::answerGVCallback(const QVariantMap &userInfo)
{
    if (!history_)
        return;
    const CTCallRef call = callFromInfo(userInfo);
    answerer_.answerIfAwaited(call, [this, &call] { return realCanonicalAddress(call); });
    // Usually the first look at a GV call, before the in-call screen asks for its address.
    cacheCurrentCall(call);
}

void CallHistoryHandler::showOnNote(DialMode mode, const QString &access, const QString &callID)
{
    if (with_.note)
        with_.note->addGVCallDisplayInfo(mode, access, callID);
}

void CallHistoryHandler::removeFromNote(const QString &callID)
{
    if (with_.note)
        with_.note->removeGVCallDisplayInfo(callID);
}

void CallHistoryHandler::dismissCurrentAlert()
{
    if (with_.dismissCurrentAlert)
        with_.dismissCurrentAlert();
}

QHash<QString, QString> CallHistoryHandler::displayCache() const
{
    std::lock_guard guard(callHistoryLock_);
    return history_ ? history_->displayCacheLocked() : QHash<QString, QString>();
}

QVariantMap CallHistoryHandler::historyCacheSaved() const
{
    std::lock_guard guard(callHistoryLock_);
    return history_ ? history_->historyCacheSavedLocked() : QVariantMap();
}

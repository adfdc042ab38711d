#include "CallHistoryHandler.h"

#include "CommonUtils.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "OutgoingCallHandler.h"
#include "foundation/PropertyList.h"
#include "uikit/UIApplication.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

CTCallCopyAddressFn origCTCallCopyAddress = &rv::coretelephony::realCTCallCopyAddress;

namespace {

using Message = OutgoingCallDistributedMessageHandler;
constexpr auto kDialModeKey = Message::kDialModeKey;
constexpr auto kTargetNumberKey = Message::kTargetNumberKey;
constexpr auto kAccessNumberKey = Message::kAccessNumberKey;
constexpr auto kGVBalanceKey = Message::kGVBalanceKey;

CTCallRef callFromInfo(const QVariantMap &userInfo)
{
    return userInfo.value(QLatin1String(kCTCall)).value<CTCallRef>();
}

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

// A failed write keeps the old file whole; the map in memory keeps the entry.
void saveHistory(const QString &path, const QVariantMap &map)
{
    QString error;
    if (!rv::plist::writeFile(path, map, &error))
        Logger::log("Call history not saved: %@", error);
}

} // namespace

CallHistoryHandler::CallHistoryHandler(OutgoingCallHandler *owner, const TweakServices &services)
    : CallHistoryHandler(owner, services, CallHistoryCollaborators{})
{
}

CallHistoryHandler::CallHistoryHandler(OutgoingCallHandler *owner, const TweakServices &services,
                                       CallHistoryCollaborators with)
    : outgoingCallHandler_(owner), services_(services), with_(std::move(with)), callCenter_(with_.telephony)
{
    // Record idle with no numbers and an empty display cache by their initialisers; then the
    // history, then the answering flag.
    readHistoryFile();
    autoAnswerCallback_.store(true);
}

bool CallHistoryHandler::testAndSetPendingGVCall()
{
    std::lock_guard guard(callHistoryLock_);
    if (pendingDialMode_.load() == kDialModeNone) {
        pendingDialMode_.store(kDialModeReserved);
        recordHandedOver_ = false;
        return false;
    }
    return true;
}

void CallHistoryHandler::setPendingCallType(DialMode mode, const QString &target, const QString &access)
{
    {
        std::lock_guard guard(callHistoryLock_);
        pendingDialMode_.store(mode);
        if (services_.isMobilePhone()) {
            // Copied then moved in: the old texts are released where the thread checker sees it.
            pendingAccessNumber_ = QString(access);
            pendingTargetNumber_ = QString(target);
            return;
        }
        if (forwarder_) {
            // Remembered, so the phone application can be told if the call will not come.
            lastHandedOver_ = PendingCall{mode, QString(target), QString(access)};
            recordHandedOver_ = true;
        }
    }
    // Elsewhere the phone application keeps the numbers. Sent after the lock is
    // released, as the receiver may take its own record's lock.
    if (forwarder_)
        forwarder_(mode, target, access);
}

void CallHistoryHandler::abandonPendingGVCall()
{
    removePendingGVCall();
    std::optional<PendingCall> voided;
    {
        std::lock_guard guard(callHistoryLock_);
        if (std::exchange(recordHandedOver_, false) && !services_.isMobilePhone())
            voided = std::exchange(lastHandedOver_, std::nullopt);
    }
    if (voided && voider_)
        voider_(voided->mode, voided->target, voided->access);
}

bool CallHistoryHandler::whilePending(DialMode mode, const std::function<void()> &action)
{
    std::lock_guard guard(callHistoryLock_);
    if (pendingDialMode_.load() != mode)
        return false;
    action();
    return true;
}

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
        if (lastHandedOver_ && accessMatches(lastHandedOver_->access, address))
            voided = std::exchange(lastHandedOver_, std::nullopt);
    }
    // A call the phone application did see was consumed there already: the void finds nothing.
    if (voided && voider_)
        voider_(voided->mode, voided->target, voided->access);
}

void CallHistoryHandler::removePendingGVCall()
{
    // No lock: callers on the call-history side already hold it.
    Logger::log("Pending call flag is reset");
    pendingDialMode_.store(kDialModeNone);
}

void CallHistoryHandler::cleanUpPendingCall()
{
    // Under the lock, so a worker about to remember its wait alert either sees the record
    // gone or has its alert closed here.
    std::lock_guard guard(callHistoryLock_);
    const DialMode mode = pendingDialMode_.load();
    // The trying-offline alert of a direct dial that fell back is the offline call's own.
    if (mode == kDialModeGVDirect || mode == kDialModeGVCallback || mode == kDialModeGVOffline)
        dismissCurrentAlert();
    removePendingGVCall();
}

QString CallHistoryHandler::pendingTargetNumber() const
{
    std::lock_guard guard(callHistoryLock_);
    return pendingTargetNumber_;
}

QString CallHistoryHandler::pendingAccessNumber() const
{
    std::lock_guard guard(callHistoryLock_);
    return pendingAccessNumber_;
}

void CallHistoryHandler::dismissCurrentAlert()
{
    if (with_.dismissCurrentAlert)
        with_.dismissCurrentAlert();
    else if (outgoingCallHandler_)
        outgoingCallHandler_->dismissCurrentAlert();
}

GVNoteView &CallHistoryHandler::note() const
{
    return with_.note ? *with_.note : GVNoteView::sharedInstance();
}

// ---- History substitution ----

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
    std::optional<QVariantMap> file = rv::plist::readDictionary(services_.historyPath);
    QVariantMap map = file ? std::move(*file) : QVariantMap();
    if (map.size() > kHistoryLimit) {
        // QMap keeps its keys in plain character order: time order while they have the same
        // number of digits, so the oldest come first.
        while (map.size() > kHistoryLimit)
            map.erase(map.begin());
        saveHistory(services_.historyPath, map);
    }
    QHash<qint64, QString> byTime;
    byTime.reserve(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it->typeId() != QMetaType::QString)
            continue;
        // Only keys in the form getCallTime's are written in can ever be asked for.
        bool ok = false;
        const qint64 key = it.key().toLongLong(&ok);
        if (ok && key != 0 && QString::number(key) == it.key())
            byTime.insert(key, it->toString());
    }
    std::lock_guard guard(callHistoryLock_);
    for (auto it = byTime.cbegin(); it != byTime.cend(); ++it)
        noteHistoryKey(it.key());
    historyCacheSaved_ = std::move(map);
    historyByTime_ = std::move(byTime);
}

namespace {
// Two bit positions of 4096 per key.
std::pair<unsigned, unsigned> filterBits(qint64 key)
{
    const quint64 h = static_cast<quint64>(key) * 0x9E3779B97F4A7C15ULL;
    return {static_cast<unsigned>(h >> 52), static_cast<unsigned>((h >> 40) & 4095)};
}
} // namespace

void CallHistoryHandler::noteHistoryKey(qint64 key)
{
    const auto [a, b] = filterBits(key);
    historyKeyFilter_[a / 64].fetch_or(1ULL << (a % 64), std::memory_order_release);
    historyKeyFilter_[b / 64].fetch_or(1ULL << (b % 64), std::memory_order_release);
}

bool CallHistoryHandler::mayHaveHistoryKey(qint64 key) const
{
    const auto [a, b] = filterBits(key);
    return (historyKeyFilter_[a / 64].load(std::memory_order_acquire) & (1ULL << (a % 64))) &&
           (historyKeyFilter_[b / 64].load(std::memory_order_acquire) & (1ULL << (b % 64)));
}

bool CallHistoryHandler::nothingToSubstitute(qint64 key) const
{
    // Atomics only: no live GV call to show and no history entry that can have this start time.
    return displayCacheCount_.load(std::memory_order_acquire) == 0 && (key == 0 || !mayHaveHistoryKey(key));
}

void CallHistoryHandler::saveHistoryEntryLocked(qint64 key, const QString &target)
{
    historyCacheSaved_.insert(QString::number(key), target);
    historyByTime_.insert(key, target);
    noteHistoryKey(key); // after the insert: a reader that sees the bit finds the entry
    // A failed write is logged; the entry still serves from memory.
    saveHistory(services_.historyPath, historyCacheSaved_);
}

QString CallHistoryHandler::realCanonicalAddress(const CTCallRef &call) const
{
    return CommonUtils::toCanonicalPhoneNumber(origCTCallCopyAddress(nullptr, call));
}

bool CallHistoryHandler::matchesPendingAccessLocked(const QString &canonicalAddress) const
{
    return accessMatches(pendingAccessNumber_, canonicalAddress);
}

bool CallHistoryHandler::accessMatches(const QString &access, const QString &canonicalAddress)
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

QString CallHistoryHandler::CTCallCopyAddressWithCallInfo(void *allocator, CTCallRef call)
{
    // Every recents row asks, and almost none is substituted: go straight to the real query.
    if (!isPendingGVCall() && handedOverCount_.load() == 0 && nothingToSubstitute(getCallTime(call)))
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
    if (!isPendingGVCall() && handedOverCount_.load() == 0)
        return {};
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    if (!object)
        return {};
    const CTCallState state = object->callState();
    // A call the home screen handed over while the record was busy is its own: it must not be
    // taken for the carrier call of a reserved record.
    if (handedOverCount_.load() > 0) {
        QString target = processHandedOverCall(call, state);
        if (!target.isEmpty())
            return target;
    }
    if (!isPendingGVCall())
        return {};
    const DialMode mode = pendingDialMode_.load();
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
    QString result;
    {
        std::lock_guard guard(callHistoryLock_);
        const DialMode mode = pendingDialMode_.load();
        const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
        if (object && displayCache_.contains(object->callID())) {
            // Bound to its target already (a call the home screen handed over, looked at again):
            // it is not the call of this record.
        } else if (mode == kDialModeReserved) {
            // The carrier call of a reserved dial.
            removePendingGVCall();
        } else if (mode != kDialModeNone) {
            if (object && matchesPendingAccessLocked(realCanonicalAddress(call))) {
                dismissCurrentAlert();
                const QString callID = object->callID();
                note().addGVCallDisplayInfo(mode, pendingAccessNumber_, callID);
                displayCache_.insert(callID, pendingTargetNumber_);
                displayCacheCount_.store(static_cast<int>(displayCache_.size()), std::memory_order_release);
                result = pendingTargetNumber_;
                removePendingGVCall();
            }
        }
    }
    backgroundWithTwoCalls();
    return result;
}

void CallHistoryHandler::backgroundWithTwoCalls()
{
    // A second call (one on hold, a waiting one) takes the user back to the phone's own screens.
    if (callCenter_.currentCalls().size() >= 2) {
        rv::UIApplication &app = with_.application ? *with_.application : rv::UIApplication::shared();
        app.suspend();
    }
}

bool CallHistoryHandler::recordClaimsLocked(const QString &canonicalAddress, std::optional<CTCallState> state) const
{
    const DialMode mode = pendingDialMode_.load();
    if (mode != kDialModeGVDirect && mode != kDialModeGVCallback && mode != kDialModeGVOffline)
        return false;
    const bool inState = !state || (mode == kDialModeGVCallback
                                        ? *state == CTCallStateIncoming || *state == CTCallStateConnected
                                        : *state == CTCallStateDialing);
    return inState && matchesPendingAccessLocked(canonicalAddress);
}

bool CallHistoryHandler::takeHandedOverLocked(const QString &canonicalAddress, std::optional<CTCallState> state,
                                              bool incoming, PendingCall *taken)
{
    for (auto it = handedOver_.begin(); it != handedOver_.end(); ++it) {
        // As for the record: a callback is seen ringing in or answered, any other call dialling.
        const bool inState = !state || (it->mode == kDialModeGVCallback
                                            ? *state == CTCallStateIncoming || *state == CTCallStateConnected
                                            : *state == CTCallStateDialing);
        // A call back rings in: an outgoing call from this phone to the same number is not it.
        const bool inDirection = it->mode != kDialModeGVCallback || incoming;
        if (inState && inDirection && accessMatches(it->access, canonicalAddress)) {
            *taken = std::move(*it);
            handedOver_.erase(it);
            handedOverCount_.store(static_cast<int>(handedOver_.size()));
            return true;
        }
    }
    return false;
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
        if (!displayCache_.contains(object->callID()) && !recordClaimsLocked(address, seenAs) &&
            takeHandedOverLocked(address, seenAs, call->incoming(), &taken)) {
            // No alert of this process belongs to it: the home screen closes its own.
            const QString callID = object->callID();
            note().addGVCallDisplayInfo(taken.mode, taken.access, callID);
            displayCache_.insert(callID, taken.target);
            displayCacheCount_.store(static_cast<int>(displayCache_.size()), std::memory_order_release);
            result = taken.target;
        }
    }
    if (!result.isEmpty())
        backgroundWithTwoCalls();
    return result;
}

QString CallHistoryHandler::findTargetNumber(const CTCallRef &call)
{
    const qint64 key = getCallTime(call);
    // A positive answer is always read under the lock.
    if (nothingToSubstitute(key))
        return {};
    std::lock_guard guard(callHistoryLock_);
    if (!displayCache_.isEmpty()) {
        if (const std::optional<CTCall> object = CTCall::callForCTCallRef(call)) {
            auto it = displayCache_.constFind(object->callID());
            if (it != displayCache_.cend())
                return *it;
        }
    }
    if (key == 0)
        return {};
    return historyByTime_.value(key);
}

void CallHistoryHandler::addHistorySubstitutionRecord(const QVariantMap &userInfo)
{
    const CTCallRef call = callFromInfo(userInfo);
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    std::lock_guard guard(callHistoryLock_);
    const DialMode mode = pendingDialMode_.load();
    auto live = object ? displayCache_.find(object->callID()) : displayCache_.end();
    if (live != displayCache_.end()) {
        const qint64 key = getCallTime(call);
        if (key == 0) {
            // Ended without a start time (never connected): its recents row keeps answering by
            // the identifier, but the call is over, so its entry leaves the in-call note; left
            // there, it would mark every later call as a GV call.
            note().removeGVCallDisplayInfo(live.key());
            return;
        }
        saveHistoryEntryLocked(key, *live);
        const QString callID = live.key();
        displayCache_.erase(live);
        displayCacheCount_.store(static_cast<int>(displayCache_.size()), std::memory_order_release);
        note().removeGVCallDisplayInfo(callID);
        return;
    }
    // A GV call never looked at while it was live is filed now: by its start time, or, ended
    // before it connected (hung up while dialling), by its identifier as a live one would be,
    // so its recents row still shows the number dialled.
    auto file = [&](const QString &target) {
        if (const qint64 key = getCallTime(call)) {
            saveHistoryEntryLocked(key, target);
        } else if (object) {
            displayCache_.insert(object->callID(), target);
            displayCacheCount_.store(static_cast<int>(displayCache_.size()), std::memory_order_release);
        }
    };
    PendingCall handedOver;
    const QString address = handedOver_.empty() ? QString() : realCanonicalAddress(call);
    if (!handedOver_.empty() && !recordClaimsLocked(address, std::nullopt) &&
        takeHandedOverLocked(address, std::nullopt, call && call->incoming(), &handedOver)) {
        file(handedOver.target); // handed over while the record was busy
    } else if (mode == kDialModeReserved) {
        removePendingGVCall();
    } else if (mode != kDialModeNone) {
        if (!matchesPendingAccessLocked(realCanonicalAddress(call)))
            return;
        file(pendingTargetNumber_);
        dismissCurrentAlert(); // its routing alert must not outlive it
        removePendingGVCall();
    }
}

void CallHistoryHandler::answerGVCallback(const QVariantMap &userInfo)
{
    const CTCallRef call = callFromInfo(userInfo);
    const std::optional<CTCall> object = CTCall::callForCTCallRef(call);
    if (object && (pendingDialMode_.load() == kDialModeGVCallback || handedOverCount_.load() > 0) &&
        autoAnswerCallback_.load() && object->callState() == CTCallStateIncoming) {
        const QString caller = realCanonicalAddress(call);
        bool expected;
        {
            std::lock_guard guard(callHistoryLock_);
            expected = (pendingDialMode_.load() == kDialModeGVCallback && matchesPendingAccessLocked(caller)) ||
                       std::any_of(handedOver_.cbegin(), handedOver_.cend(), [&caller](const PendingCall &c) {
                           return c.mode == kDialModeGVCallback && accessMatches(c.access, caller);
                       });
        }
        if (expected)
            CTCallAnswer(call);
    }
    // Usually the first look at a GV call, before the in-call screen asks for its address.
    cacheCurrentCall(call);
}

bool CallHistoryHandler::handlePendingCallforMessage(const QString & /*messageName*/, const QVariantMap &pendingCall)
{
    const std::optional<PendingCall> handed = pendingCallOf(pendingCall, true);
    if (!handed) {
        // The entries themselves stay out of the log: an offline dial string holds the PIN.
        Logger::log("PendingCallInfo dropped: unexpected entries");
        return false;
    }
    const QString balance = pendingCall.value(QLatin1String(kGVBalanceKey)).toString();
    if (with_.setGVBalance)
        with_.setGVBalance(balance);
    else if (outgoingCallHandler_)
        outgoingCallHandler_->gvInterface().setGVBalance(balance);

    std::lock_guard guard(callHistoryLock_);
    if (pendingDialMode_.load() == kDialModeNone) {
        // Reserved and set in one step: the record is this process's own to fill.
        pendingDialMode_.store(handed->mode);
        if (services_.isMobilePhone()) {
            pendingTargetNumber_ = QString(handed->target);
            pendingAccessNumber_ = QString(handed->access);
        }
        recordHandedOver_ = true;
        return true;
    }
    // Busy with a dial of its own: the home screen's call is placed all the same, so it is kept
    // beside the record (one without an access number could never be recognised).
    if (handed->access.isEmpty())
        return true;
    if (handedOver_.size() >= static_cast<size_t>(kHandedOverLimit)) {
        Logger::log("Oldest call handed over while busy is forgotten");
        handedOver_.erase(handedOver_.begin());
    }
    handedOver_.push_back(*handed);
    handedOverCount_.store(static_cast<int>(handedOver_.size()));
    return true;
}

bool CallHistoryHandler::handlePendingCallVoidMessage(const QString & /*messageName*/, const QVariantMap &pendingCall)
{
    const std::optional<PendingCall> voided = pendingCallOf(pendingCall, false);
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
    if (recordHandedOver_ && pendingDialMode_.load() == voided->mode && pendingTargetNumber_ == voided->target &&
        pendingAccessNumber_ == voided->access) {
        recordHandedOver_ = false;
        removePendingGVCall();
        if (stillRecognised) {
            if (handedOver_.size() >= static_cast<size_t>(kHandedOverLimit))
                handedOver_.erase(handedOver_.begin());
            handedOver_.push_back(*voided);
            handedOverCount_.store(static_cast<int>(handedOver_.size()));
        }
        return true;
    }
    auto it = std::find(handedOver_.begin(), handedOver_.end(), *voided);
    if (it != handedOver_.end() && !stillRecognised) {
        handedOver_.erase(it);
        handedOverCount_.store(static_cast<int>(handedOver_.size()));
    }
    return true; // a call already seen here was consumed: nothing is left to void
}

std::optional<CallHistoryHandler::PendingCall> CallHistoryHandler::pendingCallOf(const QVariantMap &message,
                                                                                 bool withBalance)
{
    const QVariant mode = message.value(QLatin1String(kDialModeKey));
    const bool wellFormed = isInteger(mode) && mode.toLongLong() >= kDialModeGVDirect &&
                            mode.toLongLong() <= kDialModeGVOffline && isOptionalText(message, kTargetNumberKey) &&
                            isOptionalText(message, kAccessNumberKey) &&
                            (!withBalance || isOptionalText(message, kGVBalanceKey));
    if (!wellFormed)
        return std::nullopt;
    return PendingCall{static_cast<DialMode>(mode.toLongLong()), message.value(QLatin1String(kTargetNumberKey)).toString(),
                       message.value(QLatin1String(kAccessNumberKey)).toString()};
}

QHash<QString, QString> CallHistoryHandler::displayCache() const
{
    std::lock_guard guard(callHistoryLock_);
    return displayCache_;
}

QVariantMap CallHistoryHandler::historyCacheSaved() const
{
    std::lock_guard guard(callHistoryLock_);
    return historyCacheSaved_;
}

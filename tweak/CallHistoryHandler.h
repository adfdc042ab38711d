#pragma once
#include "CallHandOver.h"
#include "CallbackAnswerer.h"
#include "DialMode.h"
#include "HistorySubstitutions.h"
#include "PendingCallRecord.h"
#include "TweakServices.h"
#include "coretelephony/CoreTelephony.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class GVNoteView;

namespace rv {
class TelephonyBackend;
class UIApplication;
} // namespace rv

// The phone's own address query, saved by the hook installer when it replaces
// CTCallCopyAddress; until then the real implementation.
extern CTCallCopyAddressFn origCTCallCopyAddress;

// What the handler's effects reach, passed in by whoever builds it (the dial handler, with
// its own alert and Google Voice client; the process's note and application in a host).
// Nothing is looked up behind the builder's back: an effect without its collaborator is not
// made (the home screen has no in-call note, and a test may want none).
struct CallHistoryCollaborators {
    std::shared_ptr<rv::TelephonyBackend> telephony; // null: the backend bound to the process
    GVNoteView *note = nullptr;
    rv::UIApplication *application = nullptr;
    std::function<void()> dismissCurrentAlert;
    std::function<void(const QString &balance)> setGVBalance;
};

// The tweak's face to the pending GV call, in both processes: the record of the call being set
// up (PendingCallRecord), its hand-over between the processes (CallHandOver) and, in the phone
// application, the number dialled shown in its place live and in the call history
// (HistorySubstitutions) and the call back answered (CallbackAnswerer). Its process's role is
// fixed when it is built from the services' bundle identity: the home screen builds no
// history and answers nothing. One lock, callHistoryLock_, guards all their state.
class CallHistoryHandler {
public:
    CallHistoryHandler(const TweakServices &services, CallHistoryCollaborators with = {});
    CallHistoryHandler(const CallHistoryHandler &) = delete;
    CallHistoryHandler &operator=(const CallHistoryHandler &) = delete;

    // ---- The pending-call record ----

    // True when the record was already busy; false when it was idle and is now reserved.
    bool testAndSetPendingGVCall();
    void setPendingCallType(DialMode mode, const QString &target, const QString &access);
    void removePendingGVCall();
    // The GV call recorded here will not come (its set-up failed, or it was cancelled): frees
    // the record and, where it was handed to the phone application, voids the copy there too.
    void abandonPendingGVCall();
    bool isPendingGVCall() const { return record_.isPending(); }
    void cleanUpPendingCall();
    // Runs `action` while the record still holds a GV call of `mode`, under the record's lock,
    // so whoever consumes the call (and closes its alert) waits for it; false when it does not.
    bool whilePending(DialMode mode, const std::function<void()> &action);

    void setAutoAnswerCallback(bool on) { answerer_.setAutoAnswerCallback(on); }
    bool autoAnswerCallback() const { return answerer_.autoAnswerCallback(); }

    DialMode pendingDialMode() const { return record_.mode(); }
    QString pendingTargetNumber() const;
    QString pendingAccessNumber() const;

    // ---- The hand-over (home-screen process) ----

    // A recorded GV call is handed to the phone application (mode, target, access number);
    // bound by start-up. The voider tells the phone application that a call handed over will
    // not come after all.
    using PendingCallForwarder = CallHandOver::PendingCallForwarder;
    void setPendingCallForwarder(PendingCallForwarder forwarder) { handOver_.setForwarder(std::move(forwarder)); }
    void setPendingCallVoider(PendingCallForwarder voider) { handOver_.setVoider(std::move(voider)); }
    // On every call-status change: the call handed over last ended without ever connecting
    // (a dial the telephony refused, say), so the phone application may never see it: its
    // copy is voided.
    void voidEndedHandedOverCall(const QVariantMap &userInfo);

    // ---- History substitution and callback answering (phone application) ----

    // Start time in whole seconds (truncated toward zero); 0 when missing.
    static qint64 getCallTime(const CTCallRef &call);
    // Loads the history file; above 500 entries keeps the latest 500 and rewrites it.
    void readHistoryFile();
    // The answer to every address query of the phone application.
    QString CTCallCopyAddressWithCallInfo(void *allocator, CTCallRef call);
    // The target when this look at the call matched it now, else null.
    QString cacheCurrentCall(const CTCallRef &call);
    QString processGVCall(const CTCallRef &call);
    QString findTargetNumber(const CTCallRef &call);
    void addHistorySubstitutionRecord(const QVariantMap &userInfo);
    void answerGVCallback(const QVariantMap &userInfo);

    // "PendingCallInfo" from the home-screen process. False when its entries are not of the
    // expected kinds: then nothing changes, not even the balance. A call that finds the record
    // busy is kept beside it (at most kHandedOverLimit), so it is still recognised when it shows.
    bool handlePendingCallforMessage(const QString &messageName, const QVariantMap &pendingCall);
    // "PendingCallVoid" from the home-screen process: the call it handed over (same mode,
    // target and access number) will not come, or ended unanswered. The record is freed of it;
    // an outgoing one is still recognised beside the record should it show up after all, a call
    // back is forgotten. False for entries of the wrong kinds.
    bool handlePendingCallVoidMessage(const QString &messageName, const QVariantMap &pendingCall);
    // Calls handed over while the record was busy, waiting to show up.
    int handedOverCalls() const { return handOver_.besideCount(); }

    // Copies, for the automation interface and tests (empty in the home screen).
    QHash<QString, QString> displayCache() const;
    QVariantMap historyCacheSaved() const;

    static constexpr int kHistoryLimit = HistorySubstitutions::kHistoryLimit;
    static constexpr int kHandedOverLimit = CallHandOver::kLimit;

private:
    QString processHandedOverCall(const CTCallRef &call, CTCallState state);
    void backgroundWithTwoCalls();
    QString realCanonicalAddress(const CTCallRef &call) const;
    // The in-call note's entry for a matched call, added or removed; none without a note.
    void showOnNote(DialMode mode, const QString &access, const QString &callID);
    void removeFromNote(const QString &callID);
    void dismissCurrentAlert();
    // Nothing to substitute for this call, from atomics alone.
    bool nothingPending() const { return !record_.isPending() && handOver_.besideCount() == 0; }

    const TweakServices &services_;
    const bool phoneApplication_; // fixed at construction: the role of this process
    CallHistoryCollaborators with_;
    CTCallCenter callCenter_;
    mutable std::mutex callHistoryLock_; // not recursive, by design; guards every part's state
    PendingCallRecord record_;
    CallHandOver handOver_;
    std::unique_ptr<HistorySubstitutions> history_; // phone application only
    CallbackAnswerer answerer_;
};

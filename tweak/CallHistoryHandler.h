#pragma once
#include "DialMode.h"
#include "TweakServices.h"
#include "coretelephony/CoreTelephony.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class GVNoteView;
class OutgoingCallHandler;

namespace rv {
class TelephonyBackend;
class UIApplication;
} // namespace rv

// The phone's own address query, saved by the hook installer when it replaces
// CTCallCopyAddress; until then the real implementation.
extern CTCallCopyAddressFn origCTCallCopyAddress;

// What the handler reaches beyond its owner. Empty members fall back to the process's own
// (the owner's alert and Google Voice client, the note and application singletons, the bound
// telephony), so the host needs none of them and tests pass fresh ones.
struct CallHistoryCollaborators {
    std::shared_ptr<rv::TelephonyBackend> telephony;
    GVNoteView *note = nullptr;
    rv::UIApplication *application = nullptr;
    std::function<void()> dismissCurrentAlert;
    std::function<void(const QString &balance)> setGVBalance;
};

// The pending-call record: one dial request at a time per process, and the pair of numbers
// (dialled target, number the phone will really see) carried to the call-history side.
// In the phone application it also shows the dialled number in place of the number the phone
// really called, for live calls and in the call history, and answers the GV callback.
class CallHistoryHandler {
public:
    // `owner` may be null in tests that exercise the record alone.
    CallHistoryHandler(OutgoingCallHandler *owner, const TweakServices &services);
    CallHistoryHandler(OutgoingCallHandler *owner, const TweakServices &services, CallHistoryCollaborators with);
    CallHistoryHandler(const CallHistoryHandler &) = delete;
    CallHistoryHandler &operator=(const CallHistoryHandler &) = delete;

    // True when the record was already busy; false when it was idle and is now reserved.
    bool testAndSetPendingGVCall();
    void setPendingCallType(DialMode mode, const QString &target, const QString &access);
    void removePendingGVCall();
    // The GV call recorded here will not come (its set-up failed, or it was cancelled): frees
    // the record and, where it was handed to the phone application, voids the copy there too.
    void abandonPendingGVCall();
    bool isPendingGVCall() const { return pendingDialMode_.load() != kDialModeNone; }
    void cleanUpPendingCall();
    // Runs `action` while the record still holds a GV call of `mode`, under the record's lock,
    // so whoever consumes the call (and closes its alert) waits for it; false when it does not.
    bool whilePending(DialMode mode, const std::function<void()> &action);

    void setAutoAnswerCallback(bool on) { autoAnswerCallback_.store(on); }
    bool autoAnswerCallback() const { return autoAnswerCallback_.load(); }

    DialMode pendingDialMode() const { return pendingDialMode_.load(); }
    QString pendingTargetNumber() const;
    QString pendingAccessNumber() const;

    // In the home-screen process a recorded GV call is handed to the phone application
    // (mode, target, access number); bound by start-up. The voider tells the phone application
    // that a call handed over will not come after all.
    using PendingCallForwarder = std::function<void(DialMode, const QString &, const QString &)>;
    void setPendingCallForwarder(PendingCallForwarder forwarder) { forwarder_ = std::move(forwarder); }
    void setPendingCallVoider(PendingCallForwarder voider) { voider_ = std::move(voider); }
    // Home-screen process, on every call-status change: the call handed over last ended
    // without ever connecting (a dial the telephony refused, say), so the phone application
    // may never see it: its copy is voided.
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
    int handedOverCalls() const { return handedOverCount_.load(); }

    // Copies, for the automation interface and tests.
    QHash<QString, QString> displayCache() const;
    QVariantMap historyCacheSaved() const;

    static constexpr int kHistoryLimit = 500;
    static constexpr int kHandedOverLimit = 4;

private:
    struct PendingCall {
        DialMode mode = kDialModeNone;
        QString target;
        QString access;
        bool operator==(const PendingCall &) const = default;
    };
    QString processHandedOverCall(const CTCallRef &call, CTCallState state);
    // The record's own GV call is this one: it comes before any handed over with the same
    // access number (one voided earlier, say), so the record is never left waiting.
    bool recordClaimsLocked(const QString &canonicalAddress, std::optional<CTCallState> state) const;
    // Takes the call handed over whose access number is the address, in a state it is
    // recognised in (any state without one) and, for a call back, one that came in.
    bool takeHandedOverLocked(const QString &canonicalAddress, std::optional<CTCallState> state, bool incoming,
                              PendingCall *taken);
    // The call a hand-over message names; none when an entry is of the wrong kind.
    static std::optional<PendingCall> pendingCallOf(const QVariantMap &message, bool withBalance);
    void backgroundWithTwoCalls();
    GVNoteView &note() const;
    QString realCanonicalAddress(const CTCallRef &call) const;
    bool matchesPendingAccessLocked(const QString &canonicalAddress) const;
    // The recorded access number names this call: the same canonical text, or, for an offline
    // dial string, the number it calls when the call shows without its tones.
    static bool accessMatches(const QString &access, const QString &canonicalAddress);
    void saveHistoryEntryLocked(qint64 key, const QString &target);
    void noteHistoryKey(qint64 key);
    bool mayHaveHistoryKey(qint64 key) const;
    bool nothingToSubstitute(qint64 key) const;
    void dismissCurrentAlert();

    OutgoingCallHandler *outgoingCallHandler_;
    const TweakServices &services_;
    CallHistoryCollaborators with_;
    CTCallCenter callCenter_;
    std::atomic<bool> autoAnswerCallback_{true};
    std::atomic<DialMode> pendingDialMode_{kDialModeNone};
    mutable std::mutex callHistoryLock_; // not recursive, by design
    QString pendingTargetNumber_;
    QString pendingAccessNumber_;
    PendingCallForwarder forwarder_;
    PendingCallForwarder voider_;
    // Under callHistoryLock_. Phone application: whether the record holds a call handed over,
    // and the ones handed over while it was busy. Home-screen process: the call handed over last.
    bool recordHandedOver_ = false;
    std::vector<PendingCall> handedOver_;
    std::atomic<int> handedOverCount_{0};
    std::optional<PendingCall> lastHandedOver_;
    // Under callHistoryLock_: live matched calls by call identifier, and ended ones by start
    // time, both as the file holds them and by number for the per-query look-up.
    QHash<QString, QString> displayCache_;
    QVariantMap historyCacheSaved_;
    QHash<qint64, QString> historyByTime_;
    // Lock-free answers for the common query that nothing substitutes: the display cache's
    // size, and a filter of history keys (bits are only ever added; a stale bit costs a look-up).
    std::atomic<int> displayCacheCount_{0};
    std::array<std::atomic<quint64>, 64> historyKeyFilter_{};
};

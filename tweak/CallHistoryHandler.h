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
    bool isPendingGVCall() const { return pendingDialMode_.load() != kDialModeNone; }
    void cleanUpPendingCall();

    void setAutoAnswerCallback(bool on) { autoAnswerCallback_.store(on); }
    bool autoAnswerCallback() const { return autoAnswerCallback_.load(); }

    DialMode pendingDialMode() const { return pendingDialMode_.load(); }
    QString pendingTargetNumber() const;
    QString pendingAccessNumber() const;

    // In the home-screen process a recorded GV call is handed to the phone application
    // (mode, target, access number); bound by start-up.
    using PendingCallForwarder = std::function<void(DialMode, const QString &, const QString &)>;
    void setPendingCallForwarder(PendingCallForwarder forwarder) { forwarder_ = std::move(forwarder); }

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
    // expected kinds: then nothing changes, not even the balance.
    bool handlePendingCallforMessage(const QString &messageName, const QVariantMap &pendingCall);

    // Copies, for the automation interface and tests.
    QHash<QString, QString> displayCache() const;
    QVariantMap historyCacheSaved() const;

    static constexpr int kHistoryLimit = 500;

private:
    GVNoteView &note() const;
    QString realCanonicalAddress(const CTCallRef &call) const;
    bool matchesPendingAccessLocked(const QString &canonicalAddress) const;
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

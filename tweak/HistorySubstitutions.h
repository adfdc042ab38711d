#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <array>
#include <atomic>

// The phone application's substitutions: the number dialled shown in place of the number the
// phone really called, for live GV calls (the display cache, by call identifier) and for ended
// ones in the call history (the history file, by start time in whole seconds). State under the
// call-history lock; the answers to "is there anything to substitute?" are lock-free.
class HistorySubstitutions {
public:
    explicit HistorySubstitutions(QString historyPath) : historyPath_(std::move(historyPath)) {}
    HistorySubstitutions(const HistorySubstitutions &) = delete;
    HistorySubstitutions &operator=(const HistorySubstitutions &) = delete;

    // Loads the history file; above kHistoryLimit entries keeps the latest and rewrites it.
    // Takes the lock itself (through `lock`) only for the swap-in.
    template <class Lock>
    void readHistoryFile(Lock &lock);

    // Lock-free: no live GV call to show and no history entry that can have this start time,
    // nor, for a call that has ended without one, a recent GV call that did the same.
    bool nothingToSubstitute(qint64 startTime, bool ended) const;

    static constexpr int kHistoryLimit = 500;

    // Locked. A GV call is bound to its target while it is live; one that ends without a start
    // time (never connected) keeps its target by identifier among the recent ones, as its
    // recents row has nothing else to be found by.
    bool isBoundLocked(const QString &callID) const;
    QString boundTargetLocked(const QString &callID) const;
    void bindLiveLocked(const QString &callID, const QString &target);
    void endUnconnectedLocked(const QString &callID, const QString &target);
    void unbindLocked(const QString &callID);
    QString historyTargetLocked(qint64 startTime) const { return historyByTime_.value(startTime); }
    void saveHistoryEntryLocked(qint64 startTime, const QString &target);
    // Live and recent together, as the automation interface lists them.
    QHash<QString, QString> displayCacheLocked() const;
    const QVariantMap &historyCacheSavedLocked() const { return historyCacheSaved_; }

    // Live GV calls at once (a few: calls the telephony never reported ended go first), and
    // recent ones that ended unconnected: as many as the history keeps of connected ones, more
    // than the recents list shows.
    static constexpr int kLiveLimit = 8;
    static constexpr int kRecentLimit = kHistoryLimit;
private:
    // Reads and trims the file; the entries by time. No lock needed.
    QVariantMap loadFile(QHash<qint64, QString> *byTime) const;
    void installLocked(QVariantMap map, QHash<qint64, QString> byTime);
    void noteHistoryKey(qint64 key);
    bool mayHaveHistoryKey(qint64 key) const;

    // An ordered, bounded map of call identifiers to targets, with its size for lock-free reads.
    struct Bound {
        QHash<QString, QString> targets;
        QList<QString> order; // oldest first
        std::atomic<int> count{0};
        void add(const QString &callID, const QString &target, int limit);
        void remove(const QString &callID);
    };

    const QString historyPath_;
    Bound live_;
    Bound recent_;
    QVariantMap historyCacheSaved_;
    QHash<qint64, QString> historyByTime_;
    // A filter of history keys (bits are only ever added; a stale bit costs a look-up).
    std::array<std::atomic<quint64>, 64> historyKeyFilter_{};
};

template <class Lock>
void HistorySubstitutions::readHistoryFile(Lock &lock)
{
    QHash<qint64, QString> byTime;
    QVariantMap map = loadFile(&byTime);
    std::lock_guard guard(lock);
    installLocked(std::move(map), std::move(byTime));
}

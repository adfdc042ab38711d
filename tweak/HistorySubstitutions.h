#pragma once
#include <QHash>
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

    // Lock-free: no live GV call to show and no history entry that can have this start time.
    bool nothingToSubstitute(qint64 startTime) const;

    // Locked.
    bool isLiveLocked(const QString &callID) const { return displayCache_.contains(callID); }
    QString liveTargetLocked(const QString &callID) const { return displayCache_.value(callID); }
    void bindLiveLocked(const QString &callID, const QString &target);
    void unbindLiveLocked(const QString &callID);
    bool hasLiveLocked() const { return !displayCache_.isEmpty(); }
    QString historyTargetLocked(qint64 startTime) const { return historyByTime_.value(startTime); }
    void saveHistoryEntryLocked(qint64 startTime, const QString &target);
    const QHash<QString, QString> &displayCacheLocked() const { return displayCache_; }
    const QVariantMap &historyCacheSavedLocked() const { return historyCacheSaved_; }

    static constexpr int kHistoryLimit = 500;

private:
    // Reads and trims the file; the entries by time. No lock needed.
    QVariantMap loadFile(QHash<qint64, QString> *byTime) const;
    void installLocked(QVariantMap map, QHash<qint64, QString> byTime);
    void noteHistoryKey(qint64 key);
    bool mayHaveHistoryKey(qint64 key) const;

    const QString historyPath_;
    QHash<QString, QString> displayCache_;
    QVariantMap historyCacheSaved_;
    QHash<qint64, QString> historyByTime_;
    // The display cache's size, and a filter of history keys (bits are only ever added; a
    // stale bit costs a look-up).
    std::atomic<int> displayCacheCount_{0};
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

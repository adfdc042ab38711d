#include "HistorySubstitutions.h"

#include "Logger.h"
#include "foundation/PropertyList.h"

#include <optional>
#include <utility>

namespace {

// A failed write keeps the old file whole; the map in memory keeps the entry.
void saveHistory(const QString &path, const QVariantMap &map)
{
    QString error;
    if (!rv::plist::writeFile(path, map, &error))
        Logger::log("Call history not saved: %@", error);
}

// Two bit positions of 4096 per key.
std::pair<unsigned, unsigned> filterBits(qint64 key)
{
    const quint64 h = static_cast<quint64>(key) * 0x9E3779B97F4A7C15ULL;
    return {static_cast<unsigned>(h >> 52), static_cast<unsigned>((h >> 40) & 4095)};
}

} // namespace

QVariantMap HistorySubstitutions::loadFile(QHash<qint64, QString> *byTime) const
{
    std::optional<QVariantMap> file = rv::plist::readDictionary(historyPath_);
    QVariantMap map = file ? std::move(*file) : QVariantMap();
    if (map.size() > kHistoryLimit) {
        // QMap keeps its keys in plain character order: time order while they have the same
        // number of digits, so the oldest come first.
        while (map.size() > kHistoryLimit)
            map.erase(map.begin());
        saveHistory(historyPath_, map);
    }
    byTime->reserve(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it->typeId() != QMetaType::QString)
            continue;
        // Only keys in the form getCallTime's are written in can ever be asked for.
        bool ok = false;
        const qint64 key = it.key().toLongLong(&ok);
        if (ok && key != 0 && QString::number(key) == it.key())
            byTime->insert(key, it->toString());
    }
    return map;
}

void HistorySubstitutions::installLocked(QVariantMap map, QHash<qint64, QString> byTime)
{
    for (auto it = byTime.cbegin(); it != byTime.cend(); ++it)
        noteHistoryKey(it.key());
    historyCacheSaved_ = std::move(map);
    historyByTime_ = std::move(byTime);
}

void HistorySubstitutions::noteHistoryKey(qint64 key)
{
    const auto [a, b] = filterBits(key);
    historyKeyFilter_[a / 64].fetch_or(1ULL << (a % 64), std::memory_order_release);
    historyKeyFilter_[b / 64].fetch_or(1ULL << (b % 64), std::memory_order_release);
}

bool HistorySubstitutions::mayHaveHistoryKey(qint64 key) const
{
    const auto [a, b] = filterBits(key);
    return (historyKeyFilter_[a / 64].load(std::memory_order_acquire) & (1ULL << (a % 64))) &&
           (historyKeyFilter_[b / 64].load(std::memory_order_acquire) & (1ULL << (b % 64)));
}

bool HistorySubstitutions::nothingToSubstitute(qint64 startTime) const
{
    return displayCacheCount_.load(std::memory_order_acquire) == 0 && (startTime == 0 || !mayHaveHistoryKey(startTime));
}

void HistorySubstitutions::bindLiveLocked(const QString &callID, const QString &target)
{
    displayCache_.insert(callID, target);
    displayCacheCount_.store(static_cast<int>(displayCache_.size()), std::memory_order_release);
}

void HistorySubstitutions::unbindLiveLocked(const QString &callID)
{
    displayCache_.remove(callID);
    displayCacheCount_.store(static_cast<int>(displayCache_.size()), std::memory_order_release);
}

void HistorySubstitutions::saveHistoryEntryLocked(qint64 startTime, const QString &target)
{
    historyCacheSaved_.insert(QString::number(startTime), target);
    historyByTime_.insert(startTime, target);
    noteHistoryKey(startTime); // after the insert: a reader that sees the bit finds the entry
    // A failed write is logged; the entry still serves from memory.
    saveHistory(historyPath_, historyCacheSaved_);
}

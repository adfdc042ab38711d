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

bool HistorySubstitutions::nothingToSubstitute(qint64 startTime, bool ended) const
{
    if (live_.count.load(std::memory_order_acquire) != 0)
        return false;
    if (startTime != 0)
        return !mayHaveHistoryKey(startTime);
    // Only an ended call can be one of the recent ones.
    return !ended || recent_.count.load(std::memory_order_acquire) == 0;
}

void HistorySubstitutions::Bound::add(const QString &callID, const QString &target, int limit)
{
    remove(callID);
    while (order.size() >= limit)
        targets.remove(order.takeFirst());
    targets.insert(callID, target);
    order.append(callID);
    count.store(static_cast<int>(order.size()), std::memory_order_release);
}

void HistorySubstitutions::Bound::remove(const QString &callID)
{
    if (!targets.remove(callID))
        return;
    order.removeOne(callID);
    count.store(static_cast<int>(order.size()), std::memory_order_release);
}

bool HistorySubstitutions::isBoundLocked(const QString &callID) const
{
    return live_.targets.contains(callID) || recent_.targets.contains(callID);
}

QString HistorySubstitutions::boundTargetLocked(const QString &callID) const
{
    if (auto it = live_.targets.constFind(callID); it != live_.targets.cend())
        return *it;
    return recent_.targets.value(callID);
}

void HistorySubstitutions::bindLiveLocked(const QString &callID, const QString &target)
{
    live_.add(callID, target, kLiveLimit);
}

void HistorySubstitutions::endUnconnectedLocked(const QString &callID, const QString &target)
{
    live_.remove(callID);
    recent_.add(callID, target, kRecentLimit);
}

void HistorySubstitutions::unbindLocked(const QString &callID)
{
    live_.remove(callID);
    recent_.remove(callID);
}

QHash<QString, QString> HistorySubstitutions::displayCacheLocked() const
{
    QHash<QString, QString> all = recent_.targets;
    all.insert(live_.targets);
    return all;
}

void HistorySubstitutions::saveHistoryEntryLocked(qint64 startTime, const QString &target)
{
    historyCacheSaved_.insert(QString::number(startTime), target);
    historyByTime_.insert(startTime, target);
    noteHistoryKey(startTime); // after the insert: a reader that sees the bit finds the entry
    // A failed write is logged; the entry still serves from memory.
    saveHistory(historyPath_, historyCacheSaved_);
}

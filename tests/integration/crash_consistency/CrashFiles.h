#pragma once
// Contents the crash writer puts into each file, and the checks that tell a whole version from
// a torn or mixed one. Shared by the writer and the test.
#include <QString>
#include <QVariantMap>

#include <optional>
#include <set>

namespace crash_files {

enum class Kind { Cache, History, Rules, Settings };

// Cache and rules keep a sliding window of the last kWindow steps: each step replaces the
// oldest entry, so a whole file holds exactly one contiguous run of steps.
inline constexpr int kWindow = 100;
// History and settings are rewritten whole, every entry carrying the same generation.
inline constexpr int kHistoryEntries = 100;

inline QString padded(qint64 n, int width)
{
    return QStringLiteral("%1").arg(n, width, 10, QLatin1Char('0'));
}

inline QString cacheTarget(qint64 step)
{
    return QStringLiteral("1212") + padded(step % kWindow, 7);
}
inline QString cacheAccess(qint64 step)
{
    return QStringLiteral("9") + padded(step, 10);
}
inline QString rulePrefix(qint64 step)
{
    return QStringLiteral("+44") + padded(step, 8);
}
// The editor's key form of rulePrefix: "011" for the '+', digits only.
inline QString ruleKey(qint64 step)
{
    return QStringLiteral("01144") + padded(step, 8);
}
inline qint32 ruleMode(qint64 step)
{
    return static_cast<qint32>(step % 5);
}

inline std::optional<qint64> digitsAfter(const QString &text, const QString &prefix, int width)
{
    if (!text.startsWith(prefix) || text.size() != prefix.size() + width)
        return std::nullopt;
    bool ok = false;
    const qint64 n = text.mid(prefix.size()).toLongLong(&ok);
    return ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
}

// The newest step of a whole window file; -1 for an empty one; nothing when the entries are
// not exactly the run of steps one write produced.
inline std::optional<qint64> windowTop(const QVariantMap &map, Kind kind)
{
    std::set<qint64> steps;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        std::optional<qint64> step;
        if (kind == Kind::Cache) {
            if (it.value().typeId() != QMetaType::QString)
                return std::nullopt;
            step = digitsAfter(it.value().toString(), QStringLiteral("9"), 10);
            if (!step || it.key() != cacheTarget(*step))
                return std::nullopt;
        } else {
            step = digitsAfter(it.key(), QStringLiteral("01144"), 8);
            if (!step || it.value().toLongLong() != ruleMode(*step))
                return std::nullopt;
        }
        steps.insert(*step);
    }
    if (steps.empty())
        return -1;
    const qint64 top = *steps.rbegin();
    const qint64 expected = std::min<qint64>(kWindow, top + 1);
    if (static_cast<qint64>(steps.size()) != expected || *steps.begin() != top - expected + 1)
        return std::nullopt;
    return top;
}

inline QVariantMap generationContent(qint64 generation, Kind kind)
{
    QVariantMap map;
    const QString g = QString::number(generation);
    if (kind == Kind::History) {
        // Start time -> number dialled, as the history file keeps them.
        for (int i = 0; i < kHistoryEntries; ++i)
            map.insert(QString::number(1700000000 + i), QStringLiteral("1") + padded(generation, 10));
    } else {
        map.insert(QStringLiteral("username"), QStringLiteral("user") + g);
        map.insert(QStringLiteral("password"), QStringLiteral("pw") + g);
        map.insert(QStringLiteral("offlinePinCode"), g);
        map.insert(QStringLiteral("defaultmode"), qint64(generation % 5));
        map.insert(QStringLiteral("enabled"), true);
    }
    return map;
}

// The generation of a whole history or settings file; 0 for an empty one; nothing when the
// entries disagree or some are missing.
inline std::optional<qint64> generationOf(const QVariantMap &map, Kind kind)
{
    if (map.isEmpty())
        return 0;
    std::optional<qint64> generation;
    if (kind == Kind::History) {
        if (map.size() != kHistoryEntries)
            return std::nullopt;
        generation = digitsAfter(map.first().toString(), QStringLiteral("1"), 10);
    } else {
        generation = digitsAfter(map.value(QStringLiteral("offlinePinCode")).toString(), QString(),
                                 static_cast<int>(map.value(QStringLiteral("offlinePinCode")).toString().size()));
    }
    if (!generation || *generation <= 0 || map != generationContent(*generation, kind))
        return std::nullopt;
    return generation;
}

} // namespace crash_files

#include "RuleTable.h"

#include "DialMode.h"

#include "NumberForms.h"
#include "RulesFile.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <algorithm>

namespace lanternbook {

RuleTable::RuleTable(QString rulesPath, rv::NotificationCenter *center, Clock clock)
    : path_(std::move(rulesPath)), center_(center), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTime(); };
}

void RuleTable::load()
{
    if (observer_)
        observer_->aboutToReload();
    RulesFileContents contents = readRulesFile(path_);
    rows_.clear();
    if (contents.rules) {
        rows_.reserve(static_cast<size_t>(contents.rules->size()));
        // QMap iterates in QString's ordinal order, the row order.
        for (auto it = contents.rules->cbegin(); it != contents.rules->cend(); ++it)
            rows_.push_back({it.key(), it.value()});
    }
    unreadableReason_ = contents.problem;
    unreadableCopy_ = contents.problem.isEmpty() ? QString() : lanternbook::unreadableCopyPath(path_, clock_());
    keptAside_.clear();
    saveRefusal_.clear();
    writeFailure_.clear();
    editing_ = false;
    if (observer_)
        observer_->reloaded();
}

int RuleTable::count() const
{
    return static_cast<int>(rows_.size());
}

QStringList RuleTable::sortedKeys() const
{
    QStringList keys;
    keys.reserve(count());
    for (const Entry &e : rows_)
        keys << e.key;
    return keys;
}

QString RuleTable::keyAt(int row) const
{
    if (row < 0 || row >= count())
        return QString();
    return rows_[static_cast<size_t>(row)].key;
}

qint32 RuleTable::modeAt(int row) const
{
    if (row < 0 || row >= count())
        return -1;
    // A value written by hand as text reads by its leading digits, as the library reads it.
    return rv::plist::toInt(rows_[static_cast<size_t>(row)].value);
}

QString RuleTable::detailTextAt(int row) const
{
    return modeName(modeAt(row));
}

std::vector<RuleTable::Entry>::iterator RuleTable::lowerBound(const QString &key)
{
    // Gives the first row whose key is not less than `key`: with "1212", "13", "2", looking up
    // "1999" gives row 2, where it would be inserted.
    return std::lower_bound(rows_.begin(), rows_.end(), key, [](const Entry &e, const QString &k) { return e.key < k; });
}

std::vector<RuleTable::Entry>::const_iterator RuleTable::lowerBound(const QString &key) const
{
    return std::lower_bound(rows_.cbegin(), rows_.cend(), key, [](const Entry &e, const QString &k) { return e.key < k; });
}

int RuleTable::rowOf(const QString &key) const
{
    const auto it = lowerBound(key);
    // A key above all others yields the end iterator, so that is tested before the key is read.
    return it != rows_.cend() && it->key == key ? static_cast<int>(it - rows_.cbegin()) : -1;
}

// The observer must not change the rows from rowAboutToBeInserted(), because `it` was found before
// that call and is used after it.
int RuleTable::put(const QString &key, QVariant value)
{
    const auto it = lowerBound(key);
    const int row = static_cast<int>(it - rows_.begin());
    if (it != rows_.end() && it->key == key) {
        it->value = std::move(value);
        if (observer_)
            observer_->rowChanged(row);
        return row;
    }
    if (observer_)
        observer_->rowAboutToBeInserted(row);
    rows_.insert(it, Entry{key, std::move(value)});
    if (observer_)
        observer_->rowInserted();
    return row;
}

// Does no range check; callers must pass an existing row.
void RuleTable::removeAt(int row)
{
    if (observer_)
        observer_->rowAboutToBeRemoved(row);
    rows_.erase(rows_.begin() + row);
    if (observer_)
        observer_->rowRemoved();
}

void RuleTable::add()
{
    // "+" orders before the digits, so among purely numeric prefixes the new rule lands in row 0.
    put(QLatin1String(kNewRuleKey), qint64(0));
}

bool RuleTable::deleteRow(int row)
{
    if (row < 0 || row >= count())
        return false;
    removeAt(row);
    commit();
    return true;
}

std::optional<RuleTable::Rule> RuleTable::openRow(int row)
{
    if (row < 0 || row >= count())
        return std::nullopt;
    // Copied out first, because after removeAt() this row number means the next rule or none.
    Rule rule{keyAt(row), modeAt(row)};
    removeAt(row);
    editing_ = true;
    return rule;
}

std::optional<QString> RuleTable::takeBack(const QString &prefix, qint32 mode)
{
    if (!editing_)
        return std::nullopt;
    // Cleared so that a second call for the same edit returns nothing and stores nothing.
    editing_ = false;
    const QString key = toCanonicalPhoneNumber(prefix);
    // The mode goes back as an integer, even if the file held it as text.
    put(key, qint64(mode));
    commit();
    return key;
}

QVariantMap RuleTable::rules() const
{
    QVariantMap map;
    // Keys arrive in order, so each insert lands at the end.
    for (const Entry &e : rows_)
        map.insert(map.cend(), e.key, e.value);
    return map;
}

bool RuleTable::save()
{
    saveRefusal_.clear();
    writeFailure_.clear();
    KeptAside kept;
    if (!unreadableReason_.isEmpty()) {
        // The user's file is never replaced by a table that could not hold its rules: it gets a
        // name of its own first, and keeps its old one until the new file takes it.
        kept = keepAside(path_, unreadableCopy_);
        if (!kept.ok) {
            saveRefusal_ = kept.error;
            return false;
        }
    }
    const bool written = rv::plist::writeFile(path_, rules(), &writeFailure_);
    // The unreadable file is still at its name: its copy goes again, so a disk that stays full
    // gathers no copies, and the next save keeps it under the same name.
    if (!written && undoKeepAside(path_, kept))
        return false;
    if (!kept.keptAs.isEmpty())
        keptAside_ = kept.keptAs;
    unreadableReason_.clear();
    return written;
}

void RuleTable::commit()
{
    // A save that wrote nothing changed nothing on disk, so there is nothing to announce; the
    // rows keep the change and the next save writes it.
    if (save())
        notify();
}

void RuleTable::notify()
{
    if (center_)
        center_->post(QLatin1String(kRulesChangedNotification));
}

QString RuleTable::modeName(qint32 mode)
{
    const char *title = dialModeTitle(mode);
    return title ? QLatin1String(title) : QStringLiteral("(Unknown)");
}

} // namespace lanternbook

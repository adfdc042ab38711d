#include "RuleTable.h"

#include "NumberForms.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

namespace lanternbook {

RuleTable::RuleTable(QString rulesPath, rv::NotificationCenter *center)
    : path_(std::move(rulesPath)), center_(center)
{
}

void RuleTable::load()
{
    rules_ = rv::plist::readDictionary(path_).value_or(QVariantMap());
    editing_ = false;
}

int RuleTable::count() const
{
    return static_cast<int>(rules_.size());
}

QStringList RuleTable::sortedKeys() const
{
    return rules_.keys();
}

QString RuleTable::keyAt(int row) const
{
    if (row < 0 || row >= count())
        return QString();
    return std::next(rules_.cbegin(), row).key();
}

qint32 RuleTable::modeAt(int row) const
{
    if (row < 0 || row >= count())
        return -1;
    // A value written by hand as text reads by its leading digits, as the library reads it.
    return rv::plist::toInt(std::next(rules_.cbegin(), row).value());
}

QString RuleTable::detailTextAt(int row) const
{
    return modeName(modeAt(row));
}

void RuleTable::add()
{
    rules_.insert(QLatin1String(kNewRuleKey), qint64(0));
}

bool RuleTable::deleteRow(int row)
{
    const QString key = keyAt(row);
    if (key.isNull())
        return false;
    rules_.remove(key);
    save();
    notify();
    return true;
}

std::optional<RuleTable::Rule> RuleTable::openRow(int row)
{
    const QString key = keyAt(row);
    if (key.isNull())
        return std::nullopt;
    Rule rule{key, modeAt(row)};
    rules_.remove(key);
    editing_ = true;
    return rule;
}

std::optional<QString> RuleTable::takeBack(const QString &prefix, qint32 mode)
{
    if (!editing_)
        return std::nullopt;
    editing_ = false;
    const QString key = toCanonicalPhoneNumber(prefix);
    rules_.insert(key, qint64(mode));
    save();
    notify();
    return key;
}

void RuleTable::save()
{
    rv::plist::writeFile(path_, rules_);
}

void RuleTable::notify()
{
    // Posted even when the write failed: observers re-read whatever the file now holds.
    if (center_)
        center_->post(QLatin1String(kRulesChangedNotification));
}

QString RuleTable::modeName(qint32 mode)
{
    switch (mode) {
    case 0: return QStringLiteral("Carrier");
    case 1: return QStringLiteral("GV Direct Dial");
    case 2: return QStringLiteral("GV Call Back");
    case 3: return QStringLiteral("GV Offline Dial");
    case 4: return QStringLiteral("Ask Before Dialing");
    default: return QStringLiteral("(Unknown)");
    }
}

} // namespace lanternbook

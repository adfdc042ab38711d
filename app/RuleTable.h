#pragma once
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace rv {
class NotificationCenter;
}

namespace lanternbook {

inline constexpr auto kRulesChangedNotification = "com.fernhollow.RingvaneProRulesChangedNotification";

// The list screen's rules, free of widgets: the rules file's dictionary (prefix -> DialMode)
// in memory, the row order the list shows, and the open / take-back cycle of the edit screen.
// Main thread only.
class RuleTable {
public:
    // The key the Add button creates; a placeholder the user is meant to open and change.
    static constexpr auto kNewRuleKey = "+";

    struct Rule {
        QString prefix;
        qint32 mode = -1;
    };

    // `center` may be null (nothing is announced); it must outlive the table.
    RuleTable(QString rulesPath, rv::NotificationCenter *center);

    // Reads the file; a missing or unreadable one gives an empty table. Writes nothing.
    void load();

    int count() const;
    // Keys in plain ordinal text order ("1212" before "13", "2" after "1999"): row r is the
    // r-th key, recomputed from the table on every call.
    QStringList sortedKeys() const;
    QString keyAt(int row) const;    // null when out of range
    qint32 modeAt(int row) const;    // -1 when out of range
    QString detailTextAt(int row) const;

    // Sets "+" to Carrier, resetting an existing "+" entry. Not saved.
    void add();
    // Removes the row's rule, then saves and announces. False for a row that does not exist.
    bool deleteRow(int row);
    // Takes the row's rule out of the table (the file keeps it until the next save) for the
    // edit screen, and marks an edit in progress.
    std::optional<Rule> openRow(int row);
    bool isEditing() const { return editing_; }
    // Puts an opened rule back under the canonical form of its (possibly changed) prefix,
    // replacing any rule with that key, then saves and announces. Returns the key stored, or
    // nothing when no edit was in progress (the list came back for another reason).
    std::optional<QString> takeBack(const QString &prefix, qint32 mode);

    // Writes the whole table atomically; failures are not reported.
    void save();
    void notify();

    const QVariantMap &rules() const { return rules_; }
    const QString &rulesPath() const { return path_; }

    static QString modeName(qint32 mode);

private:
    QString path_;
    rv::NotificationCenter *center_;
    QVariantMap rules_; // QMap orders its keys by UTF-16 code units: exactly the row order
    bool editing_ = false;
};

} // namespace lanternbook

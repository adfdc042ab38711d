#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace rv {
class NotificationCenter;
}

namespace lanternbook {

inline constexpr auto kRulesChangedNotification = "com.fernhollow.RingvaneProRulesChangedNotification";

// The list screen's rules, free of widgets: the rules file's dictionary (prefix -> DialMode)
// in memory, in the row order the list shows, and the open / take-back cycle of the edit
// screen. A change touches one row and tells the observer which, so a view redraws that row
// alone. Main thread only.
class RuleTable {
public:
    // The key the Add button creates; a placeholder the user is meant to open and change.
    static constexpr auto kNewRuleKey = "+";

    struct Rule {
        QString prefix;
        qint32 mode = -1;
    };

    // Told before and after every change of the rows (the shape Qt's item models need).
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void rowAboutToBeInserted(int row) = 0;
        virtual void rowInserted() = 0;
        virtual void rowAboutToBeRemoved(int row) = 0;
        virtual void rowRemoved() = 0;
        virtual void rowChanged(int row) = 0;
        virtual void aboutToReload() = 0;
        virtual void reloaded() = 0;
    };

    using Clock = std::function<QDateTime()>;

    // `center` may be null (nothing is announced); it must outlive the table. `clock` names the
    // copy of an unreadable file (local time now by default).
    RuleTable(QString rulesPath, rv::NotificationCenter *center, Clock clock = {});

    // Not owned; null for none.
    void setObserver(Observer *observer) { observer_ = observer; }

    // Reads the file; a missing or unreadable one gives an empty table. Writes nothing.
    void load();

    int count() const;
    // Keys in plain ordinal text order ("1212" before "13", "2" after "1999"): row r is the
    // r-th key.
    QStringList sortedKeys() const;
    QString keyAt(int row) const;    // null when out of range
    qint32 modeAt(int row) const;    // -1 when out of range
    QString detailTextAt(int row) const;
    int rowOf(const QString &key) const; // -1 when absent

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

    // Writes the whole table atomically. A file found unreadable at load is first kept as
    // unreadableCopy() too (a hard link or a copy), so the write replaces one of two names.
    // False when nothing was written: the file could not be kept (saveRefusal() says why) or
    // the write failed (writeFailure() says why); the file on disk is then as it was, the copy
    // is gone again, and the table keeps its rows for the next save.
    bool save();
    void notify();

    // Why the file found at load could not be read; empty when it could, or was missing, or
    // has since been kept aside by a save.
    const QString &unreadableReason() const { return unreadableReason_; }
    // Where a save keeps that file.
    const QString &unreadableCopy() const { return unreadableCopy_; }
    // Where a save kept it; empty when no save kept a file.
    const QString &keptAsidePath() const { return keptAside_; }
    // Why the last save wrote nothing because the unreadable file could not be kept; empty
    // otherwise.
    const QString &saveRefusal() const { return saveRefusal_; }
    // Why the last save could not write the file (a full disk, a read-only folder); empty
    // otherwise.
    const QString &writeFailure() const { return writeFailure_; }

    // The table as the file's dictionary.
    QVariantMap rules() const;
    const QString &rulesPath() const { return path_; }

    static QString modeName(qint32 mode);

private:
    struct Entry {
        QString key;
        QVariant value; // as read: a value written by hand as text stays text until changed
    };
    std::vector<Entry>::iterator lowerBound(const QString &key);
    std::vector<Entry>::const_iterator lowerBound(const QString &key) const;
    // Sets key to value, inserting the row or changing it in place; returns its row.
    int put(const QString &key, QVariant value);
    void removeAt(int row);
    // Saves and, when the file was written, announces.
    void commit();

    QString path_;
    rv::NotificationCenter *center_;
    Clock clock_;
    Observer *observer_ = nullptr;
    std::vector<Entry> rows_; // sorted by key, ordinal: the list's rows, indexed directly
    bool editing_ = false;
    QString unreadableReason_;
    QString unreadableCopy_;
    QString keptAside_;
    QString saveRefusal_;
    QString writeFailure_;
};

} // namespace lanternbook

#pragma once
// The one way the settings file is changed from outside the tweak (the command line's settings
// pane, the phone's Settings app): read, changed and written whole under the file's advisory
// lock, keeping every key the writer does not know, then announced with the notifications the
// tweak's readers observe for that change.
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace rv {
class NotificationCenter;
}

namespace settings {

// A key to store (a value) or to remove (nothing).
struct Change {
    QString key;
    std::optional<QVariant> value;
};

struct WriteOutcome {
    enum class Status {
        Written,
        Unreadable, // the file is there but is no readable dictionary: left alone
        Failed,     // the lock or the write failed: the file is as it was
    };
    Status status = Status::Failed;
    QString error; // why not, for Unreadable and Failed
    QVariantMap before;
    QVariantMap after;
    QStringList notifications; // what the change calls for, in the order they go out
};

// The settings notification for every change; the omni change when omnigv's value as the phone
// reads it changed; the credential check when authcheck's did.
QStringList notificationsFor(const QVariantMap &before, const QVariantMap &after);

class SettingsWriter {
public:
    // Another writer holds the lock only from its read to its write.
    static constexpr int kLockTimeoutMs = 10000;

    // `center` (not owned, may be null: then nothing is posted and the caller posts
    // outcome.notifications itself) must outlive the writer.
    explicit SettingsWriter(QString path, rv::NotificationCenter *center = nullptr, int lockTimeoutMs = kLockTimeoutMs);

    // The file as stored: empty when missing, nothing (and why) when it cannot be read.
    std::optional<QVariantMap> read(QString *error = nullptr) const;

    // Applies the changes to the file as it is now, writes it whole and, once the lock is
    // released, posts the notifications.
    WriteOutcome apply(const QList<Change> &changes);

    const QString &path() const { return path_; }

private:
    QString path_;
    rv::NotificationCenter *center_;
    int lockTimeoutMs_;
};

} // namespace settings

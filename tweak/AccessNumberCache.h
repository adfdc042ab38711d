#pragma once
#include <QHash>
#include <QStringList>
#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rv {
class NotificationCenter;
}

// Target number -> access number, shared by every process through one file; each write is
// followed by the change notification, on which every other process reloads. The writer itself
// does not read back a file that still holds what it wrote.
class AccessNumberCache {
public:
    AccessNumberCache(QString path, rv::NotificationCenter *center);
    AccessNumberCache(const AccessNumberCache &) = delete;
    AccessNumberCache &operator=(const AccessNumberCache &) = delete;

    void setEnableAccessNumberCache(bool on);
    bool enableAccessNumberCache() const { return enabled_.load(); }
    void readAccessNumberFile();
    QString accessNumber(const QString &target) const;            // null: none
    // When a new pair goes to the file: at once, or (on the dial path, so that the call is placed
    // before anything that can wait) at the next saveAccessNumberFile(). Lookups see it at once.
    enum class Save { Now, Later };
    void addAccessNumber(const QString &access, const QString &target, Save save = Save::Now);
    // Writes the pairs held back by Save::Later, whole and atomically, and announces them.
    void saveAccessNumberFile();
    QString targetNumber(const QString &access);                  // null: none
    void resetCache();
    QVariantMap snapshot() const; // for tools and tests

private:
    QString path_;
    rv::NotificationCenter *center_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex accessNumbersLock_;
    void record(const QString &access, const QString &target); // under the lock
    bool writeLocked();                                         // under the lock

    // Access number -> the targets that map to it, kept beside the map so that a lookup by
    // access number (every cached dial makes one) does not walk the whole map; under the lock.
    void reindex();
    void unindex(const QString &target);
    QHash<QString, QStringList> targetsByAccess_;

    std::optional<QVariantMap> numberCache_;
    std::vector<std::pair<QString, QString>> unsaved_; // (access, target) held back, in order
    QByteArray lastWritten_;                           // the file as this process last wrote it
};

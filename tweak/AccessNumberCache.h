#pragma once
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <mutex>
#include <optional>

namespace rv {
class NotificationCenter;
}

// Target number -> access number, shared by every process through one file; each write is
// followed by the change notification, on which every process (the writer too) reloads.
class AccessNumberCache {
public:
    AccessNumberCache(QString path, rv::NotificationCenter *center);
    AccessNumberCache(const AccessNumberCache &) = delete;
    AccessNumberCache &operator=(const AccessNumberCache &) = delete;

    void setEnableAccessNumberCache(bool on);
    bool enableAccessNumberCache() const { return enabled_.load(); }
    void readAccessNumberFile();
    QString accessNumber(const QString &target) const;            // null: none
    void addAccessNumber(const QString &access, const QString &target);
    QString targetNumber(const QString &access);                  // null: none
    void resetCache();
    QVariantMap snapshot() const; // for tools and tests

private:
    QString path_;
    rv::NotificationCenter *center_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex accessNumbersLock_;
    std::optional<QVariantMap> numberCache_;
};

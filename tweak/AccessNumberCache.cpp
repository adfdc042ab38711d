/*
 * Keeps a map from target number to access number in memory, mirrored in a property-list file that
 * other processes also write. Changes go through record(), which updates the map and the reverse
 * index together, and then to disk through writeLocked(), at once or on a later save. A saved
 * change is announced by a notification, on which readAccessNumberFile() merges the file with
 * pairs not yet written. One mutex guards the map, the index, the held-back pairs and the last
 * written bytes; notifications and the closing log lines come after it is released.
 */
#include "AccessNumberCache.h"

#include "Logger.h"
#include "NotificationRedirect.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

namespace {

constexpr qint64 kMaxFileBytes = 32 * 1024 * 1024; // the property-list reader's own bound

} // namespace

AccessNumberCache::AccessNumberCache(QString path, rv::NotificationCenter *center)
    : path_(std::move(path)), center_(center)
{
    // The cache starts disabled, so this returns at once and the map stays unloaded until
    // setEnableAccessNumberCache(true).
    readAccessNumberFile();
}

void AccessNumberCache::setEnableAccessNumberCache(bool on)
{
    // The flag comes first: readAccessNumberFile() does nothing while it is off. Switching off
    // empties the shared file too, if the map was ever loaded.
    enabled_.store(on);
    if (on)
        readAccessNumberFile();
    else
        resetCache();
}

void AccessNumberCache::readAccessNumberFile()
{
    if (!enabled_.load())
        return;
    // Read outside the lock; the bytes decide whether there is anything new to parse.
    const std::optional<QByteArray> bytes = rv::files::readRegularFile(path_, kMaxFileBytes);
    QVariantMap listing;
    {
        std::lock_guard<std::mutex> guard(accessNumbersLock_);
        // The file still holds what this process wrote (its own change notification): the map
        // is already what it says.
        if (numberCache_ && bytes && !lastWritten_.isEmpty() && *bytes == lastWritten_)
            return;
        // A file that is absent, unreadable or not a dictionary counts as an empty map. The map is
        // then loaded all the same, which allows resetCache() to write the file.
        QVariantMap fresh;
        if (bytes) {
            const std::optional<QVariant> value = rv::plist::fromData(*bytes);
            if (value && value->typeId() == QMetaType::QVariantMap)
                fresh = value->toMap();
        }
        numberCache_ = std::move(fresh);
        // The index must match the new map before the loop below, because record() finds older
        // pairs for an access number through it.
        reindex();
        // Pairs not yet written are this process's newest: another's file must not undo them.
        for (const auto &[access, target] : unsaved_)
            record(access, target);
        listing = *numberCache_;
    }
    Logger::log("Access number map: %@", listing);
}

QString AccessNumberCache::accessNumber(const QString &target) const
{
    if (!enabled_.load())
        return {};
    std::lock_guard<std::mutex> guard(accessNumbersLock_);
    if (!numberCache_)
        return {};
    const QVariant value = numberCache_->value(target);
    // A value that is not a text, as another writer may leave in the file, counts as no access
    // number.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// Keeps the index in step with the map. If T1 maps to A and (A, T2) is recorded, T1 is taken out
// of both, then T2 maps to A and the index for A holds just T2.
void AccessNumberCache::record(const QString &access, const QString &target)
{
    if (!numberCache_)
        numberCache_.emplace();
    // One access number forwards to one target only: an older pair for it is stale.
    const QStringList stale = targetsByAccess_.value(access);
    if (!stale.isEmpty()) {
        Logger::log("%ld target numbers found for the access number %@ are being deleted",
                    static_cast<long>(stale.size()), access);
        // The loop runs over a copy of the list, since unindex() shortens the one in the index and
        // erases it when it becomes empty.
        for (const QString &key : stale) {
            unindex(key);
            numberCache_->remove(key);
        }
    }
    // The target may have had another access number. Its old index entry must go before insert()
    // overwrites the value that unindex() needs to find it.
    unindex(target);
    numberCache_->insert(target, access);
    targetsByAccess_[access].append(target);
}

// Unlike record(), this accepts several targets for one access number, as a file may contain them;
// targetNumber() deals with those when that number is looked up.
void AccessNumberCache::reindex()
{
    targetsByAccess_.clear();
    if (!numberCache_)
        return;
    for (auto it = numberCache_->cbegin(); it != numberCache_->cend(); ++it)
        if (it.value().typeId() == QMetaType::QString)
            targetsByAccess_[it.value().toString()].append(it.key());
}

// Reads the target's current access number from the map, so it has to run before the pair is
// removed or replaced there. Unknown targets and values that are not texts are ignored.
void AccessNumberCache::unindex(const QString &target)
{
    const auto it = numberCache_->constFind(target);
    if (it == numberCache_->cend() || it.value().typeId() != QMetaType::QString)
        return;
    const auto entry = targetsByAccess_.find(it.value().toString());
    if (entry == targetsByAccess_.end())
        return;
    entry->removeOne(target);
    if (entry->isEmpty())
        targetsByAccess_.erase(entry);
}

// A failed write keeps the old file whole; the map in memory keeps the change.
bool AccessNumberCache::writeLocked()
{
    const QVariantMap &map = numberCache_ ? *numberCache_ : QVariantMap();
    const QByteArray xml = rv::plist::toXml(map);
    QString error;
    if (xml.isEmpty() || !rv::files::writeFileAtomically(path_, xml, &error)) {
        Logger::log("Access number cache not saved: %@", error);
        return false;
    }
    // Set only after a successful write. readAccessNumberFile() compares the file with these bytes
    // to skip parsing its own change.
    lastWritten_ = xml;
    return true;
}

void AccessNumberCache::addAccessNumber(const QString &access, const QString &target, Save save)
{
    if (!enabled_.load())
        return;
    QVariantMap listing;
    {
        std::lock_guard<std::mutex> guard(accessNumbersLock_);
        record(access, target);
        // Returns without writing, announcing or logging. The pair is already visible to lookups
        // here, and the list lets a reload put it back until it is saved.
        if (save == Save::Later) {
            unsaved_.emplace_back(access, target);
            return;
        }
        writeLocked();
        unsaved_.clear(); // the whole map went out, held-back pairs with it
        listing = *numberCache_;
    }
    // Posted after the lock is released: the mutex is not recursive, so a handler that came back
    // into this class on the same thread would block.
    if (center_)
        center_->post(QLatin1String(notifications::kAccessNumberCacheChanged));
    Logger::log("Access number map: %@", listing);
}

void AccessNumberCache::saveAccessNumberFile()
{
    QVariantMap listing;
    {
        std::lock_guard<std::mutex> guard(accessNumbersLock_);
        // With nothing held back there is neither a write nor a notification, so calling this
        // after every dial costs little.
        if (unsaved_.empty() || !numberCache_)
            return;
        writeLocked();
        unsaved_.clear();
        listing = *numberCache_;
    }
    if (center_)
        center_->post(QLatin1String(notifications::kAccessNumberCacheChanged));
    Logger::log("Access number map: %@", listing);
}

QString AccessNumberCache::targetNumber(const QString &access)
{
    QString found;
    bool rewritten = false;
    QVariantMap listing;
    {
        std::lock_guard<std::mutex> guard(accessNumbersLock_);
        if (!numberCache_)
            return {};
        // One target is the normal case. None gives a null result, and so do several, after they
        // have been removed from the map and the file.
        const QStringList keys = targetsByAccess_.value(access);
        if (keys.size() == 1) {
            found = keys.first();
            Logger::log("Target number %@ found for access number %@ in the cache", found, access);
        } else if (keys.size() > 1) {
            // A broken invariant (another writer): none of them can be trusted.
            Logger::log("%ld target numbers found for the access number %@ are being deleted",
                        static_cast<long>(keys.size()), access);
            for (const QString &key : keys) {
                unindex(key);
                numberCache_->remove(key);
            }
            writeLocked();
            unsaved_.clear();
            listing = *numberCache_;
            rewritten = true;
        }
    }
    if (rewritten) {
        if (center_)
            center_->post(QLatin1String(notifications::kAccessNumberCacheChanged));
        Logger::log("Access number map: %@", listing);
    }
    return found;
}

void AccessNumberCache::resetCache()
{
    {
        std::lock_guard<std::mutex> guard(accessNumbersLock_);
        if (!numberCache_)
            return; // never loaded: the file is not ours to touch
        // The map is emptied but stays loaded, so later lookups find nothing and a later reset
        // still writes the file.
        numberCache_->clear();
        targetsByAccess_.clear();
        unsaved_.clear();
        writeLocked();
    }
    if (center_)
        center_->post(QLatin1String(notifications::kAccessNumberCacheChanged));
    Logger::log("Access number map is cleared");
}

QVariantMap AccessNumberCache::snapshot() const
{
    std::lock_guard<std::mutex> guard(accessNumbersLock_);
    // A copy, which the caller can use without the lock; empty when nothing was loaded.
    return numberCache_.value_or(QVariantMap());
}

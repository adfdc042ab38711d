/*
 * Keeps the alerts and menus now on screen in one list, oldest first, behind one mutex. Showing
 * appends an entry under a fresh id; dismissing or tapping erases it. Each change to the list is
 * followed by changed(), emitted only after the mutex is released, because a directly connected
 * slot may call items(), which locks the same non-recursive mutex. Tapping by title only finds an
 * id and index, then goes through tap().
 */
#include "uikit/AlertCenter.h"

namespace rv {

AlertCenter::AlertCenter(QObject *parent) : QObject(parent) {}

AlertId AlertCenter::showAlert(AlertSpec spec)
{
    Entry e;
    e.item.kind = ScreenItem::Kind::Alert;
    e.item.title = spec.title;
    e.item.message = spec.message;
    if (!spec.cancelButtonTitle.isNull()) {
        e.item.buttons << spec.cancelButtonTitle;
        e.item.cancelButtonIndex = 0;
    }
    e.item.buttons << spec.otherButtonTitles;
    // Must come before the next line, which moves spec.onClick away. An alert with a listener is
    // not coalesced: its caller would get the earlier alert's id and its own listener would be
    // dropped.
    e.coalesced = spec.coalesce && !spec.onClick;
    e.onClick = std::move(spec.onClick);
    AlertId id;
    {
        std::lock_guard guard(lock_);
        if (e.coalesced) {
            // A match returns without changed(), since the list stays as it was.
            for (const Entry &shown : entries_)
                if (shown.coalesced && shown.item.title == e.item.title && shown.item.message == e.item.message &&
                    shown.item.buttons == e.item.buttons)
                    return shown.item.id;
        }
        id = e.item.id = nextId_++;
        entries_.push_back(std::move(e));
    }
    Q_EMIT changed();
    return id;
}

AlertId AlertCenter::showActionSheet(ActionSheetSpec spec)
{
    Entry e;
    e.item.kind = ScreenItem::Kind::ActionSheet;
    e.item.buttons = spec.buttonTitles;
    e.item.cancelButtonIndex = spec.cancelButtonIndex;
    e.onClick = std::move(spec.onClick);
    AlertId id;
    {
        std::lock_guard guard(lock_);
        id = e.item.id = nextId_++;
        entries_.push_back(std::move(e));
    }
    Q_EMIT changed();
    return id;
}

void AlertCenter::dismiss(AlertId id, qint64, bool)
{
    bool removed = false;
    {
        std::lock_guard guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->item.id == id) {
                entries_.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed)
        Q_EMIT changed();
}

bool AlertCenter::tap(AlertId id, qint64 buttonIndex)
{
    std::function<void(qint64)> listener;
    {
        std::lock_guard guard(lock_);
        auto it = entries_.begin();
        for (; it != entries_.end() && it->item.id != id; ++it) {}
        if (it == entries_.end() || buttonIndex < 0 || buttonIndex >= it->item.buttons.size())
            return false;
        // Taken before erase() destroys the entry. As both happen under the lock, a second tap on
        // this id finds nothing and the listener runs at most once.
        listener = std::move(it->onClick);
        entries_.erase(it);
    }
    Q_EMIT changed();
    // Outside the lock: a listener may show the next alert.
    if (listener)
        listener(buttonIndex);
    return true;
}

bool AlertCenter::tapTitle(const QString &buttonTitle)
{
    AlertId id = 0;
    qint64 index = -1;
    {
        std::lock_guard guard(lock_);
        // Newest first, so the topmost match wins. The lock is released before tap() takes it; an
        // item gone in between makes tap() return false.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            index = it->item.buttons.indexOf(buttonTitle);
            if (index >= 0) {
                id = it->item.id;
                break;
            }
        }
    }
    return index >= 0 && tap(id, index);
}

std::vector<ScreenItem> AlertCenter::items() const
{
    std::lock_guard guard(lock_);
    std::vector<ScreenItem> out;
    out.reserve(entries_.size());
    for (const Entry &e : entries_)
        out.push_back(e.item);
    return out;
}

AlertCenter &AlertCenter::shared()
{
    static AlertCenter *center = new AlertCenter; // lives as long as the process
    return *center;
}

} // namespace rv

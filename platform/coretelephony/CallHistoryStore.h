#pragma once
#include <QString>

#include <vector>

namespace rv {

// One call in the phone's history, as the phone application lists it in recents.
struct CallHistoryEntry {
    qint64 id = 0;          // the store's own, newest highest
    QString callID;         // the telephony's while the call lived
    QString address;        // the far end as the telephony reported it (unhooked)
    double startTime = 0;   // seconds since the epoch when it connected; 0: never
    qint64 endedAt = 0;     // seconds since the epoch when its record was added
    bool incoming = false;  // it rang here
    QString failure;        // why a dial placed nothing; empty for a placed call
};

// The phone's call history kept across restarts: an SQLite database under the device root
// (through Qt SQL), as phones and GNOME Calls keep theirs. Bounded to the newest `limit`
// calls; every addition is one transaction (the insert and the trim), synchronous to disk, so
// a crash leaves the history as it was before or after it. The file is the user's alone (0600)
// and only a regular file is opened (a link or FIFO planted there is refused). A store that
// cannot be opened keeps nothing and says why; the phone then lists this run's calls only.
// One thread (the phone application's main thread).
class CallHistoryStore {
public:
    static constexpr auto kPath = "/var/mobile/Library/CallHistory/call_history.db";
    static constexpr int kDefaultLimit = 100;

    explicit CallHistoryStore(const QString &file, int limit = kDefaultLimit);
    ~CallHistoryStore();
    CallHistoryStore(const CallHistoryStore &) = delete;
    CallHistoryStore &operator=(const CallHistoryStore &) = delete;

    bool isOpen() const { return open_; }
    // Why it is not open, or why the last write failed.
    QString error() const { return error_; }

    // Newest first.
    std::vector<CallHistoryEntry> entries() const;
    // Adds one call and drops the oldest beyond the limit; false (error() says why) when the
    // write failed, leaving the stored history as it was.
    bool add(const CallHistoryEntry &entry);

private:
    QString connection_;
    int limit_;
    bool open_ = false;
    QString error_;
};

} // namespace rv

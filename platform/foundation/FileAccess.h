#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace rv::files {

// Why readRegularFile read nothing.
struct ReadFailure {
    enum class Kind {
        None,
        Missing,        // nothing at the path, a dangling link included
        CannotOpen,     // for any other reason the system gives
        Folder,
        NotRegularFile, // a FIFO, a device, a socket
        TooLarge,
        CannotRead,
    } kind = Kind::None;
    QString systemReason; // the system's words, when it cannot be opened or read
};

// Reads a regular file whole, at most maxBytes. The file is opened without blocking and checked
// with fstat before a byte is read, so a FIFO, a device, a folder or a link to one reads as
// nothing instead of hanging or streaming without end; so does a missing file or a larger one.
// *error says why in a sentence naming the path; *failure says which case it is.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, QString *error = nullptr,
                                          ReadFailure *failure = nullptr);

// Replaces the file at `path` with `bytes`, all or nothing: a new file (mode 0600) is written
// beside it, every write, the fsync and the close are checked, and only a complete file is
// renamed over the old one (then the folder is synced). A symlink at `path` is replaced by the
// new file, never written through. Missing parent folders are created. On failure the old file
// is left as it was, the temporary file is removed, and *error says why.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);

// An advisory lock that cooperating writers hold around a read-modify-write of `path`. The file
// itself is replaced on every write (a lock on it would stay with the old copy), so the lock is
// taken on "PATH.lock" beside it, a file that is created once and never removed.
class FileLock {
public:
    explicit FileLock(QString path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Waits up to timeoutMs for the lock; false (and why) when it stays taken or cannot be had.
    bool lock(int timeoutMs, QString *error = nullptr);
    void unlock();
    bool isLocked() const { return fd_ >= 0; }
    QString lockPath() const { return lockPath_; }

private:
    QString lockPath_;
    int fd_ = -1;
};

} // namespace rv::files

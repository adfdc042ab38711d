/*
 * Reads whole files under a size cap, replaces files in one step, and serialises writers through a
 * lock file. The calls return failure instead of throwing their own errors, and put the reason in
 * an optional string. Descriptors sit in a small scope guard, so an early return closes them; the
 * lock takes its descriptor over only once it is held. Reading and writing do not take the lock
 * themselves: a caller that reads, changes and writes back holds it around all three steps.
 */
#include "foundation/FileAccess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace rv::files {
namespace {

QString reason(int error)
{
    return qt_error_string(error);
}

void fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// systemReason stays empty when the refusal is decided here, such as for a folder or a file over
// the limit, and no system call failed.
void fail(QString *error, ReadFailure *failure, ReadFailure::Kind kind, const QString &message,
          const QString &systemReason = QString())
{
    fail(error, message);
    if (failure)
        *failure = ReadFailure{kind, systemReason};
}

// Closes on scope exit unless released.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
// remaining 6. error is set only when this returns false.
bool writeAll(int fd, const char *data, qsizetype size, int &error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO; // a write that takes nothing would loop for ever
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, QString *error, ReadFailure *failure)
{
    using Kind = ReadFailure::Kind;
    if (failure)
        *failure = ReadFailure{};
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    Fd fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Kept at once, because building the messages may itself change errno.
        const int e = errno;
        fail(error, failure, e == ENOENT ? Kind::Missing : Kind::CannotOpen,
             QStringLiteral("cannot open %1: %2").arg(path, reason(e)), reason(e));
        return std::nullopt;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the checks hold for the very file read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        const int e = errno;
        fail(error, failure, Kind::CannotRead, QStringLiteral("cannot read %1: %2").arg(path, reason(e)), reason(e));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        fail(error, failure, Kind::Folder, QStringLiteral("%1 is a folder, not a regular file").arg(path));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(error, failure, Kind::NotRegularFile, QStringLiteral("%1 is not a regular file").arg(path));
        return std::nullopt;
    }
    if (st.st_size > maxBytes) {
        fail(error, failure, Kind::TooLarge, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
        return std::nullopt;
    }
    // One byte more than expected, so a file that grew since fstat shows it.
    QByteArray bytes(static_cast<qsizetype>(st.st_size) + 1, Qt::Uninitialized);
    qsizetype have = 0;
    // A full buffer is enlarged before the next read, since a read with no room returns 0 and
    // would pass for the end of the file. With maxBytes 100 and a file of 10, the buffer starts at
    // 11; if the file grows it becomes 22, 44, 88, then 101. Filling all 101 proves the file too
    // large without reading further.
    for (;;) {
        if (have == bytes.size()) {
            if (have > maxBytes)
                break;
            bytes.resize(static_cast<qsizetype>(std::min<qint64>(maxBytes + 1, 2 * have)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + have, static_cast<size_t>(bytes.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            fail(error, failure, Kind::CannotRead, QStringLiteral("cannot read %1: %2").arg(path, reason(e)), reason(e));
            return std::nullopt;
        }
        if (n == 0)
            break;
        have += n;
    }
    if (have > maxBytes) {
        fail(error, failure, Kind::TooLarge, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
        return std::nullopt;
    }
    bytes.resize(have);
    return bytes;
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // A path ending in a slash has an empty file name.
    if (info.fileName().isEmpty()) {
        fail(error, QStringLiteral("%1 names no file").arg(path));
        return false;
    }
    if (!QDir().mkpath(folder)) {
        fail(error, QStringLiteral("cannot make the folder %1").arg(folder));
        return false;
    }
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    // mkostemp creates the file new (never through a link) and readable by its owner only.
    QByteArray temporary = target + ".XXXXXX";
    // Fills in the X's in place, so temporary then holds the real name that unlink and rename
    // need. Being in the target's folder lets the rename replace it in one step.
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail(error, QStringLiteral("cannot create a file beside %1: %2").arg(path, reason(errno)));
        return false;
    }
    // Each step is checked; the first that fails leaves the old file alone.
    auto failed = [&](const char *what, int problem) {
        ::unlink(temporary.constData());
        // problem was copied from errno before the unlink, which may change errno.
        fail(error, QString::fromLatin1(what).arg(path, reason(problem)));
        return false;
    };
    int problem = 0;
    if (!writeAll(fd.get(), bytes.constData(), bytes.size(), problem))
        return failed("cannot write %1: %2", problem);
    // Must come before the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(fd.get()) != 0)
        return failed("cannot flush %1 to disk: %2", errno);
    // Released first, so the guard cannot close the same number again, even when this close fails.
    if (::close(fd.release()) != 0)
        return failed("cannot close %1: %2", errno);
    if (::rename(temporary.constData(), target.constData()) != 0)
        return failed("cannot replace %1: %2", errno);
    // The rename itself reaches the disk with the folder.
    Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new content is already in place here, so false means only that the replacement may not
    // survive a crash.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        fail(error, QStringLiteral("%1 was replaced, but its folder cannot be flushed to disk: %2").arg(path, reason(errno)));
        return false;
    }
    return true;
}

FileLock::FileLock(QString path) : lockPath_(std::move(path) + QStringLiteral(".lock")) {}

FileLock::~FileLock()
{
    unlock();
}

bool FileLock::lock(int timeoutMs, QString *error)
{
    // Locks are not counted: a second call succeeds at once, and a single unlock releases.
    if (fd_ >= 0)
        return true;
    QDir().mkpath(QFileInfo(lockPath_).absolutePath());
    const QByteArray name = QFile::encodeName(lockPath_);
    // Without O_EXCL an existing lock file is reused, so writers contend for the same file.
    Fd fd(::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        fail(error, QStringLiteral("cannot open the lock %1: %2").arg(lockPath_, reason(errno)));
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(error, QStringLiteral("the lock %1 is not a regular file").arg(lockPath_));
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    // Polls, because a blocking flock has no timeout. The deadline is checked only after a failed
    // try, so a timeout of 0 still makes one attempt.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            fail(error, QStringLiteral("cannot lock %1: %2").arg(lockPath_, reason(errno)));
            return false;
        }
        if (deadline.hasExpired()) {
            fail(error, QStringLiteral("%1 stays locked by another writer").arg(lockPath_));
            return false;
        }
        QThread::msleep(5);
    }
    fd_ = fd.release();
    return true;
}

void FileLock::unlock()
{
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Lets unlock be repeated and lock be called again, which opens the file afresh.
    fd_ = -1;
}

} // namespace rv::files

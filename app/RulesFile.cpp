#include "RulesFile.h"

#include "foundation/PropertyList.h"
#include "foundation/PropertyListStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternbook {
namespace {

using FileId = KeptAside::FileId;

// Stands for "not a regular file" where an errno is expected.
constexpr int kNotRegular = -1;

std::optional<FileId> idOf(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Closes on scope exit.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int copyInto(int in, int out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ::fsync(out) == 0 ? 0 : errno;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
    }
}

// Copies the regular file `from` into the new file `to` (never an existing one) with its mode.
// Returns 0 or the errno; a partial copy is removed.
int copyExclusively(const QByteArray &from, const QByteArray &to, FileId &copy)
{
    struct stat st {};
    if (::lstat(from.constData(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode)) // a FIFO or a device is never opened, a link never followed
        return kNotRegular;
    const Fd in{::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return kNotRegular;
    const mode_t mode = st.st_mode & 0777;
    const Fd out{::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0)
        return errno;
    // Run by root, the copy goes to the file's owner, as the original belongs to them; anyone
    // else owns the file anyway. The mode is set after, past the umask.
    if (::geteuid() == 0 && ::fchown(out.fd, st.st_uid, st.st_gid) != 0) {
        // Then the copy stays root's, with the same bytes and mode: still kept.
    }
    int error = ::fchmod(out.fd, mode) == 0 ? copyInto(in.fd, out.fd) : errno;
    struct stat made {};
    if (error == 0 && ::fstat(out.fd, &made) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(to.constData());
        return error;
    }
    copy = FileId{made.st_dev, made.st_ino};
    return 0;
}

// Where link(2) cannot work here, as opposed to a name that is taken or a folder we may not write.
bool linkImpossible(int error)
{
    return error == EXDEV || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK;
}

// Makes `to` a new name of `from` (or a copy of it). Returns 0 or the errno; EEXIST when taken.
int keepAs(const QByteArray &from, const QByteArray &to, KeepBy by, FileId &copy)
{
    if (by == KeepBy::Link) {
        // link(2) names a symlink itself, never what it points at, as the file at the path is.
        if (::link(from.constData(), to.constData()) == 0) {
            const std::optional<FileId> id = idOf(to);
            if (!id)
                return errno;
            copy = *id;
            return 0;
        }
        if (!linkImpossible(errno))
            return errno;
    }
    return copyExclusively(from, to, copy);
}

} // namespace

RulesFileContents readRulesFile(const QString &path)
{
    // A large binary file is read entry by entry from its bytes, with no tree of values built
    // first; it gives what readFile gives. Any other file is read whole, as before.
    QVariantMap rules;
    if (rv::plist::walkBinaryDictionaryFile(path, [&](const char *key, size_t length, const QVariant &value) {
            rules.insert(QString::fromUtf8(key, qsizetype(length)), value);
        }) == rv::plist::StreamResult::Walked)
        return {std::move(rules), QString()};
    const rv::plist::FileRead read = rv::plist::readFileWithReason(path, QMetaType::QVariantMap);
    switch (read.problem) {
    case rv::plist::ReadProblem::None:
        return {read.value->toMap(), QString()};
    case rv::plist::ReadProblem::Missing:
    case rv::plist::ReadProblem::Folder:
        return {}; // nothing of the user's to lose here
    default:
        return {std::nullopt, rv::plist::describe(read)};
    }
}

QString unreadableCopyPath(const QString &path, const QDateTime &foundAt)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    const QString stamp = foundAt.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".unreadable-") + stamp +
                               (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
}

KeptAside keepAside(const QString &path, const QString &copy, KeepBy by)
{
    const QByteArray from = QFile::encodeName(path);
    const std::optional<FileId> original = idOf(from);
    if (!original)
        return errno == ENOENT ? KeptAside{true, {}, {}, {}, {}} : KeptAside{false, {}, qt_error_string(errno), {}, {}};
    const QFileInfo target(copy);
    const QString suffix = target.suffix();
    const QString stem = target.dir().filePath(suffix.isEmpty() ? target.fileName() : target.completeBaseName());
    for (int n = 1; n <= 100; ++n) {
        const QString name = n == 1 ? copy
                                    : stem + QLatin1Char('-') + QString::number(n) +
                                          (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
        FileId made;
        const int error = keepAs(from, QFile::encodeName(name), by, made);
        if (error == 0) {
            // The new name reaches the disk before the write that follows replaces the old one.
            const Fd folder{::open(QFile::encodeName(target.absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
            if (folder.fd >= 0)
                ::fsync(folder.fd);
            return {true, name, QString(), *original, made};
        }
        if (error == kNotRegular)
            return {false, QString(), QStringLiteral("it is not a regular file, and no link to it can be made here"), {}, {}};
        if (error != EEXIST)
            return {false, QString(), qt_error_string(error), {}, {}};
    }
    return {false, QString(), QStringLiteral("every name for the copy is taken"), {}, {}};
}

bool undoKeepAside(const QString &path, const KeptAside &kept)
{
    if (kept.keptAs.isEmpty())
        return true;
    if (idOf(QFile::encodeName(path)) != kept.original)
        return false;
    const QByteArray copy = QFile::encodeName(kept.keptAs);
    if (idOf(copy) == kept.copy)
        ::unlink(copy.constData());
    return true;
}

} // namespace lanternbook

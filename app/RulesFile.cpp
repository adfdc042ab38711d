#include "RulesFile.h"

#include "foundation/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace lanternbook {
namespace {

// rename(2) that fails instead of replacing an existing `to`. Returns 0 or the errno.
int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the no-replace flag: a hard link refuses an existing name too.
    if (::link(f.constData(), t.constData()) != 0)
        return errno;
    ::unlink(f.constData());
    return 0;
}

} // namespace

RulesFileContents readRulesFile(const QString &path)
{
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

KeptAside keepAside(const QString &path, const QString &copy)
{
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return {true, QString(), QString()};
    const QFileInfo target(copy);
    const QString suffix = target.suffix();
    const QString stem = target.dir().filePath(suffix.isEmpty() ? target.fileName() : target.completeBaseName());
    for (int n = 1; n <= 100; ++n) {
        const QString name = n == 1 ? copy
                                    : stem + QLatin1Char('-') + QString::number(n) +
                                          (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
        const int error = renameNoReplace(path, name);
        if (error == 0)
            return {true, name, QString()};
        if (error != EEXIST)
            return {false, QString(), qt_error_string(error)};
    }
    return {false, QString(), QStringLiteral("every name for the copy is taken")};
}

} // namespace lanternbook

/*
 * Turns a rules property list into either a dictionary or a phrase saying why it could not be
 * read, and moves an unreadable file aside without overwriting anything. readRulesFile narrows the
 * cases in order, from nothing there to a wrong top-level type, and asks diagnose only after the
 * parser has given up. keepAside takes a target name such as unreadableCopyPath builds and tries
 * it, then numbered variants, until the move succeeds or fails for a reason other than a taken
 * name.
 */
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

// A dictionary has no case here because the only caller has already ruled it out; integers and
// reals both end in the default.
QString kindOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList: return QStringLiteral("a list");
    case QMetaType::QString: return QStringLiteral("a text");
    case QMetaType::Bool: return QStringLiteral("a yes/no value");
    case QMetaType::QByteArray: return QStringLiteral("raw data");
    case QMetaType::QDateTime: return QStringLiteral("a date");
    default: return QStringLiteral("a number");
    }
}

// Why the reader found nothing in a regular file that is there.
QString diagnose(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be opened (%1)").arg(file.errorString());
    if (file.size() == 0)
        return QStringLiteral("it is empty");
    return QStringLiteral("it is not a property list (damaged, cut short or too large)");
}

// rename(2) that fails instead of replacing an existing `to`. Returns 0 or the errno.
int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS mean the flag or the call is not supported, so the link route is tried.
    // Other errors go back to keepAside, which picks another name on EEXIST.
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
    const QFileInfo info(path);
    // Missing (a dangling link included) or a folder: nothing of the user's to lose here.
    if (!info.exists() || info.isDir())
        return {};
    if (!info.isFile())
        return {std::nullopt, QStringLiteral("it is not a regular file")};
    const std::optional<QVariant> value = rv::plist::readFile(path);
    if (!value)
        return {std::nullopt, diagnose(path)};
    if (value->typeId() != QMetaType::QVariantMap)
        return {std::nullopt, QStringLiteral("it holds %1, not a dictionary of rules").arg(kindOf(*value))};
    return {value->toMap(), QString()};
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
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too: a
    // broken link still occupies the path and gets moved.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return {true, QString(), QString()};
    const QFileInfo target(copy);
    const QString suffix = target.suffix();
    // For "a.b.plist" the stem is "a.b" and the second try is "a.b-2.plist"; without a suffix the
    // number goes at the end of the whole name.
    const QString stem = target.dir().filePath(suffix.isEmpty() ? target.fileName() : target.completeBaseName());
    for (int n = 1; n <= 100; ++n) {
        const QString name = n == 1 ? copy
                                    : stem + QLatin1Char('-') + QString::number(n) +
                                          (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
        const int error = renameNoReplace(path, name);
        if (error == 0)
            return {true, name, QString()};
        // Only a taken name is worth another try; an error such as a missing permission ends the
        // search at once.
        if (error != EEXIST)
            return {false, QString(), qt_error_string(error)};
    }
    return {false, QString(), QStringLiteral("every name for the copy is taken")};
}

} // namespace lanternbook

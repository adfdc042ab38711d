#include "InstallLayout.h"

#include <QCoreApplication>
#include <QDir>

namespace rv {

QString companionProgram(const QString &name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

QString companionLibraryDir()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib"));
}

} // namespace rv

#include "InstallLayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

// The build compiles in where the installed libraries lie from the installed programs
// (GNUInstallDirs' bin/ to lib/ringvane/, e.g. "../lib/ringvane"); the path is relative, so a
// copy installed under any prefix, or unpacked from the package anywhere, finds its own.
#ifndef RINGVANE_BINDIR_TO_PRIVATE_LIBDIR
#error "the build names RINGVANE_BINDIR_TO_PRIVATE_LIBDIR (CMakeLists.txt)"
#endif

namespace rv {
namespace {

// This program's folder, links resolved. Before a QCoreApplication exists, the kernel's name
// for the running file.
QString programDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

} // namespace

QString companionProgram(const QString &name)
{
    // Installed and built alike, the programs share one folder.
    return QDir(programDir()).filePath(name);
}

QString companionLibraryDir()
{
    const QString dir = programDir();
    const QString installed = QDir::cleanPath(dir + QLatin1Char('/') + QLatin1String(RINGVANE_BINDIR_TO_PRIVATE_LIBDIR));
    if (QFileInfo(installed).isDir())
        return installed;
    // The build tree: bin/ and lib/ side by side.
    return QDir::cleanPath(dir + QStringLiteral("/../lib"));
}

} // namespace rv

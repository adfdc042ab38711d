#pragma once
// Where a program of the system finds its companions: the other programs and the libraries the
// device lays out. Both are found from this program's own location, so a build tree and an
// installed copy under any prefix work alike: programs in bin/ in both, the libraries in the
// build tree's lib/ or the installed private folder (PREFIX/lib/ringvane, as GNUInstallDirs
// names the library folder) beside bin/.
#include <QString>

namespace rv {

// The absolute path of a companion program by file name ("ringvane-host", "Lanternbook").
QString companionProgram(const QString &name);
// The folder holding libRingvanePro.so, libUnsnag.so and Unsnag.plist.
QString companionLibraryDir();

} // namespace rv

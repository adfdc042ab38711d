#pragma once
// How Lanternbook starts: its command line, and the device it edits the rules of (the same
// resolution every program of the system uses: --root, else RINGVANE_ROOT, else the default
// root; the bus from that root's state file). Done before any QApplication exists, so --help
// and --version need no display.
#include "foundation/DeviceResolver.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace lanternbook {

struct Launch {
    rv::ResolvedDevice device;
    QString rulesPath;
    QString screenshot; // empty: run interactively
};

// The launch, with the device's root and bus exported for this process; or the status to exit
// with at once after --help, --version or a usage error (printed). `arguments` excludes the
// program name. A refusal that is no typing mistake (no device root there) is also put in
// `*refusal`, for a program started from a desktop, where nobody reads its stderr.
std::variant<Launch, int> launch(const QStringList &arguments, QString *refusal = nullptr);

} // namespace lanternbook

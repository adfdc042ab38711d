#pragma once
#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace lanternbook {

// The rules file as the editor meets it. A missing file is simply no rules. A file that is there
// but cannot be read (damaged, cut short, not a dictionary, not readable by us) shows as no rules
// too, but it is the user's data: the editor says why, and keeps it aside before its first save
// would replace it.
struct RulesFileContents {
    std::optional<QVariantMap> rules; // absent: missing or unreadable
    QString problem;                  // why an existing file cannot be read; empty otherwise
};

RulesFileContents readRulesFile(const QString &path);

// Where an unreadable rules file is kept: beside it, named for what it is and when it was found,
// e.g. "com.fernhollow.RingvanePro.rules.unreadable-20261215-093000.plist".
QString unreadableCopyPath(const QString &path, const QDateTime &foundAt);

struct KeptAside {
    bool ok = false;
    QString movedTo; // empty when there was nothing to move
    QString error;   // why not, when !ok
};

// Moves whatever is at `path` to `copy` (a rename: the bytes, owner and mode stay as they were),
// never replacing an existing file: when `copy` is taken, "-2", "-3", ... are tried before its
// extension. Nothing at `path` is a success with nothing moved.
KeptAside keepAside(const QString &path, const QString &copy);

} // namespace lanternbook

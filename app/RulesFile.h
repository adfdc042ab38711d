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
    // A file as the file system names it, to tell later whether a name still holds it.
    struct FileId {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileId &) const = default;
    };
    bool ok = false;
    QString keptAs; // empty when there was nothing to keep
    QString error;  // why not, when !ok
    FileId original, copy;
};

enum class KeepBy {
    Link, // a hard link where the file system allows one, else a copy
    Copy, // always a copy
};

// Keeps whatever is at `path` also under the name `copy`, leaving it at `path` too, so that the
// atomic write that follows replaces the only name the user would otherwise lose, and a write
// that fails loses nothing. A hard link is the same file (bytes, owner and mode) and takes no
// room; where none can be made (another file system, one without hard links, or links to
// others' files forbidden) a regular file is copied byte for byte into a new file with its mode,
// and flushed; anything else that cannot be linked is refused. Never replaces an existing file:
// when `copy` is taken, "-2", "-3", ... are tried before its extension. Nothing at `path` is a
// success with nothing kept.
KeptAside keepAside(const QString &path, const QString &copy, KeepBy by = KeepBy::Link);

// After a save that could not write: while `path` still holds the file that was kept (or
// nothing was kept), removes the copy again, if it is still the one made, and returns true, so
// the folder is as it was and the next save keeps the file anew under the same name. False when
// `path` holds another file by now: the copy is then what keeps the old one, and stays.
bool undoKeepAside(const QString &path, const KeptAside &kept);

} // namespace lanternbook

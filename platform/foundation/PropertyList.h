#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace rv::plist {

// Property lists as QVariant values: dictionary -> QVariantMap, array -> QVariantList,
// string -> QString, integer -> qint64, real -> double, boolean -> bool, data -> QByteArray,
// date -> QDateTime (to the millisecond, any year), UID -> qulonglong. XML is read by libplist,
// binary by our own reader (PropertyListBinary.h), which keeps what libplist's would cut short.

std::optional<QVariant> fromData(const QByteArray &bytes);
// XML as libplist writes it; what XML cannot hold (below) does not survive it.
QByteArray toXml(const QVariant &value);
// What a file is written as: XML, or binary when the value holds what only a binary list keeps
// exactly (a text with a NUL, a date with a fraction of a second or outside the years 1-9999,
// -0.0, a UID: a qulonglong up to 2^32 - 1), so that every value reads back equal; such values
// only ever come from a binary file, which is written back binary.
QByteArray toFileBytes(const QVariant &value);

// Nothing for bytes that are not a property list, or one nested deeper than 64 arrays and
// dictionaries, or a binary one that holds itself or whose shared references, each counted as
// a copy, would expand it past 262,144 values and 8 MiB (a larger file: one value for every 8
// of its bytes, twice its bytes; see ScanLimits): such bytes are refused before libplist
// parses them.
// A missing, unreadable, oversized (32 MiB) or unparsable file reads as nothing, and so does
// anything but a regular file (a FIFO or a device is never read from).
std::optional<QVariant> readFile(const QString &path);
// Nothing also when the root is of another kind.
std::optional<QVariantMap> readDictionary(const QString &path);
std::optional<QVariantList> readArray(const QString &path);

// Why a file read as nothing: the one list of reasons every reader that tells its user why
// (the editor, the command line) gives.
enum class ReadProblem {
    None,
    Missing,         // nothing at the path, a dangling link included
    Folder,
    NotRegularFile,  // a FIFO, a device, a socket
    CannotOpen,      // the system's reason in `detail`
    CannotRead,      // likewise
    TooLarge,        // past the 32 MiB the reader takes
    Empty,
    NotPropertyList, // damaged or cut short
    TooDeep,         // refused unparsed, as below
    TooCostly,
    HoldsItself,
    WrongKind,       // a root of another kind than asked for; `detail` says which
};

struct FileRead {
    std::optional<QVariant> value; // present exactly when there is no problem
    ReadProblem problem = ReadProblem::None;
    QString detail;
};

// readFile, saying why when it reads nothing; with `root`, a root of another kind is WrongKind.
FileRead readFileWithReason(const QString &path, QMetaType::Type root = QMetaType::UnknownType);
// The problem as the end of a sentence about the file: "it is empty", "it is a folder", ...
QString describe(const FileRead &read);

// Writes the whole file (as toFileBytes) through a temporary file renamed into place, so a reader sees
// the old or the new file, never a torn one; every write and the fsync are checked, the file is
// created 0600, a symlink at the path is replaced rather than followed, and missing parent
// folders are created. False, with the reason in *error, when the old file was kept.
bool writeFile(const QString &path, const QVariant &value, QString *error = nullptr);

// The conversions the phone's value objects make (boolValue / intValue): numbers convert
// directly (reals truncate toward zero); texts by their leading characters; anything else
// counts as false / 0.
bool toBool(const QVariant &value);
qint32 toInt(const QVariant &value);

} // namespace rv::plist

#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace rv::plist {

// Property lists as QVariant values: dictionary -> QVariantMap, array -> QVariantList,
// string -> QString, integer -> qint64, real -> double, boolean -> bool, data -> QByteArray,
// date -> QDateTime. Any encoding libplist knows (XML, binary) is read; XML is written.

std::optional<QVariant> fromData(const QByteArray &bytes);
QByteArray toXml(const QVariant &value);

// A missing, unreadable, oversized or unparsable file reads as nothing.
std::optional<QVariant> readFile(const QString &path);
// Nothing also when the root is of another kind.
std::optional<QVariantMap> readDictionary(const QString &path);
std::optional<QVariantList> readArray(const QString &path);

// Writes the whole file as XML through a temporary file renamed into place, so a reader sees
// the old or the new file, never a torn one. Creates missing parent folders.
bool writeFile(const QString &path, const QVariant &value);

// The conversions the phone's value objects make (boolValue / intValue): numbers convert
// directly (reals truncate toward zero); texts by their leading characters; anything else
// counts as false / 0.
bool toBool(const QVariant &value);
qint32 toInt(const QVariant &value);

} // namespace rv::plist

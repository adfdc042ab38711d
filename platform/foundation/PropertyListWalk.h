#pragma once
#include "foundation/PropertyList.h"

#include <QString>
#include <QVariant>

#include <cstddef>
#include <functional>

namespace rv::plist {

// One entry of a dictionary file: the key's UTF-8 bytes (up to a NUL, as readDictionary keys
// it) and the value. Booleans, integers, reals and texts come as readFile gives them; data,
// dates and collections come as an invalid QVariant, for a caller that only wants scalars.
using EntryVisitor = std::function<void(const char *key, size_t keyLength, const QVariant &scalar)>;

// Reads a dictionary file with readDictionary's limits and pre-scan, but hands the entries of
// libplist's tree to `visit` one by one instead of building a QVariantMap of them all, so a large
// file is held once (as libplist's tree) rather than twice. The file's bytes are let go before the
// walk. False for every file readDictionary reads as nothing; `visit` may have seen some entries
// by then, and the caller drops them.
bool walkDictionaryFile(const QString &path, const EntryVisitor &visit);
// The same, saying why it read nothing as readFileWithReason would (ReadProblem::None: read).
ReadProblem walkDictionaryFileWithReason(const QString &path, const EntryVisitor &visit, QString *detail = nullptr);

} // namespace rv::plist

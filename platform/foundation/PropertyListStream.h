#pragma once
#include "foundation/PropertyListWalk.h"

#include <QByteArray>

namespace rv::plist {

// Hands the entries of a binary property list's top dictionary to `visit` straight from the
// file's bytes, in file order, with no tree of values built first: for a large flat file (a
// million dial rules) libplist's tree is several times the file, built only to be walked once.
//
// Only the shape such files have is taken: text keys of one byte a character, values that are
// booleans, integers of up to 8 bytes, reals, texts of one byte a character, data, dates or
// UIDs, given exactly as the walk over libplist's tree gives them. Anything else (another root,
// UTF-16 texts, collections as values, a structure that does not hold together) is Declined
// before a single entry is visited, and the caller reads the file the general way. The bytes
// must have passed the pre-scan (isSafeToParse); every offset is checked again all the same.
enum class StreamResult { Walked, Declined };
StreamResult walkBinaryDictionary(const QByteArray &bytes, const EntryVisitor &visit);

} // namespace rv::plist

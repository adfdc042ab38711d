#pragma once
#include "foundation/PropertyListWalk.h"

#include <QByteArray>

namespace rv::plist {

// Hands the entries of a binary property list's top dictionary to `visit` straight from the
// file's bytes, in file order, with no tree of values built first: for a large flat file (a
// million dial rules) libplist's tree is several times the file, built only to be walked once.
//
// Only the shape such files have is taken: text keys of one byte a character with no NUL, values that are
// booleans, integers of up to 8 bytes, reals, texts of one byte a character, data, dates or
// UIDs, given as the walk over libplist's tree gives them, except that a text keeps all of its
// bytes past a NUL, as the reader of whole files keeps them (libplist's tree cuts it there). Anything else (another root,
// UTF-16 texts, collections as values, a structure that does not hold together) is Declined
// before a single entry is visited, and the caller reads the file the general way. The bytes
// must have passed the pre-scan (isSafeToParse); every offset is checked again all the same.
enum class StreamResult { Walked, Declined };
StreamResult walkBinaryDictionary(const QByteArray &bytes, const EntryVisitor &visit);

// The file read and pre-scanned as walkDictionaryFile reads it, then walked as above; Declined
// (nothing visited) for every file that is not such a binary dictionary or does not read. For a
// reader that keeps every value as readFile gives it: what is walked here, readFile would give
// key for key and value for value.
StreamResult walkBinaryDictionaryFile(const QString &path, const EntryVisitor &visit);

} // namespace rv::plist

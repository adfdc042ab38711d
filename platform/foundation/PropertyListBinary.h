#pragma once
#include <QByteArray>
#include <QVariant>

#include <optional>

namespace rv::plist {

// A binary property list ("bplist00") read by our own code into the values fromData gives
// (PropertyList.h), so that what libplist 2.2's binary reader loses survives: an ASCII string
// to its exact length (libplist stops at its first NUL), a UTF-16 one unit for unit (a unit
// that is not part of a character becomes U+FFFD), a date to the full seconds it holds.
//
// It takes the objects libplist takes and refuses what libplist refuses (a null or fill object,
// integers of other widths than 1, 2, 4, 8 or 16 bytes, a UID past 2^32 - 1, an empty UTF-16
// string, a key that is not a string, anything out of the object table), so every reader
// agrees on which files read. Bounded on its own, whatever the pre-scan said: nesting past 64,
// as every reader; a list that holds itself; every read checked against the file; an object
// reached by many references is converted once (the values share it).
std::optional<QVariant> fromBinary(const QByteArray &bytes);

} // namespace rv::plist

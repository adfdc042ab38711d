#pragma once
#include <QByteArray>

namespace rv::plist {

// What a property list may cost before libplist is given it. libplist recurses once per level
// when it parses a binary list and when it frees any list, and it builds a binary object anew,
// bytes and all, for every reference to it: a small crafted file can exhaust the stack or the
// memory. Nothing here trusts the object count a binary list's trailer gives: its offset table
// can list one object millions of times, so the allowances grow with the bytes of the file.
struct ScanLimits {
    int maxDepth = 64; // arrays and dictionaries nested in one another

    // Values libplist builds (containers, leaves and dictionary keys), every shared reference
    // counted as a copy: at most maxValues, or one for every fileBytesPerValue bytes of a larger
    // file. Past 2^17 unique keys a dictionary takes at least 8 bytes of file per value (a key
    // of three bytes or more and its marker, its offset and two references of 4 bytes, the
    // width writers use past 2^16 objects); the million-rule file of the rules benchmark, 10.6.
    quint64 maxValues = quint64{1} << 18;
    quint64 fileBytesPerValue = 8; // 0: maxValues whatever the size

    // Bytes, costed as kValueBytes for every value plus a leaf's own bytes as libplist keeps
    // them (a string's text and its terminator, a UTF-16 one at up to 3 bytes a unit; data),
    // once for every reference that reaches it: at most maxBytes, or bytesPerFileByte for
    // every byte of a larger file. A list that shares nothing costs less than twice its size.
    quint64 maxBytes = quint64{8} << 20;
    quint64 bytesPerFileByte = 2; // 0: maxBytes whatever the size

    // XML only: the steps libplist takes to place every dictionary key (an entry looked at, or
    // eight bytes compared): at most maxKeySteps, or keyStepsPerFileByte for every byte of a
    // larger file. A key is looked up along all entries of a dictionary of up to 250, and past
    // that along its chain in a table of 4,096 hashed without a seed: ordinary keys cost about
    // a step each per 4,096 entries, keys made to collide a step each per entry. 750,000 rules
    // in one dictionary (32 MB of XML) take about 200 million; keys that collide are refused
    // past a few thousand.
    quint64 maxKeySteps = quint64{1} << 24;
    quint64 keyStepsPerFileByte = 8; // 0: maxKeySteps whatever the size

    quint64 valuesAllowed(quint64 fileSize) const;
    quint64 bytesAllowed(quint64 fileSize) const;
    quint64 keyStepsAllowed(quint64 fileSize) const;
};

// What every value costs in the byte count besides a leaf's own bytes: its pointer-sized place
// in its parent and its type and length, at the least.
inline constexpr quint64 kValueBytes = 8;

enum class ScanVerdict {
    Safe,
    Malformed,   // libplist would read nothing from it (or, on a key holding a NUL, abort), or XML with a NUL
    TooDeep,     // nested past maxDepth
    TooCostly,   // past the values or the bytes allowed
    HoldsItself, // a binary list that refers to itself
};

// Walks the bytes the way libplist 2.2 reads them (XML or binary), without recursion and
// without building anything, and says whether parsing them stays within the limits. XML shares
// nothing, but its values, their bytes and the work of placing its dictionary keys are counted
// as it builds them; XML holding a NUL byte is Malformed (libplist would read other tags than
// the bytes say). Bytes libplist would stop reading early are judged up to where it stops.
// Takes time in proportion to the bytes (and, for XML keys, at most the key steps allowed).
ScanVerdict scan(const QByteArray &bytes, const ScanLimits &limits = {});
inline bool isSafeToParse(const QByteArray &bytes, const ScanLimits &limits = {})
{
    return scan(bytes, limits) == ScanVerdict::Safe;
}

} // namespace rv::plist

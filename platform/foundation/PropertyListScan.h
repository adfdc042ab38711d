#pragma once
#include <QByteArray>

namespace rv::plist {

// What a property list may cost before libplist is given it. libplist recurses once per level
// when it parses a binary list and when it frees any list, and it copies a binary object once
// for every reference to it: a small crafted file can exhaust the stack or the memory.
struct ScanLimits {
    int maxDepth = 64; // arrays and dictionaries nested in one another
    // Values, every shared reference counted as a copy: at most maxObjects, or, for a larger
    // binary list, at most maxExpansion times the objects it holds (a big file of our own shares
    // its few distinct values among many entries; a hostile one multiplies a handful).
    quint64 maxObjects = quint64{1} << 18;
    quint64 maxExpansion = 4;
};

// Walks the bytes the way libplist 2.2 reads them (XML or binary), without recursion and
// without building anything, and says whether parsing them stays within the limits. A binary
// dictionary key holding a NUL byte (on which libplist aborts the process) fails too. Bytes
// libplist would stop reading early are judged up to where it stops.
bool isSafeToParse(const QByteArray &bytes, const ScanLimits &limits = {});

} // namespace rv::plist

#pragma once
#include <QByteArray>
#include <QString>

// Reads values out of the web service's answers, which are scanned for a key rather than
// parsed: a value runs from the key (past blanks) to a line break, '<' or a chosen end byte.
// Stateless; tested and fuzzed on its own.
class GVResponseScanner {
public:
    // A byte range in a response body; location kNotFound marks "no occurrence".
    struct Range {
        quint64 location = 0;
        quint64 length = 0;
    };
    static constexpr quint64 kNotFound = 0x7fffffffffffffffULL;

    // The value behind the first `key` in `range` of `data`; null when there is none.
    static QString findValueForKey(const QString &key, const QByteArray &data, Range range, Range *outputRange,
                                   uchar endChar);
    // The quick-call number of the inbox entry whose contact name is `sender`; null when none.
    static QString parseSMSData(const QByteArray &data, const QString &sender);
    // `text` with the value behind every `key` (read as findValueForKey reads it) replaced by `mask`.
    static QByteArray maskAfter(QByteArray text, const QByteArray &key, uchar endChar, const QByteArray &mask);
};

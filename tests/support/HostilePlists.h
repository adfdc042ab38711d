#pragma once
// Property lists built to hurt a reader: nesting deep enough to exhaust a recursive parser's
// stack, and small binary lists whose shared references expand exponentially.
#include <QByteArray>

#include <vector>

namespace testing_support {

// `depth` arrays nested in one another, as XML.
inline QByteArray nestedXmlArrays(int depth)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + QByteArray("<array>").repeated(depth) +
           QByteArray("</array>").repeated(depth) + "</plist>\n";
}

// One object of a binary list: a leaf given by its encoded bytes, or an array or dictionary of
// references to other objects (a dictionary lists its key references, then its values).
struct BinaryObject {
    QByteArray leaf;
    std::vector<quint64> refs;
    bool dictionary = false;
};

inline QByteArray bigEndian(quint64 v, int width)
{
    QByteArray out(width, 0);
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        out[i] = static_cast<char>(v & 0xFF);
    return out;
}

// A well-formed binary list (bplist00) of `objects`, object 0 the root.
inline QByteArray binaryPlist(const std::vector<BinaryObject> &objects)
{
    const auto widthFor = [](quint64 v) { return v < 0x100 ? 1 : v < 0x10000 ? 2 : 4; };
    const int refSize = widthFor(objects.size());
    QByteArray body = "bplist00";
    std::vector<quint64> offsets;
    for (const BinaryObject &o : objects) {
        offsets.push_back(body.size());
        if (!o.leaf.isEmpty()) {
            body += o.leaf;
            continue;
        }
        const quint64 entries = o.dictionary ? o.refs.size() / 2 : o.refs.size();
        const char kind = o.dictionary ? '\xD0' : '\xA0';
        if (entries < 15) {
            body += static_cast<char>(kind | static_cast<char>(entries));
        } else {
            body += static_cast<char>(kind | 0x0F);
            body += '\x13';
            body += bigEndian(entries, 8);
        }
        for (quint64 r : o.refs)
            body += bigEndian(r, refSize);
    }
    const quint64 table = body.size();
    const int offsetSize = widthFor(table);
    for (quint64 offset : offsets)
        body += bigEndian(offset, offsetSize);
    body += QByteArray(6, 0);
    body += static_cast<char>(offsetSize);
    body += static_cast<char>(refSize);
    body += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return body;
}

inline BinaryObject asciiString(const QByteArray &text)
{
    return {QByteArray(1, static_cast<char>(0x50 | text.size())) + text, {}, false};
}

// `depth` arrays, each holding the next; the last holds a string.
inline QByteArray binaryChain(int depth)
{
    std::vector<BinaryObject> objects;
    for (int i = 0; i < depth; ++i)
        objects.push_back({{}, {static_cast<quint64>(i + 1)}, false});
    objects.push_back(asciiString("x"));
    return binaryPlist(objects);
}

// A dictionary {"k": a0} where each a(i) is an array holding a(i+1) twice, `levels` times: a
// few hundred bytes that expand to 2^levels strings.
inline QByteArray binarySharedReferences(int levels)
{
    std::vector<BinaryObject> objects;
    objects.push_back({{}, {1, 2}, true});
    objects.push_back(asciiString("k"));
    for (int i = 0; i < levels; ++i)
        objects.push_back({{}, {static_cast<quint64>(i + 3), static_cast<quint64>(i + 3)}, false});
    objects.push_back(asciiString("x"));
    return binaryPlist(objects);
}

// An array that holds itself.
inline QByteArray binaryCycle()
{
    return binaryPlist({{{}, {1}, false}, {{}, {0}, false}});
}

} // namespace testing_support

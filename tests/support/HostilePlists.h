#pragma once
// Property lists built to hurt a reader: nesting deep enough to exhaust a recursive parser's
// stack (or hidden from a walk that judges depth only where it meets an object first), small
// binary lists whose shared references expand exponentially or copy one big value many times,
// and trailers that claim more objects than a list holds.
#include <QByteArray>

#include <vector>

namespace testing_support {

// `depth` arrays nested in one another, as XML.
inline QByteArray nestedXmlArrays(int depth)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + QByteArray("<array>").repeated(depth) +
           QByteArray("</array>").repeated(depth) + "</plist>\n";
}

// An XML dictionary of 2^`pairs` rules whose keys all hash alike in libplist's unseeded key
// table ("Ez" and "FY" do, and so does any run of them), or, with `colliding` false, as many
// ordinary keys of the same length.
inline QByteArray xmlRulesWithKeys(int pairs, bool colliding = true)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    const quint64 count = quint64{1} << pairs;
    for (quint64 i = 0; i < count; ++i) {
        QByteArray key;
        if (colliding) {
            for (int bit = 0; bit < pairs; ++bit)
                key += (i >> bit) & 1 ? "FY" : "Ez";
        } else {
            key = QByteArray::number(i).rightJustified(2 * pairs, '0');
        }
        out += "\t<key>" + key + "</key>\n\t<integer>1</integer>\n";
    }
    return out + "</dict>\n</plist>\n";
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

// A marker with its length: in the low nibble, or in the integer object after it.
inline QByteArray marker(char kind, quint64 length)
{
    if (length < 15)
        return QByteArray(1, static_cast<char>(kind | static_cast<char>(length)));
    return QByteArray(1, static_cast<char>(kind | 0x0F)) + '\x13' + bigEndian(length, 8);
}

// A well-formed binary list (bplist00) of `objects`, object 0 the root. `padding` more entries
// of the offset table name the last object again: the trailer then counts that many objects
// more, though the list holds no more.
inline QByteArray binaryPlist(const std::vector<BinaryObject> &objects, quint64 padding = 0)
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
        body += marker(o.dictionary ? '\xD0' : '\xA0', o.dictionary ? o.refs.size() / 2 : o.refs.size());
        for (quint64 r : o.refs)
            body += bigEndian(r, refSize);
    }
    const quint64 table = body.size();
    const int offsetSize = widthFor(table);
    for (quint64 offset : offsets)
        body += bigEndian(offset, offsetSize);
    body += bigEndian(offsets.back(), offsetSize).repeated(static_cast<qsizetype>(padding));
    body += QByteArray(6, 0);
    body += static_cast<char>(offsetSize);
    body += static_cast<char>(refSize);
    body += bigEndian(objects.size() + padding, 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return body;
}

inline BinaryObject asciiString(const QByteArray &text)
{
    return {marker('\x50', static_cast<quint64>(text.size())) + text, {}, false};
}

inline BinaryObject data(const QByteArray &bytes)
{
    return {marker('\x40', static_cast<quint64>(bytes.size())) + bytes, {}, false};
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
// few hundred bytes that expand to 2^levels strings. With `padding`, the trailer claims that
// many objects more (offset-table entries that all name the string): a count that would excuse
// any expansion if it were believed.
inline QByteArray binarySharedReferences(int levels, quint64 padding = 0)
{
    std::vector<BinaryObject> objects;
    objects.push_back({{}, {1, 2}, true});
    objects.push_back(asciiString("k"));
    for (int i = 0; i < levels; ++i)
        objects.push_back({{}, {static_cast<quint64>(i + 3), static_cast<quint64>(i + 3)}, false});
    objects.push_back(asciiString("x"));
    return binaryPlist(objects, padding);
}

inline QByteArray binaryPaddedSharedReferences(int levels, quint64 padding)
{
    return binarySharedReferences(levels, padding);
}

// An array of `references` references to one data value of `size` bytes: libplist copies the
// bytes once for each.
inline QByteArray binarySharedLeaf(int size, int references)
{
    return binaryPlist({{{}, std::vector<quint64>(static_cast<size_t>(references), 1), false}, data(QByteArray(size, 'A'))});
}

// A rules dictionary of `keys` distinct number keys, every one of them holding the same data
// value of `size` bytes.
inline QByteArray binaryKeysSharingOneLeaf(int keys, int size)
{
    std::vector<BinaryObject> objects(1, BinaryObject{{}, {}, true});
    objects.push_back(data(QByteArray(size, '7')));
    std::vector<quint64> values;
    for (int i = 0; i < keys; ++i) {
        objects[0].refs.push_back(static_cast<quint64>(i + 2));
        values.push_back(1);
        objects.push_back(asciiString(QByteArray::number(1000000000 + i)));
    }
    objects[0].refs.insert(objects[0].refs.end(), values.begin(), values.end());
    return binaryPlist(objects);
}

// A chain of `depth` arrays nested in one another (the root the outermost), whose inner links
// the root also refers to, innermost first: a walk that judges each array only where it meets
// it first sees nothing deeper than two.
inline QByteArray binaryChainMetFromItsEnd(int depth)
{
    std::vector<BinaryObject> objects(1, BinaryObject{});
    for (int i = depth; i >= 1; --i)
        objects[0].refs.push_back(static_cast<quint64>(i));
    for (int i = 1; i < depth; ++i)
        objects.push_back({{}, {static_cast<quint64>(i + 1)}, false});
    objects.push_back(asciiString("x"));
    return binaryPlist(objects);
}

// A dictionary of `count` rules as another writer would store them in binary: distinct number
// keys, their modes shared among them (one object for each mode).
inline QByteArray binaryRules(int count)
{
    std::vector<BinaryObject> objects(1, BinaryObject{{}, {}, true});
    std::vector<quint64> values;
    for (int mode = 0; mode < 5; ++mode)
        objects.push_back({QByteArray(1, '\x10') + static_cast<char>(mode), {}, false});
    for (int i = 0; i < count; ++i) {
        objects[0].refs.push_back(objects.size());
        values.push_back(static_cast<quint64>(1 + i % 5));
        objects.push_back(asciiString(QByteArray::number(100000 + i)));
    }
    objects[0].refs.insert(objects[0].refs.end(), values.begin(), values.end());
    return binaryPlist(objects);
}

// An array that holds itself.
inline QByteArray binaryCycle()
{
    return binaryPlist({{{}, {1}, false}, {{}, {0}, false}});
}

} // namespace testing_support

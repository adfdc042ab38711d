#include "foundation/PropertyListStream.h"

#include "foundation/FileAccess.h"
#include "foundation/PropertyListScan.h"

#include <QString>
#include <QVariant>

#include <cstring>
#include <limits>

namespace rv::plist {
namespace {

constexpr size_t kHeader = 8;  // "bplist00"
constexpr size_t kTrailer = 32;

quint64 bigEndian(const uchar *p, size_t width)
{
    quint64 v = 0;
    for (size_t i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The file's objects by number, each bounds-checked against the object area.
class Objects {
public:
    bool open(const QByteArray &bytes)
    {
        data_ = reinterpret_cast<const uchar *>(bytes.constData());
        size_ = size_t(bytes.size());
        if (size_ < kHeader + kTrailer || std::memcmp(data_, "bplist00", kHeader) != 0)
            return false;
        const uchar *t = data_ + size_ - kTrailer;
        offsetWidth_ = t[6];
        refWidth_ = t[7];
        count_ = bigEndian(t + 8, 8);
        top_ = bigEndian(t + 16, 8);
        const quint64 table = bigEndian(t + 24, 8);
        end_ = size_ - kTrailer;
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8 || top_ >= count_ || table < kHeader ||
            table > end_ || count_ > (end_ - table) / offsetWidth_)
            return false;
        table_ = data_ + table;
        objectsEnd_ = table; // objects lie between the header and the offset table
        return true;
    }
    quint64 top() const { return top_; }
    size_t refWidth() const { return refWidth_; }

    // Where object `n` starts, or null.
    const uchar *at(quint64 n) const
    {
        if (n >= count_)
            return nullptr;
        const quint64 offset = bigEndian(table_ + n * offsetWidth_, offsetWidth_);
        return offset >= kHeader && offset < objectsEnd_ ? data_ + offset : nullptr;
    }
    // Bytes left in the object area from `p` on.
    size_t left(const uchar *p) const { return size_t(data_ + objectsEnd_ - p); }

    // An object's length field: the marker's low nibble, or the integer after it. `p` moves past.
    bool length(const uchar *&p, quint64 &n) const
    {
        const unsigned low = p[0] & 0x0f;
        ++p;
        if (low != 0x0f) {
            n = low;
            return true;
        }
        if (left(p) < 1 || (p[0] & 0xf0) != 0x10)
            return false;
        const size_t width = size_t(1) << (p[0] & 0x0f);
        if (width > 8 || left(p) < 1 + width)
            return false;
        n = bigEndian(p + 1, width);
        p += 1 + width;
        return true;
    }

private:
    const uchar *data_ = nullptr;
    size_t size_ = 0, end_ = 0, objectsEnd_ = 0;
    const uchar *table_ = nullptr;
    size_t offsetWidth_ = 0, refWidth_ = 0;
    quint64 count_ = 0, top_ = 0;
};

// A text of one byte a character: where its bytes start and how many.
bool asciiText(const Objects &objects, const uchar *p, const uchar *&text, size_t &length)
{
    if (!p || (p[0] & 0xf0) != 0x50)
        return false;
    quint64 n = 0;
    if (!objects.length(p, n) || n > objects.left(p))
        return false;
    text = p;
    length = size_t(n);
    return true;
}

// A value as the walk over libplist's tree gives it; false for a kind this reader leaves to it.
bool scalar(const Objects &objects, const uchar *p, QVariant *out)
{
    if (!p)
        return false;
    const unsigned kind = p[0] & 0xf0, low = p[0] & 0x0f;
    switch (kind) {
    case 0x00: // false and true; null and fill are left to libplist
        if (low != 0x08 && low != 0x09)
            return false;
        if (out)
            *out = QVariant(low == 0x09);
        return true;
    case 0x10: { // integers: 1, 2 and 4 bytes unsigned, 8 bytes signed, all read as 64 bits
        const size_t width = size_t(1) << low;
        if (width > 8 || objects.left(p + 1) < width)
            return false;
        if (out)
            *out = QVariant(static_cast<qint64>(bigEndian(p + 1, width)));
        return true;
    }
    case 0x20: { // reals of 4 and 8 bytes
        const size_t width = size_t(1) << low;
        if ((width != 4 && width != 8) || objects.left(p + 1) < width)
            return false;
        if (out) {
            const quint64 bits = bigEndian(p + 1, width);
            double d;
            if (width == 4) {
                float f;
                const quint32 b = quint32(bits);
                std::memcpy(&f, &b, sizeof f);
                d = f;
            } else {
                std::memcpy(&d, &bits, sizeof d);
            }
            *out = QVariant(d);
        }
        return true;
    }
    case 0x30: // a date: no scalar, as over the tree
        if (low != 0x03 || objects.left(p + 1) < 8)
            return false;
        if (out)
            *out = QVariant();
        return true;
    case 0x40: { // data, the same
        const uchar *q = p;
        quint64 n = 0;
        if (!objects.length(q, n) || n > objects.left(q))
            return false;
        if (out)
            *out = QVariant();
        return true;
    }
    case 0x50: {
        const uchar *text = nullptr;
        size_t length = 0;
        if (!asciiText(objects, p, text, length))
            return false;
        if (out)
            *out = QVariant(QString::fromUtf8(reinterpret_cast<const char *>(text), qsizetype(length)));
        return true;
    }
    case 0x80: // a UID, the same
        if (objects.left(p + 1) < size_t(low) + 1)
            return false;
        if (out)
            *out = QVariant();
        return true;
    default:
        return false;
    }
}

} // namespace

StreamResult walkBinaryDictionary(const QByteArray &bytes, const EntryVisitor &visit)
{
    Objects objects;
    if (!objects.open(bytes))
        return StreamResult::Declined;
    const uchar *root = objects.at(objects.top());
    if (!root || (root[0] & 0xf0) != 0xd0)
        return StreamResult::Declined;
    quint64 entries = 0;
    const uchar *refs = root;
    if (!objects.length(refs, entries))
        return StreamResult::Declined;
    const size_t width = objects.refWidth();
    if (entries > objects.left(refs) / width / 2)
        return StreamResult::Declined;
    const uchar *valueRefs = refs + entries * width;

    // First every entry judged, so that a file declined is declined before any entry is seen.
    for (quint64 i = 0; i < entries; ++i) {
        const uchar *text = nullptr;
        size_t length = 0;
        // A key with a NUL is left to the tree, which cuts it there, while readFile keeps it whole.
        if (!asciiText(objects, objects.at(bigEndian(refs + i * width, width)), text, length) ||
            std::memchr(text, 0, length) || !scalar(objects, objects.at(bigEndian(valueRefs + i * width, width)), nullptr))
            return StreamResult::Declined;
    }
    QVariant value;
    for (quint64 i = 0; i < entries; ++i) {
        const uchar *text = nullptr;
        size_t length = 0;
        asciiText(objects, objects.at(bigEndian(refs + i * width, width)), text, length);
        scalar(objects, objects.at(bigEndian(valueRefs + i * width, width)), &value);
        visit(reinterpret_cast<const char *>(text), length, value);
    }
    return StreamResult::Walked;
}

StreamResult walkBinaryDictionaryFile(const QString &path, const EntryVisitor &visit)
{
    constexpr qint64 kMaxFileSize = 32 * 1024 * 1024; // the reader's own bound (PropertyList.cpp)
    const std::optional<QByteArray> bytes = files::readRegularFile(path, kMaxFileSize, nullptr, nullptr);
    if (!bytes || !bytes->startsWith("bplist00") || !isSafeToParse(*bytes))
        return StreamResult::Declined;
    return walkBinaryDictionary(*bytes, visit);
}

} // namespace rv::plist

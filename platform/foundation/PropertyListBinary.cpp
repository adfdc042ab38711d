/*
 * Turns the bytes of a binary property list into a QVariant tree. The reader first checks the
 * 32-byte trailer, which gives the size and place of the offset table, then resolves the root by
 * index. From there two methods call each other: object() goes from an index to an offset and
 * guards depth and cycles, and parse() decodes the marker at that offset and calls object() for
 * each child. A failure at any level makes the whole read give nothing.
 */
#include "foundation/PropertyListBinary.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace rv::plist {
namespace {

constexpr int kMaxDepth = 64;                 // as every reader of property lists (PropertyList.cpp)
constexpr qint64 kAppleEpochOffset = 978307200; // dates count from 2001-01-01 UTC

// Milliseconds, the precision of QDateTime; a date past what it can hold is an invalid one.
QDateTime dateFromSeconds(double seconds)
{
    const double ms = std::round(seconds * 1000.0);
    // 9.0e18 stays below the largest qint64 (about 9.22e18), so neither the cast nor adding the
    // epoch offset below can overflow.
    constexpr double kLimit = 9.0e15 * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) > kLimit)
        return QDateTime();
    // For example, 0.5 seconds becomes 500 ms and then 978307200500 ms since 1970.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms) + kAppleEpochOffset * 1000,
                                                          QTimeZone::utc());
    return date.isValid() ? date : QDateTime();
}

// Big-endian UTF-16 units as a text; a surrogate that is not half of a pair becomes U+FFFD, so
// the text is Unicode that every encoding can carry.
QString utf16(const uchar *p, quint64 units)
{
    // Left uninitialized because the loop writes every position: one per pass, or two for a
    // surrogate pair.
    QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
    const auto unit = [p](quint64 i) { return static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]); };
    for (quint64 i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        QChar c(u);
        // The bound on i + 1 must be tested before unit(i + 1) reads, or a high surrogate at the
        // end would read past the text.
        if (QChar::isHighSurrogate(u) && i + 1 < units && QChar::isLowSurrogate(unit(i + 1))) {
            text[static_cast<qsizetype>(i)] = c;
            ++i;
            text[static_cast<qsizetype>(i)] = QChar(unit(i));
            continue;
        }
        if (QChar::isSurrogate(u))
            c = QChar(QChar::ReplacementCharacter);
        text[static_cast<qsizetype>(i)] = c;
    }
    return text;
}

// Keeps a bare pointer into the caller's bytes, which must outlive the reader. read() fills the
// table fields that the other methods divide by and index with, so it has to come first.
class BinaryReader {
public:
    explicit BinaryReader(const QByteArray &bytes)
        : d_(reinterpret_cast<const uchar *>(bytes.constData())), n_(static_cast<quint64>(bytes.size()))
    {
    }

    std::optional<QVariant> read()
    {
        constexpr quint64 kHeader = 8, kTrailer = 32;
        if (n_ < kHeader + kTrailer || std::memcmp(d_, "bplist00", kHeader) != 0)
            return std::nullopt;
        const uchar *trailer = d_ + n_ - kTrailer;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = number(trailer + 8, 8);
        const quint64 root = number(trailer + 16, 8);
        table_ = number(trailer + 24, 8);
        // The order matters: sizes are known to be nonzero before the division, and table_ is
        // below the trailer before the subtraction. Dividing avoids the overflow a product could
        // have. With 100 bytes, a table at 60 and 1-byte offsets, at most 100 - 32 - 60 = 8
        // objects fit.
        if (count_ == 0 || offsetSize_ == 0 || refSize_ == 0 || root >= count_ || table_ < kHeader ||
            table_ >= n_ - kTrailer || count_ > (n_ - kTrailer - table_) / offsetSize_)
            return std::nullopt;
        int height = 0;
        return object(root, 0, height);
    }

private:
    struct Done {
        QVariant value;
        int height; // levels of values below it: none for a leaf or an empty container
    };

    // Big-endian unsigned of `width` bytes; wider ones give their last eight, as libplist reads them.
    static quint64 number(const uchar *p, quint64 width)
    {
        if (width > 8) {
            p += width - 8;
            width = 8;
        }
        quint64 v = 0;
        for (quint64 i = 0; i < width; ++i)
            v = (v << 8) | p[i];
        return v;
    }

    // `length` bytes from `at` lie inside the objects (before the offset table).
    bool fits(quint64 at, quint64 length) const { return at <= table_ && length <= table_ - at; }

    // The reference `i` of a container whose references start at `refs`.
    std::optional<quint64> reference(quint64 refs, quint64 i) const
    {
        // The division comes first so that refs + i * refSize_ cannot wrap; it relies on refs
        // being no greater than table_, which holds for the body positions parse() passes.
        if (i > (table_ - refs) / refSize_ || !fits(refs + i * refSize_, refSize_))
            return std::nullopt;
        const quint64 index = number(d_ + refs + i * refSize_, refSize_);
        if (index >= count_)
            return std::nullopt;
        return index;
    }

    // The root is at depth 0, and a value at depth 64 is still read. On success `height` tells the
    // caller how many levels lie below this value.
    std::optional<QVariant> object(quint64 index, int depth, int &height)
    {
        height = 0;
        if (depth > kMaxDepth || index >= count_)
            return std::nullopt;
        // A shared object may be met again deeper than at first, so its stored height is judged
        // from here: height 3 reached at depth 62 gives 65 and is refused.
        if (const auto it = done_.find(index); it != done_.end()) {
            if (depth + it->second.height > kMaxDepth)
                return std::nullopt;
            height = it->second.height;
            return it->second.value;
        }
        // A plain search is enough, as the depth check keeps this list to at most 64 entries.
        for (const quint64 open : open_) {
            if (open == index)
                return std::nullopt; // holds itself
        }
        const quint64 offset = number(d_ + table_ + index * offsetSize_, offsetSize_);
        if (offset >= table_)
            return std::nullopt;
        open_.push_back(index);
        std::optional<QVariant> value = parse(offset, depth, height);
        open_.pop_back();
        // Stored only once complete, so an object still being read is found in open_ and not here.
        if (value)
            done_.emplace(index, Done{*value, height});
        return value;
    }

    std::optional<QVariant> parse(quint64 offset, int depth, int &height)
    {
        const uchar marker = d_[offset];
        const uchar kind = marker >> 4;
        quint64 length = marker & 0x0F;
        quint64 body = offset + 1;
        const bool sized = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD;
        // A low nibble of 15 means the length follows as an integer object: 5F 10 14 is a string
        // with a 1-byte length, 0x14, so 20 bytes starting at offset + 3.
        if (sized && length == 0x0F) {
            if (!fits(body, 1) || (d_[body] >> 4) != 0x1)
                return std::nullopt;
            const quint64 width = quint64{1} << (d_[body] & 0x0F);
            ++body;
            if (!fits(body, width))
                return std::nullopt;
            length = number(d_ + body, width);
            body += width;
        }
        switch (kind) {
        case 0x0:
            if (length == 0x8 || length == 0x9)
                return QVariant(length == 0x9);
            return std::nullopt; // null and fill: libplist reads neither
        case 0x1: {
            const quint64 width = quint64{1} << length;
            if ((width != 1 && width != 2 && width != 4 && width != 8 && width != 16) || !fits(body, width))
                return std::nullopt;
            // Shorter integers are zero-extended, so one byte FF is 255, while eight bytes of FF
            // give -1.
            return QVariant(static_cast<qint64>(number(d_ + body, width)));
        }
        case 0x2:
        case 0x3: {
            const quint64 width = quint64{1} << length;
            if ((kind == 0x3 && width != 8) || (width != 4 && width != 8) || !fits(body, width))
                return std::nullopt;
            double seconds = 0;
            if (width == 4) {
                const auto bits = static_cast<quint32>(number(d_ + body, 4));
                float f = 0;
                // number() has already put the bits in host order, so copying them gives the float
                // on any byte order.
                std::memcpy(&f, &bits, sizeof f);
                seconds = f;
            } else {
                const quint64 bits = number(d_ + body, 8);
                std::memcpy(&seconds, &bits, sizeof seconds);
            }
            // A date out of range is still a value, an invalid QDateTime, and does not fail the
            // read.
            return kind == 0x2 ? QVariant(seconds) : QVariant(dateFromSeconds(seconds));
        }
        case 0x4:
            if (!fits(body, length))
                return std::nullopt;
            return QVariant(QByteArray(reinterpret_cast<const char *>(d_ + body), static_cast<qsizetype>(length)));
        case 0x5:
            if (!fits(body, length))
                return std::nullopt;
            return QVariant(QString::fromUtf8(reinterpret_cast<const char *>(d_ + body), static_cast<qsizetype>(length)));
        case 0x6: {
            // Comparing with table_ / 2 first keeps 2 * length from wrapping in the fits() call.
            if (length == 0 || length > table_ / 2 || !fits(body, 2 * length))
                return std::nullopt;
            return QVariant(utf16(d_ + body, length));
        }
        case 0x8: {
            const quint64 width = length + 1;
            if (!fits(body, width))
                return std::nullopt;
            const quint64 uid = number(d_ + body, width);
            if (uid > std::numeric_limits<quint32>::max())
                return std::nullopt;
            // The unsigned type is what tells a UID from an integer, which is a qint64.
            return QVariant(static_cast<qulonglong>(uid));
        }
        case 0xA:
        case 0xC: {
            QVariantList list;
            // Checked before reserve(), so a false length cannot ask for more entries than the
            // file has room for.
            if (length > (table_ - body) / refSize_)
                return std::nullopt;
            list.reserve(static_cast<qsizetype>(length));
            for (quint64 i = 0; i < length; ++i) {
                const auto ref = reference(body, i);
                int below = 0;
                auto item = ref ? object(*ref, depth + 1, below) : std::nullopt;
                if (!item)
                    return std::nullopt;
                // A list holding one empty list gets height 1; an empty one keeps 0.
                height = std::max(height, below + 1);
                list.append(std::move(*item));
            }
            return QVariant(list);
        }
        case 0xD: {
            QVariantMap map;
            if (length > (table_ - body) / refSize_ / 2)
                return std::nullopt;
            // The key references come first, then the value references: with 3 entries, key 1 is
            // reference 1 and its value is reference 4.
            for (quint64 i = 0; i < length; ++i) {
                const auto keyRef = reference(body, i);
                const auto valueRef = reference(body, length + i);
                if (!keyRef || !valueRef)
                    return std::nullopt;
                int below = 0;
                auto key = object(*keyRef, depth + 1, below);
                if (!key || key->typeId() != QMetaType::QString)
                    return std::nullopt;
                auto value = object(*valueRef, depth + 1, below);
                if (!value)
                    return std::nullopt;
                height = std::max(height, below + 1);
                // A repeated key keeps its last value, and the map orders entries by key, not as
                // in the file.
                map.insert(key->toString(), std::move(*value));
            }
            return QVariant(map);
        }
        default:
            return std::nullopt;
        }
    }

    const uchar *d_;
    quint64 n_;
    // Zero until read() takes them from the trailer.
    quint64 offsetSize_ = 0, refSize_ = 0, count_ = 0, table_ = 0;
    std::vector<quint64> open_;                 // the objects being read, root first
    std::unordered_map<quint64, Done> done_;    // objects read, by index
};

} // namespace

std::optional<QVariant> fromBinary(const QByteArray &bytes)
{
    return BinaryReader(bytes).read();
}

} // namespace rv::plist

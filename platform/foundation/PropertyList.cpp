#include "foundation/PropertyList.h"

#include "foundation/FileAccess.h"
#include "foundation/PropertyListBinary.h"
#include "foundation/PropertyListScan.h"

#include <QDateTime>
#include <QTimeZone>

#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace rv::plist {
namespace {

// Far above anything the system stores; keeps a hostile file from costing unbounded memory.
constexpr qint64 kMaxFileSize = 32 * 1024 * 1024;
// Property-list dates count from 2001-01-01 UTC.
constexpr qint64 kAppleEpochOffset = 978307200;
// What a list may cost before libplist parses it (the scan's defaults): deeper nesting than any
// file of ours, and an expansion of shared references no larger than a file of the same size
// that shares nothing; 150 hostile bytes no longer cost gigabytes, nor 2 MB of padding.
constexpr ScanLimits kLimits{};
// Stops runaway recursion on crafted input that the scan let through.
constexpr int kMaxDepth = kLimits.maxDepth;

// plist_t is a plain void pointer, hence the unique_ptr to void. Freeing a root frees its whole
// tree, so a PlistPtr may own only a root, not a node inside another one.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// ---- values libplist 2.2's setters and getters cannot carry ----
//
// Its date calls take and give 32-bit seconds (2038 and 1901 are their ends, and a fraction's
// sign before 2001 is lost), and its string calls stop at a NUL. A date's own seconds and such a
// string are carried through its binary form instead, which keeps both exactly.

QByteArray bigEndian(quint64 v, int width)
{
    QByteArray out(width, 0);
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        out[i] = static_cast<char>(v & 0xFF);
    return out;
}

quint64 doubleBits(double d)
{
    quint64 bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// The seconds since 2001 a date node holds, read from its binary form (a marker, then the
// seconds as a big-endian double): libplist's own getter truncates them to 32 bits.
double dateSeconds(plist_t node)
{
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    double seconds = std::numeric_limits<double>::quiet_NaN();
    if (bin && length > 17 && static_cast<uchar>(bin[8]) == 0x33) {
        quint64 bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | static_cast<uchar>(bin[9 + i]);
        std::memcpy(&seconds, &bits, sizeof seconds);
    }
    free(bin);
    return seconds;
}

// Milliseconds, the precision of QDateTime; a date past what it can hold is an invalid one.
QDateTime dateFromSeconds(double seconds)
{
    const double ms = std::round(seconds * 1000.0);
    constexpr double kLimit = 9.0e15 * 1000.0; // far past the years QDateTime holds, far inside qint64
    if (!std::isfinite(ms) || std::fabs(ms) > kLimit)
        return QDateTime();
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms) + kAppleEpochOffset * 1000,
                                                          QTimeZone::utc());
    return date.isValid() ? date : QDateTime();
}

double secondsOf(const QDateTime &date)
{
    if (!date.isValid())
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(date.toMSecsSinceEpoch() - kAppleEpochOffset * 1000) / 1000.0;
}

// A single value of a binary list of one object, as libplist builds it from there.
plist_t fromOneObject(const QByteArray &object)
{
    const QByteArray table = bigEndian(8, 1);
    QByteArray bin = QByteArray("bplist00") + object;
    const quint64 tableAt = static_cast<quint64>(bin.size());
    bin += table;
    bin += QByteArray(6, 0) + '\x01' + '\x01' + bigEndian(1, 8) + bigEndian(0, 8) + bigEndian(tableAt, 8);
    plist_t node = nullptr;
    plist_from_bin(bin.constData(), static_cast<uint32_t>(bin.size()), &node);
    return node;
}

QByteArray sizedMarker(uchar kind, quint64 length)
{
    if (length < 15)
        return QByteArray(1, static_cast<char>(kind | length));
    return QByteArray(1, static_cast<char>(kind | 0x0F)) + '\x13' + bigEndian(length, 8);
}

// ASCII as it is, anything else as UTF-16, as binary lists keep strings. A NUL makes it UTF-16
// too: libplist 2.2 reads an ASCII string only up to its first NUL, a UTF-16 one whole.
QByteArray stringObject(const QString &text)
{
    bool ascii = true;
    for (const QChar c : text)
        ascii = ascii && c.unicode() < 0x80 && c.unicode() != 0;
    if (ascii)
        return sizedMarker(0x50, static_cast<quint64>(text.size())) + text.toLatin1();
    QByteArray units;
    units.reserve(2 * text.size());
    for (const QChar c : text) {
        units += static_cast<char>(c.unicode() >> 8);
        units += static_cast<char>(c.unicode() & 0xFF);
    }
    return sizedMarker(0x60, static_cast<quint64>(text.size())) + units;
}

QByteArray dateObject(double seconds)
{
    return QByteArray(1, '\x33') + bigEndian(doubleBits(seconds), 8);
}

// A whole second of a year XML writes and reads back as it was (four digits, after year 0).
bool xmlKeepsDate(const QDateTime &date)
{
    return date.isValid() && date.toMSecsSinceEpoch() % 1000 == 0 && date.toUTC().date().year() >= 1 &&
           date.toUTC().date().year() <= 9999;
}

// What only a binary list holds exactly: a text with a NUL, a date with a fraction of a second
// or out of XML's years, -0.0, a UID (XML has no UID: libplist reads its XML form as a
// dictionary).
bool needsBinary(const QVariant &value, int depth = 0)
{
    if (depth > kMaxDepth)
        return false;
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().contains(QChar(0));
    case QMetaType::QDateTime:
        return !xmlKeepsDate(value.toDateTime());
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() == 0.0 && std::signbit(value.toDouble());
    case QMetaType::ULongLong:
        return value.toULongLong() <= std::numeric_limits<quint32>::max();
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        for (const QVariant &item : value.toList()) {
            if (needsBinary(item, depth + 1))
                return true;
        }
        return false;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.key().contains(QChar(0)) || needsBinary(it.value(), depth + 1))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// A binary list of the value, every value its own object (nothing shared), in the form
// libplist 2.2 reads.
class BinaryWriter {
public:
    QByteArray write(const QVariant &root)
    {
        add(root, 0);
        const quint64 count = objects_.size();
        const int refSize = widthOf(count);
        QByteArray out("bplist00");
        std::vector<quint64> offsets;
        offsets.reserve(count);
        for (const Object &o : objects_) {
            offsets.push_back(static_cast<quint64>(out.size()));
            out += o.head;
            for (const quint64 ref : o.refs)
                out += bigEndian(ref, refSize);
        }
        const quint64 tableAt = static_cast<quint64>(out.size());
        const int offsetSize = widthOf(tableAt);
        for (const quint64 offset : offsets)
            out += bigEndian(offset, offsetSize);
        out += QByteArray(6, 0);
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        out += bigEndian(count, 8) + bigEndian(0, 8) + bigEndian(tableAt, 8);
        return out;
    }

private:
    struct Object {
        QByteArray head;
        std::vector<quint64> refs;
    };

    static int widthOf(quint64 v)
    {
        return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    }

    static QByteArray integer(qint64 v)
    {
        if (v < 0)
            return QByteArray(1, '\x13') + bigEndian(static_cast<quint64>(v), 8);
        const auto u = static_cast<quint64>(v);
        const int width = widthOf(u);
        const char marker = static_cast<char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
        return QByteArray(1, marker) + bigEndian(u, width);
    }

    quint64 leaf(QByteArray head)
    {
        objects_.push_back(Object{std::move(head), {}});
        return objects_.size() - 1;
    }

    quint64 add(const QVariant &value, int depth)
    {
        switch (value.typeId()) {
        case QMetaType::Bool:
            return leaf(QByteArray(1, value.toBool() ? '\x09' : '\x08'));
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::Short:
            return leaf(integer(value.toLongLong()));
        case QMetaType::ULongLong:
            if (value.toULongLong() <= std::numeric_limits<quint32>::max())
                return leaf(QByteArray(1, '\x83') + bigEndian(value.toULongLong(), 4));
            return leaf(integer(value.toLongLong()));
        case QMetaType::Double:
        case QMetaType::Float:
            return leaf(QByteArray(1, '\x23') + bigEndian(doubleBits(value.toDouble()), 8));
        case QMetaType::QByteArray: {
            const QByteArray b = value.toByteArray();
            return leaf(sizedMarker(0x40, static_cast<quint64>(b.size())) + b);
        }
        case QMetaType::QDateTime:
            return leaf(dateObject(secondsOf(value.toDateTime())));
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            const QVariantList list = value.toList();
            const quint64 at = leaf(sizedMarker(0xA0, static_cast<quint64>(list.size())));
            std::vector<quint64> refs;
            refs.reserve(list.size());
            for (const QVariant &item : list)
                refs.push_back(depth < kMaxDepth ? add(item, depth + 1) : leaf(stringObject(QString())));
            objects_[at].refs = std::move(refs);
            return at;
        }
        case QMetaType::QVariantMap: {
            const QVariantMap map = value.toMap();
            const quint64 at = leaf(sizedMarker(0xD0, static_cast<quint64>(map.size())));
            std::vector<quint64> keys, values;
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                keys.push_back(leaf(stringObject(it.key())));
                values.push_back(depth < kMaxDepth ? add(it.value(), depth + 1) : leaf(stringObject(QString())));
            }
            keys.insert(keys.end(), values.begin(), values.end());
            objects_[at].refs = std::move(keys);
            return at;
        }
        default:
            return leaf(stringObject(value.toString()));
        }
    }

    std::vector<Object> objects_;
};

std::optional<QVariant> toVariant(plist_t node, int depth)
{
    if (!node || depth > kMaxDepth)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        // By pointer and length: libplist's copying getter asserts (and so aborts the
        // process) on a string that holds a NUL byte, which a binary file can.
        uint64_t length = 0;
        const char *s = plist_get_string_ptr(node, &length);
        return QVariant(s ? QString::fromUtf8(s, static_cast<qsizetype>(length)) : QString(QLatin1String("")));
    }
    case PLIST_DATA: {
        char *d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        QByteArray bytes(d ? d : "", d ? static_cast<qsizetype>(len) : 0);
        free(d);
        return QVariant(bytes);
    }
    case PLIST_DATE:
        return QVariant(dateFromSeconds(dateSeconds(node)));
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return QVariant(static_cast<qulonglong>(v));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = toVariant(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            list.append(*item);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                free(key);
                break;
            }
            auto item = toVariant(value, depth + 1);
            QString k = QString::fromUtf8(key ? key : "");
            free(key);
            if (!item) {
                free(it);
                return std::nullopt;
            }
            map.insert(k, *item);
        }
        free(it);
        return QVariant(map);
    }
    default:
        return std::nullopt;
    }
}

plist_t fromVariant(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray b = value.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime:
        // Through the binary form: plist_new_date takes 32-bit seconds.
        return fromOneObject(dateObject(secondsOf(value.toDateTime())));
    case QMetaType::ULongLong:
        // A UID reads as this, and a list holding one is written binary (see needsBinary);
        // what comes here is larger than any UID, an integer.
        return plist_new_uint(value.toULongLong());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t array = plist_new_array();
        for (const QVariant &item : value.toList())
            plist_array_append_item(array, fromVariant(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    default:
        return plist_new_string(value.toString().toUtf8().constData());
    }
}

// What the bytes hold, or why they hold nothing.
FileRead parse(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {std::nullopt, ReadProblem::Empty, QString()};
    if (bytes.size() > kMaxFileSize)
        return {std::nullopt, ReadProblem::TooLarge, QString()};
    // Judged before libplist sees a byte: it recurses and copies without limits of its own.
    switch (scan(bytes, kLimits)) {
    case ScanVerdict::Safe: break;
    case ScanVerdict::Malformed: return {std::nullopt, ReadProblem::NotPropertyList, QString()};
    case ScanVerdict::TooDeep: return {std::nullopt, ReadProblem::TooDeep, QString()};
    case ScanVerdict::TooCostly: return {std::nullopt, ReadProblem::TooCostly, QString()};
    case ScanVerdict::HoldsItself: return {std::nullopt, ReadProblem::HoldsItself, QString()};
    }
    // A binary list is read by our own reader: libplist's cuts an ASCII string at its first NUL
    // and a date to 32-bit seconds.
    std::optional<QVariant> value;
    if (bytes.startsWith("bplist00")) {
        value = fromBinary(bytes);
    } else {
        plist_t root = nullptr;
        plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
        PlistPtr owner(root);
        value = toVariant(root, 0);
    }
    if (!value)
        return {std::nullopt, ReadProblem::NotPropertyList, QString()};
    return {std::move(value), ReadProblem::None, QString()};
}

QString kindOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: return QStringLiteral("a dictionary");
    case QMetaType::QVariantList: return QStringLiteral("a list");
    case QMetaType::QString: return QStringLiteral("a text");
    case QMetaType::Bool: return QStringLiteral("a yes/no value");
    case QMetaType::QByteArray: return QStringLiteral("raw data");
    case QMetaType::QDateTime: return QStringLiteral("a date");
    default: return QStringLiteral("a number");
    }
}

} // namespace

std::optional<QVariant> fromData(const QByteArray &bytes)
{
    return parse(bytes).value;
}

QByteArray toXml(const QVariant &value)
{
    PlistPtr root(fromVariant(value));
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    QByteArray out(xml ? xml : "", xml ? static_cast<qsizetype>(length) : 0);
    free(xml);
    return out;
}

std::optional<QVariant> readFile(const QString &path)
{
    return readFileWithReason(path).value;
}

std::optional<QVariantMap> readDictionary(const QString &path)
{
    auto value = readFileWithReason(path, QMetaType::QVariantMap).value;
    if (!value)
        return std::nullopt;
    return value->toMap();
}

std::optional<QVariantList> readArray(const QString &path)
{
    auto value = readFileWithReason(path, QMetaType::QVariantList).value;
    if (!value)
        return std::nullopt;
    return value->toList();
}

FileRead readFileWithReason(const QString &path, QMetaType::Type root)
{
    using Kind = files::ReadFailure::Kind;
    files::ReadFailure failure;
    const std::optional<QByteArray> bytes = files::readRegularFile(path, kMaxFileSize, nullptr, &failure);
    if (!bytes) {
        switch (failure.kind) {
        case Kind::Missing: return {std::nullopt, ReadProblem::Missing, QString()};
        case Kind::Folder: return {std::nullopt, ReadProblem::Folder, QString()};
        case Kind::NotRegularFile: return {std::nullopt, ReadProblem::NotRegularFile, QString()};
        case Kind::TooLarge: return {std::nullopt, ReadProblem::TooLarge, QString()};
        case Kind::CannotRead: return {std::nullopt, ReadProblem::CannotRead, failure.systemReason};
        case Kind::CannotOpen:
        case Kind::None: break;
        }
        return {std::nullopt, ReadProblem::CannotOpen, failure.systemReason};
    }
    FileRead read = parse(*bytes);
    if (read.value && root != QMetaType::UnknownType && read.value->typeId() != root) {
        const QString wanted = kindOf(QVariant(QMetaType(root)));
        return {std::nullopt, ReadProblem::WrongKind, QStringLiteral("%1, not %2").arg(kindOf(*read.value), wanted)};
    }
    return read;
}

QString describe(const FileRead &read)
{
    switch (read.problem) {
    case ReadProblem::None: return QString();
    case ReadProblem::Missing: return QStringLiteral("it is missing");
    case ReadProblem::Folder: return QStringLiteral("it is a folder");
    case ReadProblem::NotRegularFile: return QStringLiteral("it is not a regular file");
    case ReadProblem::CannotOpen: return QStringLiteral("it cannot be opened (%1)").arg(read.detail);
    case ReadProblem::CannotRead: return QStringLiteral("it cannot be read (%1)").arg(read.detail);
    case ReadProblem::TooLarge: return QStringLiteral("it is larger than the reader's 32 MiB");
    case ReadProblem::Empty: return QStringLiteral("it is empty");
    case ReadProblem::NotPropertyList: return QStringLiteral("it is not a property list (damaged or cut short)");
    case ReadProblem::TooDeep: return QStringLiteral("it nests lists and dictionaries more than 64 deep");
    case ReadProblem::TooCostly:
        return QStringLiteral("its shared entries would cost more than the reader allows once copied");
    case ReadProblem::HoldsItself: return QStringLiteral("it holds itself");
    case ReadProblem::WrongKind: return QStringLiteral("it holds %1").arg(read.detail);
    }
    return QString();
}

QByteArray toFileBytes(const QVariant &value)
{
    return needsBinary(value) ? BinaryWriter().write(value) : toXml(value);
}

bool writeFile(const QString &path, const QVariant &value, QString *error)
{
    const QByteArray xml = toFileBytes(value);
    if (xml.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: the value cannot be written as a property list").arg(path);
        return false;
    }
    return rv::files::writeFileAtomically(path, xml, error);
}

namespace {
// Leading white space, an optional sign, then digits: the way a text's intValue reads it.
qint32 textToInt(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    qint64 v = 0;
    for (; i < n && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
        v = v * 10 + (text.at(i).unicode() - '0');
        // Stopping here keeps v far from 64-bit overflow however many digits follow. The limit is
        // one above the maximum because 2147483648, once negated, is exactly the 32-bit minimum;
        // anything larger is clamped below.
        if (v > std::numeric_limits<qint32>::max() + 1LL)
            break;
    }
    v = negative ? -v : v;
    if (v > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::max();
    if (v < std::numeric_limits<qint32>::min())
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(v);
}

// True for "YES", "true", "t", "y" or a non-zero leading number, as a text's boolValue reads it.
bool textToBool(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i).isSpace())
        ++i;
    if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    // Zeros are skipped so the first deciding character is tested: "007" is true through its 7,
    // "0" runs out of text and is false, and "0.5" stops at the point and is false.
    while (i < n && text.at(i) == QLatin1Char('0'))
        ++i;
    if (i >= n)
        return false;
    const QChar c = text.at(i).toLower();
    return c == QLatin1Char('y') || c == QLatin1Char('t') || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
}
} // namespace

// NaN differs from zero and so counts as true. Lists, maps, data, dates and invalid values reach
// the default.
bool toBool(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() != 0.0;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong() != 0;
    case QMetaType::QString:
        return textToBool(value.toString());
    default:
        return false;
    }
}

// Out-of-range input depends on its type: 4294967297 gives 1 as an integer, which wraps, but
// 2147483647 as a real or a text, which are clamped.
qint32 toInt(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Double:
    case QMetaType::Float: {
        // NaN and out-of-range reals must be dealt with before the cast, whose result is undefined
        // for them. In range, -3.7 becomes -3.
        const double d = std::trunc(value.toDouble());
        if (std::isnan(d))
            return 0;
        if (d >= std::numeric_limits<qint32>::max())
            return std::numeric_limits<qint32>::max();
        if (d <= std::numeric_limits<qint32>::min())
            return std::numeric_limits<qint32>::min();
        return static_cast<qint32>(d);
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        // A 32-bit field keeps the low 32 bits, as a number's intValue does.
        return static_cast<qint32>(value.toLongLong());
    case QMetaType::QString:
        return textToInt(value.toString());
    default:
        return 0;
    }
}

} // namespace rv::plist

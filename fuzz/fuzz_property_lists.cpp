// The property-list reader and writer, and the rules, recipients and access-number cache loaders
// over arbitrary file contents (the settings and the history have targets of their own). A bad
// file must read as empty, never crash, hang or lose the process; the pre-scan that guards
// libplist must never pass a list deeper, or with more values or bytes, than it allows.
#include "AccessNumberCache.h"
#include "AutoRuleHandler.h"
#include "DialRuleHandler.h"
#include "foundation/PropertyList.h"
#include "foundation/PropertyListBinary.h"
#include "foundation/PropertyListScan.h"

#include <plist/plist.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {
QTemporaryDir &dir()
{
    static QTemporaryDir d;
    return d;
}
void put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}
// libplist's key hash (djb2 over signed chars) and the chain a key falls in.
unsigned chainOf(const char *key)
{
    unsigned hash = 5381;
    for (; *key; ++key)
        hash = hash * 33 + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*key)));
    return hash & 0xFFF;
}

// The least work libplist spent placing a dictionary's keys (the keys it kept, in order): each
// of the first 251 was looked up along every entry before it, each later one along the entries
// of its chain, twice (the lookup, then the insertion).
quint64 leastKeySteps(const std::vector<unsigned> &chains)
{
    quint64 steps = 0;
    std::vector<quint32> inChain(4096, 0);
    for (size_t i = 0; i < chains.size(); ++i) {
        steps += i <= 250 ? i : 2 * quint64{inChain[chains[i]]};
        ++inChain[chains[i]];
    }
    return steps;
}

// The scan's verdict must hold for what libplist then builds: with small limits (so that small
// inputs reach them), a list the scan passes is no deeper, holds no more values and no more
// bytes (kValueBytes a value, and a string's text with its terminator, a key's, a data value's
// bytes) than allowed for its size, and, for XML, cost no more steps placing its keys. Walked
// without recursion; values counted as libplist stores them (keys included).
void checkScanAgainstLibplist(const QByteArray &bytes)
{
    const rv::plist::ScanLimits limits{6, 512, 8, 8192, 2, 4096, 8};
    if (bytes.size() < 8 || !rv::plist::isSafeToParse(bytes, limits))
        return;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return;
    quint64 values = 0, cost = 0, keySteps = 0;
    int deepest = 0;
    std::vector<std::pair<plist_t, int>> todo{{root, 0}}; // node, containers above it
    while (!todo.empty()) {
        const auto [node, above] = todo.back();
        todo.pop_back();
        ++values;
        cost += rv::plist::kValueBytes;
        deepest = std::max(deepest, above);
        uint64_t length = 0;
        switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            plist_get_string_ptr(node, &length);
            cost += length + 1;
            break;
        case PLIST_DATA:
            plist_get_data_ptr(node, &length);
            cost += length;
            break;
        case PLIST_ARRAY:
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                todo.emplace_back(plist_array_get_item(node, i), above + 1);
            break;
        case PLIST_DICT: {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::vector<unsigned> chains;
            for (;;) {
                char *key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (key) { // the key's own node
                    cost += rv::plist::kValueBytes + std::strlen(key) + 1;
                    if (value)
                        chains.push_back(chainOf(key));
                }
                free(key);
                if (!value)
                    break;
                ++values;
                todo.emplace_back(value, above + 1);
            }
            free(it);
            keySteps += leastKeySteps(chains);
            break;
        }
        default:
            break;
        }
    }
    plist_free(root);
    const bool binary = bytes.startsWith("bplist00");
    const quint64 size = static_cast<quint64>(bytes.size());
    if (deepest > limits.maxDepth || values > limits.valuesAllowed(size) || cost > limits.bytesAllowed(size) ||
        (!binary && keySteps > limits.keyStepsAllowed(size)))
        abort();
}

// Equal value for value, kind for kind; reals bit for bit (NaN is NaN, -0.0 is not 0.0).
bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!sameValue(x[i], y[i]))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it) {
            if (!sameValue(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// Our binary reader's value against libplist's tree of the same file: the same kinds and values,
// but for what libplist loses. An ASCII string it ends at the first NUL (ours is whole, and
// before its first NUL the same); a UTF-16 one it drops lone surrogates from (ours has U+FFFD
// there, so a text or a dictionary's keys holding one are not compared); a date it keeps to
// 32-bit seconds (only the kind is compared).
bool agreesWithLibplist(plist_t node, const QVariant &v)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return v.typeId() == QMetaType::Bool && v.toBool() == (b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return v.typeId() == QMetaType::LongLong && v.toLongLong() == static_cast<qint64>(u);
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return v.typeId() == QMetaType::ULongLong && v.toULongLong() == u;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        const double ours = v.toDouble();
        return v.typeId() == QMetaType::Double && std::memcmp(&d, &ours, sizeof d) == 0;
    }
    case PLIST_DATE:
        return v.typeId() == QMetaType::QDateTime;
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *p = plist_get_data_ptr(node, &length);
        return v.typeId() == QMetaType::QByteArray &&
               v.toByteArray() == QByteArray(p, static_cast<qsizetype>(length));
    }
    case PLIST_STRING: {
        if (v.typeId() != QMetaType::QString)
            return false;
        uint64_t length = 0;
        const char *p = plist_get_string_ptr(node, &length);
        const QString theirs = QString::fromUtf8(p, static_cast<qsizetype>(length));
        const QString ours = v.toString();
        return ours == theirs || ours.left(ours.indexOf(QChar(0))) == theirs || ours.contains(QChar::ReplacementCharacter);
    }
    case PLIST_ARRAY: {
        const QVariantList list = v.toList();
        if (v.typeId() != QMetaType::QVariantList || list.size() != plist_array_get_size(node))
            return false;
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            if (!agreesWithLibplist(plist_array_get_item(node, i), list[i]))
                return false;
        }
        return true;
    }
    case PLIST_DICT: {
        if (v.typeId() != QMetaType::QVariantMap)
            return false;
        const QVariantMap map = v.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.key().contains(QChar::ReplacementCharacter))
                return true;
        }
        std::map<QString, plist_t> theirs; // the last of a key wins, as in ours
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (value)
                theirs[QString::fromUtf8(key ? key : "")] = value;
            free(key);
            if (!value)
                break;
        }
        free(it);
        if (theirs.size() != static_cast<size_t>(map.size()))
            return false;
        for (const auto &[key, value] : theirs) {
            if (!map.contains(key) || !agreesWithLibplist(value, map.value(key)))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

// A binary file the pre-scan passes reads through our reader exactly when libplist reads it,
// to the same values.
void checkBinaryReaderAgainstLibplist(const QByteArray &bytes)
{
    if (!bytes.startsWith("bplist00") || !rv::plist::isSafeToParse(bytes))
        return;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    const auto ours = rv::plist::fromBinary(bytes);
    if ((root != nullptr) != ours.has_value() || (root && !agreesWithLibplist(root, *ours)))
        abort();
    plist_free(root);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    checkScanAgainstLibplist(bytes);
    checkBinaryReaderAgainstLibplist(bytes);
    auto value = rv::plist::fromData(bytes);
    if (value) {
        // Whatever was read writes back as a file and reads back equal, value for value; the XML
        // form alone reads again.
        const auto again = rv::plist::fromData(rv::plist::toFileBytes(*value));
        if (!again || !sameValue(*value, *again))
            abort();
        if (!rv::plist::fromData(rv::plist::toXml(*value)))
            abort();
        rv::plist::toBool(*value);
        rv::plist::toInt(*value);
    }
    const QString path = dir().filePath(QStringLiteral("file.plist"));
    put(path, bytes);

    DialRuleHandler rules(path);
    rules.dialMode(QStringLiteral("12125551212"));
    rules.dialMode(QString());

    AutoRuleHandler recipients(path);
    recipients.setEnableAutoDialRules(true);
    recipients.recipientFound(QStringLiteral("12125551212"));

    AccessNumberCache cache(path, nullptr);
    cache.setEnableAccessNumberCache(true);
    cache.accessNumber(QStringLiteral("12125551212"));
    cache.targetNumber(QStringLiteral("16465550100"));
    return 0;
}

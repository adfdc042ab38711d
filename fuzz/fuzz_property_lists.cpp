// The property-list reader and writer, and the rules, recipients and access-number cache loaders
// over arbitrary file contents (the settings and the history have targets of their own). A bad
// file must read as empty, never crash, hang or lose the process; the pre-scan that guards
// libplist must never pass a list deeper, or with more values or bytes, than it allows.
#include "AccessNumberCache.h"
#include "AutoRuleHandler.h"
#include "DialRuleHandler.h"
#include "foundation/PropertyList.h"
#include "foundation/PropertyListScan.h"

#include <plist/plist.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
// The scan's verdict must hold for what libplist then builds: with small limits (so that small
// inputs reach them), a list the scan passes is no deeper, and a binary one holds no more values
// and no more bytes (kValueBytes a value, and a string's text with its terminator, a key's, a
// data value's bytes) than allowed for its size. Walked without recursion; values counted as
// libplist stores them (keys included).
void checkScanAgainstLibplist(const QByteArray &bytes)
{
    const rv::plist::ScanLimits limits{6, 512, 8, 8192, 2};
    if (bytes.size() < 8 || !rv::plist::isSafeToParse(bytes, limits))
        return;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return;
    quint64 values = 0, cost = 0;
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
            for (;;) {
                char *key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (key) // the key's own node
                    cost += rv::plist::kValueBytes + std::strlen(key) + 1;
                free(key);
                if (!value)
                    break;
                ++values;
                todo.emplace_back(value, above + 1);
            }
            free(it);
            break;
        }
        default:
            break;
        }
    }
    plist_free(root);
    const bool binary = bytes.startsWith("bplist00");
    const quint64 size = static_cast<quint64>(bytes.size());
    if (deepest > limits.maxDepth ||
        (binary && (values > limits.valuesAllowed(size) || cost > limits.bytesAllowed(size))))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    checkScanAgainstLibplist(bytes);
    auto value = rv::plist::fromData(bytes);
    if (value) {
        // Whatever was read writes back and reads again.
        const QByteArray xml = rv::plist::toXml(*value);
        if (!rv::plist::fromData(xml))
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

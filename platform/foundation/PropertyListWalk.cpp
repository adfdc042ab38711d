#include "foundation/PropertyListWalk.h"

#include "foundation/FileAccess.h"
#include "foundation/PropertyListScan.h"
#include "foundation/PropertyListStream.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace rv::plist {
namespace {

// The reader's own bounds (PropertyList.cpp): a file walked here reads exactly when readFile
// would read it.
constexpr qint64 kMaxFileSize = 32 * 1024 * 1024;
constexpr ScanLimits kLimits{};
constexpr int kMaxDepth = kLimits.maxDepth;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Whether readFile's conversion would take this value: every node present, of a kind it knows,
// nested no deeper than its bound.
bool convertible(plist_t node, int depth)
{
    if (!node || depth > kMaxDepth)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
    case PLIST_UINT:
    case PLIST_REAL:
    case PLIST_STRING:
    case PLIST_DATA:
    case PLIST_DATE:
    case PLIST_UID:
        return true;
    case PLIST_ARRAY: {
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i)
            if (!convertible(plist_array_get_item(node, i), depth + 1))
                return false;
        return true;
    }
    case PLIST_DICT: {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        for (;;) {
            plist_t value = nullptr;
            plist_dict_next_item(node, it, nullptr, &value);
            if (!value)
                break;
            if (!convertible(value, depth + 1)) {
                ok = false;
                break;
            }
        }
        free(it);
        return ok;
    }
    default:
        return false;
    }
}

QVariant scalar(plist_t node)
{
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
        // By pointer and length: the copying getter aborts on a string holding a NUL byte.
        uint64_t length = 0;
        const char *s = plist_get_string_ptr(node, &length);
        return QVariant(s ? QString::fromUtf8(s, static_cast<qsizetype>(length)) : QString(QLatin1String("")));
    }
    default:
        return QVariant();
    }
}

// A root of another kind than a dictionary is judged as readFile judges it: unreadable when its
// conversion would fail, else of the wrong kind. A dictionary's entries are judged as they are walked.
bool convertibleRoot(plist_t root)
{
    return plist_get_node_type(root) == PLIST_DICT || convertible(root, 0);
}

QString kindOf(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY: return QStringLiteral("a list");
    case PLIST_STRING: return QStringLiteral("a text");
    case PLIST_BOOLEAN: return QStringLiteral("a yes/no value");
    case PLIST_DATA: return QStringLiteral("raw data");
    case PLIST_DATE: return QStringLiteral("a date");
    default: return QStringLiteral("a number");
    }
}

} // namespace

bool walkDictionaryFile(const QString &path, const EntryVisitor &visit)
{
    return walkDictionaryFileWithReason(path, visit) == ReadProblem::None;
}

ReadProblem walkDictionaryFileWithReason(const QString &path, const EntryVisitor &visit, QString *detail)
{
    using Kind = files::ReadFailure::Kind;
    plist_t root = nullptr;
    {
        files::ReadFailure failure;
        const std::optional<QByteArray> bytes = files::readRegularFile(path, kMaxFileSize, nullptr, &failure);
        if (!bytes) {
            if (detail)
                *detail = failure.systemReason;
            switch (failure.kind) {
            case Kind::Missing: return ReadProblem::Missing;
            case Kind::Folder: return ReadProblem::Folder;
            case Kind::NotRegularFile: return ReadProblem::NotRegularFile;
            case Kind::TooLarge: return ReadProblem::TooLarge;
            case Kind::CannotRead: return ReadProblem::CannotRead;
            case Kind::CannotOpen:
            case Kind::None: break;
            }
            return ReadProblem::CannotOpen;
        }
        if (bytes->isEmpty())
            return ReadProblem::Empty;
        // Judged before libplist sees a byte, as every read of a property list is.
        switch (scan(*bytes, kLimits)) {
        case ScanVerdict::Safe: break;
        case ScanVerdict::Malformed: return ReadProblem::NotPropertyList;
        case ScanVerdict::TooDeep: return ReadProblem::TooDeep;
        case ScanVerdict::TooCostly: return ReadProblem::TooCostly;
        case ScanVerdict::HoldsItself: return ReadProblem::HoldsItself;
        }
        // A flat binary dictionary (a large rules file) is walked in its bytes, with no tree.
        if (walkBinaryDictionary(*bytes, visit) == StreamResult::Walked)
            return ReadProblem::None;
        plist_from_memory(bytes->constData(), static_cast<uint32_t>(bytes->size()), &root);
    }
    PlistPtr owner(root);
    if (!root || !convertibleRoot(root))
        return ReadProblem::NotPropertyList;
    if (plist_get_node_type(root) != PLIST_DICT) {
        if (detail)
            *detail = QStringLiteral("%1, not a dictionary").arg(kindOf(root));
        return ReadProblem::WrongKind;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    bool ok = true;
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!value) {
            free(key);
            break;
        }
        if (!convertible(value, 1)) {
            free(key);
            ok = false;
            break;
        }
        const char *k = key ? key : "";
        visit(k, std::strlen(k), scalar(value));
        free(key);
    }
    free(it);
    return ok ? ReadProblem::None : ReadProblem::NotPropertyList;
}

} // namespace rv::plist

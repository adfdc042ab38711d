/*
 * Checks the streaming walk over binary property lists against what libplist's tree and the
 * whole-file readers give for the same bytes. Most tests build a dictionary with libplist,
 * serialize it, and collect the walk's callbacks into a list of key and value pairs. The result is
 * either Walked, with the entries delivered, or Declined, with no callback made at all; callers
 * depend on that second half, since they can then read the file another way without undoing
 * anything. Damaged and truncated input is held to the same rule.
 */
#include "foundation/PropertyListStream.h"
#include "foundation/PropertyList.h"
#include "foundation/PropertyListScan.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using rv::plist::StreamResult;
using Entries = std::vector<std::pair<std::string, QVariant>>;

// Takes ownership of the node and frees it, so a caller must not touch it afterwards. The
// QByteArray copies libplist's buffer before that is freed too.
QByteArray toBinary(plist_t dict)
{
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    QByteArray bytes(bin, qsizetype(length));
    free(bin);
    plist_free(dict);
    return bytes;
}

// Each key is copied by its given length, not up to a terminator, so a NUL inside one would show
// up in the comparison.
Entries streamed(const QByteArray &bytes, StreamResult *result)
{
    Entries out;
    *result = rv::plist::walkBinaryDictionary(bytes, [&](const char *key, size_t length, const QVariant &value) {
        out.emplace_back(std::string(key, length), value);
    });
    return out;
}

// What the walk over libplist's own tree hands out for the same bytes, worked out here from
// libplist directly.
Entries fromTree(const QByteArray &bytes)
{
    plist_t root = nullptr;
    plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &root);
    Entries out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        // The iterator signals its end with a null value; the key is freed on this path as well as
        // after each entry.
        if (!value) {
            free(key);
            break;
        }
        QVariant v;
        switch (plist_get_node_type(value)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(value, &b);
            v = QVariant(b != 0);
            break;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(value, &u);
            // The cast makes an unsigned 2^64 - 1 come out as -1, the signed form expected from
            // the stream.
            v = QVariant(qint64(u));
            break;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(value, &d);
            v = QVariant(d);
            break;
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            // This pointer belongs to the tree, unlike the key, so it is not freed and has to be
            // copied before plist_free.
            const char *s = plist_get_string_ptr(value, &length);
            v = QVariant(QString::fromUtf8(s, qsizetype(length)));
            break;
        }
        // Data, dates and UIDs stay an invalid QVariant: the entry still counts, but carries no
        // value.
        default: break;
        }
        out.emplace_back(std::string(key, std::strlen(key)), v);
        free(key);
    }
    free(it);
    plist_free(root);
    return out;
}

TEST(PropertyListStream, FlatDictionaryGivesWhatTheTreeGives)
{
    plist_t dict = plist_new_dict();
    // The values straddle the integer widths of the binary format: 255 fits one byte, 256 needs
    // two, 65536 four and 2^32 eight.
    const std::pair<const char *, uint64_t> ints[] = {{"0", 0},          {"1", 255},          {"12", 256},
                                                      {"123", 65536},    {"1234", 1ull << 32}, {"minus", uint64_t(-1)},
                                                      {"big", 1ull << 62}, {"2125551212", 3}};
    for (const auto &[key, value] : ints)
        plist_dict_set_item(dict, key, plist_new_uint(value));
    plist_dict_set_item(dict, "yes", plist_new_bool(1));
    plist_dict_set_item(dict, "no", plist_new_bool(0));
    plist_dict_set_item(dict, "real", plist_new_real(-2.5));
    plist_dict_set_item(dict, "text", plist_new_string("3"));
    plist_dict_set_item(dict, "empty", plist_new_string(""));
    plist_dict_set_item(dict, "data", plist_new_data("\x01\x02", 2));
    plist_dict_set_item(dict, "date", plist_new_date(700000000, 0));
    plist_dict_set_item(dict, "uid", plist_new_uid(7));
    const QByteArray bytes = toBinary(dict);
    ASSERT_TRUE(rv::plist::isSafeToParse(bytes));

    StreamResult result;
    const Entries got = streamed(bytes, &result);
    ASSERT_EQ(result, StreamResult::Walked);
    const Entries want = fromTree(bytes);
    ASSERT_EQ(got.size(), want.size());
    // Entries are compared by position, so the stream must also keep the order of the tree.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].second, want[i].second) << got[i].first;
        // QVariant equality converts between numeric types, so an integer 3 equals a real 3.0; the
        // type has to be checked by itself.
        EXPECT_EQ(got[i].second.typeId(), want[i].second.typeId()) << got[i].first;
    }
    // Eight integers and eight other entries make 16. Without this, a key lost on both sides would
    // go unnoticed.
    EXPECT_EQ(got.size(), std::size(ints) + 8);
}

// Shapes the stream leaves to the tree: it declines them before it hands out a single entry.
TEST(PropertyListStream, DeclinesWhatItDoesNotTakeBeforeAnyEntry)
{
    struct Case {
        const char *name;
        plist_t root;
    };
    // The odd entry sits between two plain ones, so a walk that validated as it went would already
    // have delivered "1" before declining. The dictionary takes over oddValue.
    auto withEntries = [](const char *oddKey, plist_t oddValue) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "1", plist_new_uint(1));
        plist_dict_set_item(d, oddKey, oddValue);
        plist_dict_set_item(d, "2", plist_new_uint(2));
        return d;
    };
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_uint(1));
    const Case cases[] = {
        {"a list at the top", array},
        {"a key of two bytes a character", withEntries("\xc3\xa9t\xc3\xa9", plist_new_uint(3))},
        {"a text value of two bytes a character", withEntries("3", plist_new_string("\xc3\xa9"))},
        {"a dictionary as a value", withEntries("3", plist_new_dict())},
        {"a list as a value", withEntries("3", plist_new_array())},
    };
    for (const Case &c : cases) {
        StreamResult result;
        // toBinary frees the case's root, so each case can be used only once.
        const Entries got = streamed(toBinary(c.root), &result);
        EXPECT_EQ(result, StreamResult::Declined) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
    }
    // Not a binary list at all.
    StreamResult result;
    EXPECT_TRUE(streamed(QByteArray("<?xml version=\"1.0\"?><plist><dict/></plist>"), &result).empty());
    EXPECT_EQ(result, StreamResult::Declined);
}

// A text value keeps all of its bytes past a NUL, as the reader of whole files keeps them; a key
// with a NUL (which the tree cuts there and that reader keeps whole) is left to the general way.
TEST(PropertyListStream, NulInKeysAndTexts)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "1", plist_new_string("xy"));
    plist_dict_set_item(dict, "2", plist_new_uint(2));
    const QByteArray bytes = toBinary(dict);
    // 0x52 marks an ASCII string of two characters. The NUL is patched in after serializing
    // because plist_new_string takes a C string and would stop at it.
    const qsizetype text = bytes.indexOf("\x52" "xy");
    ASSERT_GE(text, 0);
    QByteArray textWithNul = bytes;
    // text is the marker's offset, so text + 1 is 'x' and text + 2 is 'y'. Overwriting in place
    // keeps the length and all offsets valid.
    textWithNul[text + 2] = '\0';
    StreamResult result;
    const Entries got = streamed(textWithNul, &result);
    ASSERT_EQ(result, StreamResult::Walked);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second.toString(), QString::fromUtf8("x\0", 2));
    const auto whole = rv::plist::fromData(textWithNul);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(got[0].second, whole->toMap().value(QStringLiteral("1")));

    // Starts again from the unpatched bytes, so the key is the only thing that can cause the
    // decline.
    QByteArray keyWithNul = bytes;
    // The literal is split because '2' is a hex digit and would otherwise be read as part of the
    // escape.
    const qsizetype key = keyWithNul.indexOf("\x51" "2");
    ASSERT_GE(key, 0);
    keyWithNul[key + 1] = '\0';
    EXPECT_TRUE(streamed(keyWithNul, &result).empty());
    EXPECT_EQ(result, StreamResult::Declined);
}

// The file form, as the rules editor reads: exactly readFile's map where it walks, and nothing
// visited where it declines (an XML file, a file that is not there).
TEST(PropertyListStream, FileFormGivesReadFilesMap)
{
    QTemporaryDir dir;
    plist_t dict = plist_new_dict();
    for (int i = 0; i < 500; ++i)
        plist_dict_set_item(dict, std::to_string(1000 + i * 13).c_str(), plist_new_uint(uint64_t(i % 6)));
    plist_dict_set_item(dict, "note", plist_new_string("a text"));
    plist_dict_set_item(dict, "when", plist_new_real(1.25));
    const QString path = dir.filePath("rules.plist");
    {
        // The inner scope closes the file, flushing it before the walk opens the same path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toBinary(dict));
    }
    QVariantMap walked;
    auto collect = [&](const char *key, size_t length, const QVariant &value) {
        walked.insert(QString::fromUtf8(key, qsizetype(length)), value);
    };
    ASSERT_EQ(rv::plist::walkBinaryDictionaryFile(path, collect), StreamResult::Walked);
    const auto whole = rv::plist::readDictionary(path);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(walked, *whole);
    // 500 numbered keys, 1000 to 7487 in steps of 13, plus "note" and "when".
    EXPECT_EQ(walked.size(), 502);

    // Emptied so that the last check sees only what the two declined walks might have added.
    walked.clear();
    ASSERT_TRUE(rv::plist::writeFile(path, QVariantMap{{"1", qint64(1)}})); // XML
    EXPECT_EQ(rv::plist::walkBinaryDictionaryFile(path, collect), StreamResult::Declined);
    EXPECT_EQ(rv::plist::walkBinaryDictionaryFile(dir.filePath("none.plist"), collect), StreamResult::Declined);
    EXPECT_TRUE(walked.empty());
}

// Every single byte of a small file changed, and every length cut short: never a read out of
// bounds (the sanitizer builds see that), and what is walked is whole.
TEST(PropertyListStream, DamagedFilesAreWalkedWholeOrDeclined)
{
    plist_t dict = plist_new_dict();
    for (int i = 0; i < 20; ++i)
        plist_dict_set_item(dict, std::to_string(1000 + i * 37).c_str(), plist_new_uint(uint64_t(i % 5)));
    plist_dict_set_item(dict, "t", plist_new_string("abc"));
    const QByteArray bytes = toBinary(dict);
    int walked = 0, declined = 0;
    const char values[] = {'\x00', '\x01', '\x0f', '\x5f', '\x7f', '\xd0', '\xff'};
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        for (const char v : values) {
            QByteArray damaged = bytes;
            damaged[i] = v;
            StreamResult result;
            const Entries got = streamed(damaged, &result);
            if (result == StreamResult::Walked) {
                ++walked;
                // The replacement byte can equal the one already there, leaving the file intact;
                // only then is an empty walk a failure.
                EXPECT_FALSE(got.empty() && damaged == bytes);
            } else {
                ++declined;
                EXPECT_TRUE(got.empty());
            }
        }
    }
    // Length 0 is included, and the full length is not. A binary list keeps its trailer at the
    // very end, so every shorter prefix has lost part of it.
    for (qsizetype length = 0; length < bytes.size(); ++length) {
        StreamResult result;
        EXPECT_TRUE(streamed(bytes.left(length), &result).empty());
        EXPECT_EQ(result, StreamResult::Declined) << length;
    }
    // Both outcomes must occur, or the loop above would have tested only one of its branches.
    EXPECT_GT(walked, 0);
    EXPECT_GT(declined, 0);
}

// Through the file walk every reader of rule files uses: a binary file gives the same entries
// as the same dictionary in XML.
TEST(PropertyListStream, FileWalkReadsBinaryAsXml)
{
    QTemporaryDir dir;
    plist_t dict = plist_new_dict();
    // 100003 is prime and larger than 3000, so the keys are distinct while their order is
    // scattered: i = 12 gives 95028, i = 13 gives 2944.
    for (int i = 0; i < 3000; ++i)
        plist_dict_set_item(dict, std::to_string(7919ull * uint64_t(i) % 100003).c_str(), plist_new_uint(uint64_t(i % 7)));
    char *xml = nullptr, *bin = nullptr;
    uint32_t xmlLength = 0, binLength = 0;
    plist_to_xml(dict, &xml, &xmlLength);
    plist_to_bin(dict, &bin, &binLength);
    plist_free(dict);
    auto write = [&](const QString &name, const char *data, uint32_t length) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data, length);
        return f.fileName();
    };
    const QString xmlPath = write("rules.xml", xml, xmlLength), binPath = write("rules.bin", bin, binLength);
    free(xml);
    free(bin);
    auto walk = [](const QString &path) {
        std::vector<std::pair<std::string, qint64>> out;
        EXPECT_TRUE(rv::plist::walkDictionaryFile(path, [&](const char *key, size_t length, const QVariant &value) {
            out.emplace_back(std::string(key, length), value.toLongLong());
        }));
        // Sorting leaves the order of delivery out of the comparison; only the entries themselves
        // have to agree between the two encodings.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto fromXml = walk(xmlPath), fromBinary = walk(binPath);
    // Checked by itself, since two walks that both came back empty would still be equal.
    EXPECT_EQ(fromXml.size(), 3000u);
    EXPECT_EQ(fromBinary, fromXml);
}

} // namespace

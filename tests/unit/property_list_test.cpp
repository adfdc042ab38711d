#include "HostilePlists.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "foundation/PropertyListBinary.h"
#include "foundation/PropertyListScan.h"
#include "SettingsWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <bit>

#include <sys/stat.h>
#include <unistd.h>

using namespace rv;
using namespace testing_support;

// The parameter is a file name inside the fixtures folder, so one test body covers both encodings.
class PropertyListFixtures : public ::testing::TestWithParam<const char *> {};

// Files written by an independent writer, in both encodings, read back value by value.
TEST_P(PropertyListFixtures, ReadsEveryValueKind)
{
    const auto dict = plist::readDictionary(QStringLiteral(RINGVANE_FIXTURES_DIR "/") + QLatin1String(GetParam()));
    ASSERT_TRUE(dict.has_value());
    EXPECT_EQ(dict->value("text").toString(), QString::fromUtf8("Ringvane \u00e9\u00e8 \u2603"));
    EXPECT_TRUE(dict->contains("empty"));
    EXPECT_TRUE(dict->value("empty").toString().isEmpty());
    // The type is checked as well as the value, because an integer 1 would also pass toBool.
    EXPECT_EQ(dict->value("yes").typeId(), QMetaType::Bool);
    EXPECT_TRUE(dict->value("yes").toBool());
    EXPECT_FALSE(dict->value("no").toBool());
    EXPECT_EQ(dict->value("int").toLongLong(), 1212);
    EXPECT_EQ(dict->value("negative").toLongLong(), -1);
    // This is 1099511627776, which is lost if the reader goes through 32 bits.
    EXPECT_EQ(dict->value("big").toLongLong(), 1LL << 40);
    EXPECT_DOUBLE_EQ(dict->value("real").toDouble(), 2.75);
    // The explicit length is needed: the data starts with a zero byte, so a plain C string would
    // end before its first character.
    EXPECT_EQ(dict->value("data").toByteArray(), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(dict->value("date").toDateTime(), QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), QTimeZone::utc()));
    EXPECT_EQ(dict->value("list").toList(), (QVariantList{QStringLiteral("12125551212"), qint64(3), false}));
    EXPECT_EQ(dict->value("dict").toMap().value("011").toLongLong(), 3);
}

INSTANTIATE_TEST_SUITE_P(Encodings, PropertyListFixtures, ::testing::Values("sample-xml.plist", "sample-binary.plist"));

TEST(PropertyList, WrongRootMissingAndBrokenFilesReadAsNothing)
{
    QTemporaryDir dir;
    const QString arrayFile = QStringLiteral(RINGVANE_FIXTURES_DIR "/array-binary.plist");
    // The same file reads as an array below, which shows that the root type alone makes this fail.
    EXPECT_FALSE(plist::readDictionary(arrayFile).has_value());
    ASSERT_TRUE(plist::readArray(arrayFile).has_value());
    EXPECT_EQ(plist::readArray(arrayFile)->size(), 2);

    EXPECT_FALSE(plist::readDictionary(dir.filePath("missing.plist")).has_value());
    // Four kinds of damage: no bytes, plain text, XML cut off before the value of a key, and a
    // binary header followed by 3 bytes, 11 in total.
    for (const QByteArray &junk : {QByteArray(), QByteArray("not a plist"), QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                                   QByteArray("bplist00\xff\xff\xff", 11)}) {
        QFile f(dir.filePath("junk.plist"));
        // The file name is reused in each pass, so truncation keeps bytes of a longer earlier
        // sample out of a shorter one.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(junk);
        f.close();
        EXPECT_FALSE(plist::readDictionary(f.fileName()).has_value()) << junk.constData();
    }
}

TEST(PropertyList, WriteIsWholeXmlAndRoundTrips)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("deep/folder/rules.plist");
    const QVariantMap rules{{"1212", qint64(1)}, {"011", qint64(-1)}, {"name", QStringLiteral("x&<y>")}, {"on", true}};
    // Neither deep nor folder exists yet, so writeFile has to create the missing folders itself.
    ASSERT_TRUE(plist::writeFile(path, rules));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray xml = f.readAll();
    EXPECT_TRUE(xml.startsWith("<?xml"));
    EXPECT_TRUE(xml.contains("<integer>-1</integer>"));
    // The text x&<y> survives only if it is escaped on writing. An empty optional compares unequal
    // to the map, so a failed read fails here too.
    EXPECT_EQ(plist::readDictionary(path), rules);
    // Nothing but the file itself is left behind.
    EXPECT_EQ(QDir(dir.filePath("deep/folder")).entryList(QDir::Files), QStringList{"rules.plist"});
}

TEST(PropertyList, ValueConversions)
{
    // The two conversions are independent. Text gives the integer it starts with, or 0, so YES is
    // true and yet 0, while 12abc gives 12. Reals drop their fraction towards zero: -2.9 gives -2.
    struct Case {
        QVariant value;
        bool asBool;
        qint32 asInt;
    } cases[] = {
        {true, true, 1},
        {qint64(0), false, 0},
        {qint64(7), true, 7},
        {2.9, true, 2},
        {-2.9, true, -2},
        {QStringLiteral("12abc"), true, 12},
        {QStringLiteral("  -3"), true, -3},
        {QStringLiteral("YES"), true, 0},
        {QStringLiteral("true"), true, 0},
        {QStringLiteral("no"), false, 0},
        {QStringLiteral(""), false, 0},
        {QStringLiteral("0009"), true, 9},
        {QVariant(QVariantList{}), false, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(plist::toInt(c.value), c.asInt) << c.value.toString().toStdString();
        EXPECT_EQ(plist::toBool(c.value), c.asBool) << c.value.toString().toStdString();
    }
}

// A binary file's UTF-16 string may hold a NUL character: it reads whole, and does not stop the
// process (libplist's copying getter asserts on it).
TEST(PropertyList, Utf16StringWithANulCharacterReadsWhole)
{
    const QByteArray bytes = QByteArray::fromHex(
        "62706c6973743030d10102516b6300e900000062080b0d0000000000000101000000000000000300000000000000000000000000000014");
    const auto value = rv::plist::fromData(bytes);
    ASSERT_TRUE(value.has_value());
    // The length 3 is passed because the NUL sits in the middle; without it the expected text
    // would end after one character.
    EXPECT_EQ(value->toMap().value(QStringLiteral("k")).toString(), QString::fromUtf16(u"\u00e9\u0000b", 3));
}

// A dictionary key holding a NUL (ASCII or UTF-16) cannot be read as written: the file reads as
// absent instead of stopping the process. A clean key in the same layout still reads.
TEST(PropertyList, BinaryKeyWithANulCharacterReadsAsAbsent)
{
    // bplist00, { key: true } with the key object at offset 11, offset table at 11 + key size + 1.
    const auto file = [](const QByteArray &keyObject) {
        QByteArray b = QByteArray("bplist00") + QByteArray::fromHex("d10102") + keyObject + QByteArray::fromHex("09");
        // Taken here, the size is the offset just past the last object: 8 header bytes, 3 for the
        // dictionary, the key and 1 for the value, so 16 for a four-byte key.
        const int table = b.size();
        // One single-byte offset per object, in object order: the dictionary at 8, the key at 11
        // and the value behind the key, at 15 for a four-byte key.
        b += char(8);
        b += char(11);
        b += char(11 + keyObject.size());
        // The trailer ends with the table offset, of which only the lowest byte is filled in, so
        // this helper suits short keys only.
        b += QByteArray(6, 0) + QByteArray::fromHex("0101") + QByteArray::fromHex("0000000000000003")
             + QByteArray(8, 0) + QByteArray::fromHex("00000000000000") + char(table);
        return b;
    };
    // The readable key comes first to prove the layout itself valid; otherwise the failures below
    // could come from a badly built file.
    const auto clean = rv::plist::fromData(file(QByteArray::fromHex("53616263")));
    ASSERT_TRUE(clean.has_value());
    EXPECT_TRUE(clean->toMap().value(QStringLiteral("abc")).toBool());
    for (const char *hex : {"53610062", "5f101061000000000000000000000000000000", "6200610000"}) {
        EXPECT_FALSE(rv::plist::fromData(file(QByteArray::fromHex(hex))).has_value()) << hex;
    }
}

// Shapes that exhaust a recursive reader's stack or memory are refused before libplist sees
// them; the same shapes just within the limits still read, and so do large files that share
// little, past the floors of the limits.
TEST(PropertyList, NestingAndSharedReferencesPastTheLimitsAreRefusedBeforeParsing)
{
    const QByteArray fourMiB(4 << 20, '1');
    const QByteArray distinctText = binaryPlist({{{}, {1, 2, 3, 4, 5, 6}, true},
                                                 asciiString("a"),
                                                 asciiString("b"),
                                                 asciiString("c"),
                                                 asciiString(fourMiB),
                                                 asciiString(QByteArray(fourMiB).replace('1', '2')),
                                                 asciiString(QByteArray(fourMiB).replace('1', '3'))});
    struct Case {
        const char *name;
        QByteArray bytes;
        bool reads;
    } cases[] = {
        {"XML, 200,000 arrays deep", nestedXmlArrays(200000), false},
        {"XML, 65 arrays deep", nestedXmlArrays(65), false},
        {"XML, 64 arrays deep", nestedXmlArrays(64), true},
        {"binary, 100,000 arrays deep", binaryChain(100000), false},
        {"binary, 65 arrays deep", binaryChain(65), false},
        {"binary, 64 arrays deep", binaryChain(64), true},
        {"binary, 701 arrays deep, met from the innermost", binaryChainMetFromItsEnd(701), false},
        {"binary, 64 arrays deep, met from the innermost", binaryChainMetFromItsEnd(64), true},
        {"binary, 2^26 strings from shared references", binarySharedReferences(26), false},
        {"binary, 2^20 strings from shared references", binarySharedReferences(20), false},
        {"binary, 262,145 values from shared references", binarySharedReferences(17), false},
        {"binary, 131,073 values from shared references", binarySharedReferences(16), true},
        {"binary, 2^19 values, the trailer padded to 131,000 objects", binaryPaddedSharedReferences(18, 131072), false},
        {"binary, 4 KB of data behind 4,096 references (16 MiB)", binarySharedLeaf(4096, 4096), false},
        {"binary, 1,000 rules sharing 16 KB of data (16 MiB)", binaryKeysSharingOneLeaf(1000, 16384), false},
        {"binary, 4 KB of data behind 1,024 references (4 MiB)", binarySharedLeaf(4096, 1024), true},
        {"binary, 150,000 rules sharing their modes (300,001 values)", binaryRules(150000), true},
        {"binary, 12 MiB of distinct text", distinctText, true},
        {"binary, an array that holds itself", binaryCycle(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QVariant> value = plist::fromData(c.bytes);
        EXPECT_EQ(value.has_value(), c.reads);
    }
    // What does read is whole: 2^16 copies of the shared string.
    const auto shared = plist::fromData(binarySharedReferences(16));
    ASSERT_TRUE(shared.has_value());
    QVariant v = shared->toMap().value(QStringLiteral("k"));
    int levels = 0;
    for (; v.typeId() == QMetaType::QVariantList; ++levels) {
        ASSERT_EQ(v.toList().size(), 2);
        v = v.toList().at(1);
    }
    EXPECT_EQ(levels, 16);
    EXPECT_EQ(v.toString(), QStringLiteral("x"));
}

// The scan counts the nesting, the expanded values and their bytes exactly as libplist will
// build them: each case passes with its own figures as the limits and fails with one less.
// Closing tags the reader does not see (in comments, CDATA, quoted attributes, instructions, an
// inline DTD) do not shorten the count; empty containers add nothing to it. A shared subtree
// counts as deep as it is wherever it is reached, however shallow the place it was met first.
TEST(PropertyListScan, CountsWhatTheReaderWillBuild)
{
    const QByteArray hidden = QByteArray("<array><!-- </array> --><string><![CDATA[</array>]]></string>"
                                         "<array a=\"</array>\"><?x \"?>\" </array>?>")
                                  .repeated(40);
    constexpr quint64 V = plist::kValueBytes;
    constexpr quint64 x = V + 2; // the string "x" with its terminator
    struct Case {
        const char *name;
        QByteArray bytes;
        int depth;
        quint64 values; // 0: not checked (XML is never shared)
        quint64 cost;   // bytes
    } cases[] = {
        {"XML arrays", nestedXmlArrays(10), 10, 0, 0},
        {"XML with hidden closing tags",
         "<plist><array>" + hidden + QByteArray("</array>").repeated(81) + "</plist>", 81, 0, 0},
        {"XML with an inline DTD and empty containers",
         "<!DOCTYPE plist [ <!-- </array> --> ]><plist><array><array/><dict/><array><dict></dict>"
         "</array></array></plist>",
         3, 0, 0},
        {"binary chain", binaryChain(10), 10, 11, 10 * V + x},
        {"binary chain met from the innermost", binaryChainMetFromItsEnd(10), 10, 56, 46 * V + 10 * x},
        {"binary shared references", binarySharedReferences(10), 11, 2 + 2047, V + x + 1023 * V + 1024 * x},
        {"binary shared references, the trailer padded", binaryPaddedSharedReferences(5, 1000), 6, 2 + 63,
         V + x + 31 * V + 32 * x},
        {"binary data behind 50 references", binarySharedLeaf(100, 50), 1, 51, V + 50 * (V + 100)},
        {"binary UTF-16 text (three bytes a unit at most)",
         binaryPlist({{{}, {1, 2}, true}, asciiString("k"), {QByteArray::fromHex("6200e90062"), {}, false}}), 1, 3,
         V + x + V + 3 * 2 + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const quint64 values = c.values ? c.values : quint64{1} << 20;
        const quint64 cost = c.cost ? c.cost : quint64{1} << 30;
        EXPECT_EQ(plist::scan(c.bytes, {c.depth, values, 0, cost, 0}), plist::ScanVerdict::Safe);
        EXPECT_EQ(plist::scan(c.bytes, {c.depth - 1, values, 0, cost, 0}), plist::ScanVerdict::TooDeep);
        if (c.values) {
            EXPECT_EQ(plist::scan(c.bytes, {c.depth, c.values - 1, 0, cost, 0}), plist::ScanVerdict::TooCostly);
            EXPECT_EQ(plist::scan(c.bytes, {c.depth, values, 0, c.cost - 1, 0}), plist::ScanVerdict::TooCostly);
        }
    }
}

// Past the floors the allowances grow with the bytes of the file, never with the object count
// its trailer claims: 100,000 padding entries buy a list of 1,001 values only what their bytes
// pay for, where a count-based allowance would have excused 400,000 values.
TEST(PropertyListScan, AllowancesGrowWithTheFileNotWithItsObjectCount)
{
    const std::vector<BinaryObject> flat{{{}, std::vector<quint64>(1000, 1), false}, asciiString("x")};
    const QByteArray bytes = binaryPlist(flat), padded = binaryPlist(flat, 100000);
    constexpr quint64 kValues = 1001, kAnyCost = quint64{1} << 30;
    ASSERT_GE(quint64(bytes.size()), kValues);
    ASSERT_LT(quint64(bytes.size()) / 2, kValues);
    EXPECT_EQ(plist::scan(bytes, {64, 100, 1, kAnyCost, 0}), plist::ScanVerdict::Safe);
    EXPECT_EQ(plist::scan(bytes, {64, 100, 2, kAnyCost, 0}), plist::ScanVerdict::TooCostly);
    ASSERT_LT(quint64(padded.size()) / 256, kValues);
    ASSERT_GE(quint64(padded.size()) / 128, kValues);
    EXPECT_EQ(plist::scan(padded, {64, 100, 256, kAnyCost, 0}), plist::ScanVerdict::TooCostly);
    EXPECT_EQ(plist::scan(padded, {64, 100, 128, kAnyCost, 0}), plist::ScanVerdict::Safe);

    // 1,000 references to a 100-byte string cost 109,008 bytes from a file of about 1.2 KB.
    const QByteArray text = binaryPlist({{{}, std::vector<quint64>(1000, 1), false}, asciiString(QByteArray(100, 'x'))});
    constexpr quint64 kCost = plist::kValueBytes + 1000 * (plist::kValueBytes + 101);
    ASSERT_LT(2 * quint64(text.size()), kCost);
    ASSERT_GE(100 * quint64(text.size()), kCost);
    EXPECT_EQ(plist::scan(text, {64, kValues, 0, 1000, 2}), plist::ScanVerdict::TooCostly);
    EXPECT_EQ(plist::scan(text, {64, kValues, 0, 1000, 100}), plist::ScanVerdict::Safe);
}

// What the scan says of a list it refuses: too deep, too costly, holding itself, or not one
// libplist would read (here a key that is not text, a key holding a NUL, a reference past the
// objects, data running into the offset table).
TEST(PropertyListScan, SaysWhyAListIsRefused)
{
    QByteArray dataPastTheTable = binaryPlist({{{}, {1}, false}, data("abc")});
    dataPastTheTable[10] = '\x4E'; // 14 bytes of data where 3 are
    const struct {
        const char *name;
        QByteArray bytes;
        plist::ScanVerdict verdict;
    } cases[] = {
        {"a rules file", binaryRules(10), plist::ScanVerdict::Safe},
        {"65 arrays deep", binaryChain(65), plist::ScanVerdict::TooDeep},
        {"65 arrays deep, met from the innermost", binaryChainMetFromItsEnd(65), plist::ScanVerdict::TooDeep},
        {"65 arrays deep, XML", nestedXmlArrays(65), plist::ScanVerdict::TooDeep},
        {"2^20 shared values", binarySharedReferences(20), plist::ScanVerdict::TooCostly},
        {"16 MiB of shared data", binarySharedLeaf(4096, 4096), plist::ScanVerdict::TooCostly},
        {"an array that holds itself", binaryCycle(), plist::ScanVerdict::HoldsItself},
        {"a number as a key", binaryPlist({{{}, {1, 1}, true}, {QByteArray::fromHex("1001"), {}, false}}),
         plist::ScanVerdict::Malformed},
        {"a key holding a NUL", binaryPlist({{{}, {1, 1}, true}, asciiString(QByteArray("a\0b", 3))}),
         plist::ScanVerdict::Malformed},
        {"a reference past the objects", binaryPlist({{{}, {2}, false}, asciiString("x")}), plist::ScanVerdict::Malformed},
        {"data running into the offset table", dataPastTheTable, plist::ScanVerdict::Malformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plist::scan(c.bytes), c.verdict);
    }
}

// libplist reads XML tags and texts as C strings: a NUL byte ends a tag's name for it (so
// `<array\0>` opens an array the bytes do not name, and `</string\0>` closes a string), which
// hid 200,000 levels from a scan that read the bytes as they are. Any NUL in XML is refused,
// wherever it is; a byte-order mark or UTF-16 reads as nothing, as it does for libplist.
TEST(PropertyListScan, XmlTheReaderWouldReadOtherwiseIsRefused)
{
    const QByteArray nul(1, '\0');
    const QByteArray head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    static const char kUtf16[] = "<\0p\0l\0i\0s\0t\0>\0<\0a\0r\0r\0a\0y\0/\0>\0";
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"200,000 arrays named with a NUL", head + ("<array" + nul + ">").repeated(200000) + "</plist>"},
        {"8 such arrays", head + ("<array" + nul + ">").repeated(8) + "</plist>"},
        {"a text closed by a tag with a NUL", head + "<array><string" + nul + ">x</string" + nul + "><array></array></array></plist>"},
        {"a NUL in a text", head + "<array><string>a" + nul + "b</string></array></plist>"},
        {"a NUL in a comment", head + "<!-- " + nul + " --><array/></plist>"},
        {"a NUL past the end", head + "<array/></plist>" + nul},
        {"UTF-16", QByteArray(kUtf16, sizeof kUtf16 - 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plist::scan(c.bytes), plist::ScanVerdict::Malformed);
        EXPECT_FALSE(plist::fromData(c.bytes).has_value());
    }
    EXPECT_FALSE(plist::fromData("\xEF\xBB\xBF" + head + "<array/></plist>").has_value());
    EXPECT_TRUE(plist::fromData(head + "<array/></plist>").has_value());
}

// XML values and their bytes are counted as libplist builds them, as for a binary list, and so
// is the work of placing each dictionary key: keys that all share a chain of libplist's
// unseeded table (16,384 of them took 2.8 s, 65,536 took 25 s) are refused, as many ordinary
// keys of the same length read.
TEST(PropertyListScan, XmlValuesAndKeysCostWhatTheFileAllows)
{
    constexpr quint64 kAny = quint64{1} << 40;
    const QByteArray trues = "<plist><array>" + QByteArray("<true/>").repeated(300) + "</array></plist>";
    EXPECT_EQ(plist::scan(trues, {64, 301, 0, kAny, 0}), plist::ScanVerdict::Safe);
    EXPECT_EQ(plist::scan(trues, {64, 300, 0, kAny, 0}), plist::ScanVerdict::TooCostly);
    // A dictionary, its three keys and their values; a key waiting for its value through a
    // comment; a second key in a row is the first one's value.
    const QByteArray dict = "<plist><dict><key>a</key><true/><key>b</key><!-- x --><integer>1</integer>"
                            "<key>c</key><key>d</key></dict></plist>";
    EXPECT_EQ(plist::scan(dict, {64, 7, 0, kAny, 0}), plist::ScanVerdict::Safe);
    EXPECT_EQ(plist::scan(dict, {64, 6, 0, kAny, 0}), plist::ScanVerdict::TooCostly);
    ASSERT_TRUE(plist::fromData(dict).has_value());
    EXPECT_EQ(plist::fromData(dict)->toMap(),
              (QVariantMap{{"a", true}, {"b", qint64(1)}, {"c", QStringLiteral("d")}}));

    // 4,096 keys: ordinary ones take about 10^5 steps, colliding ones about 10^7.
    const QByteArray ordinary = xmlRulesWithKeys(12, false), colliding = xmlRulesWithKeys(12, true);
    EXPECT_EQ(plist::scan(ordinary, {64, kAny, 0, kAny, 0, 1000000, 0}), plist::ScanVerdict::Safe);
    EXPECT_EQ(plist::scan(colliding, {64, kAny, 0, kAny, 0, 1000000, 0}), plist::ScanVerdict::TooCostly);
    EXPECT_EQ(plist::scan(colliding, {64, kAny, 0, kAny, 0, 100000000, 0}), plist::ScanVerdict::Safe);
    // Entities are decoded as libplist decodes them before a key is hashed.
    const QByteArray disguised = QByteArray(colliding).replace("<key>Ez", "<key>&#69;z");
    EXPECT_EQ(plist::scan(disguised, {64, kAny, 0, kAny, 0, 1000000, 0}), plist::ScanVerdict::TooCostly);

    // With the reader's own limits.
    const QByteArray many = xmlRulesWithKeys(14, false), manyColliding = xmlRulesWithKeys(14, true);
    const auto read = plist::fromData(many);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->toMap().size(), 16384);
    EXPECT_EQ(plist::scan(manyColliding), plist::ScanVerdict::TooCostly);
    EXPECT_FALSE(plist::fromData(manyColliding).has_value());
}

// A file written back keeps every value it was read with, of every kind: a text holding a NUL,
// dates past 2038 and before 1901 (libplist's date calls take 32-bit seconds), fractions of a
// second before 2001 (where their sign was lost), a UID (libplist reads XML's form of one as a
// dictionary), data, reals. Such values only come from a binary file, which is written back
// binary; a file of plain values stays XML.
TEST(PropertyList, AWrittenBackFileKeepsEveryValueItDoesNotOwn)
{
    const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
    };
    const auto date = [](double seconds) { return QByteArray(1, '\x33') + bigEndian(std::bit_cast<quint64>(seconds), 8); };
    // The binary settings file another writer left: a key and a value object for each entry.
    const struct {
        const char *key;
        QByteArray object;
        QVariant value;
    } entries[] = {
        // libplist 2.2 reads an ASCII string only up to its NUL; our binary reader reads it whole.
        {"ASCII with a NUL", asciiString(QByteArray("before\0after", 12)).leaf, QString::fromLatin1("before\0after", 12)},
        {"UTF-16 with a NUL", QByteArray::fromHex("6300e900000062"), QString::fromUtf16(u"\u00e9\u0000b", 3)},
        {"UTF-16 of ASCII with NULs", QByteArray::fromHex("640061000000000062"), QString::fromUtf16(u"a\u0000\u0000b", 4)},
        {"2080", date(3471292800.0 - 978307200.0), utc(2080, 1, 1, 0, 0, 0, 0)},
        {"1990, half a second", date(644241600.5 - 978307200.0), utc(1990, 6, 1, 12, 0, 0, 500)},
        {"1800", date(-5364662400.0 - 978307200.0), utc(1800, 1, 1, 0, 0, 0, 0)},
        {"2001, a quarter of a second", date(0.25), utc(2001, 1, 1, 0, 0, 0, 250)},
        {"UID", QByteArray::fromHex("8300000007"), QVariant(qulonglong(7))},
        {"data", data(QByteArray("\0\1\xff", 3)).leaf, QByteArray("\0\1\xff", 3)},
        {"real", QByteArray(1, '\x23') + bigEndian(std::bit_cast<quint64>(0.1), 8), 0.1},
        {"negative", QByteArray(1, '\x13') + bigEndian(quint64(-5), 8), qint64(-5)},
        {"username", asciiString("old").leaf, QStringLiteral("old")},
    };
    std::vector<BinaryObject> objects{{{}, {}, true}};
    QVariantMap expected;
    for (const auto &e : entries)
        objects.push_back(asciiString(e.key));
    for (const auto &e : entries) {
        objects.push_back({e.object, {}, false});
        expected.insert(QString::fromUtf8(e.key), e.value);
    }
    for (quint64 i = 1; i < objects.size(); ++i)
        objects[0].refs.push_back(i);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.plist");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(binaryPlist(objects));
    }
    const auto before = plist::readDictionary(path);
    ASSERT_TRUE(before.has_value());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(before->value(it.key()), it.value()) << it.key().toStdString();

    settings::SettingsWriter writer(path);
    ASSERT_EQ(writer.apply({{QStringLiteral("username"), QVariant(QStringLiteral("new"))}}).status,
              settings::WriteOutcome::Status::Written);
    expected.insert(QStringLiteral("username"), QStringLiteral("new"));
    const auto after = plist::readDictionary(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        EXPECT_EQ(after->value(it.key()), it.value()) << it.key().toStdString();
        EXPECT_EQ(after->value(it.key()).typeId(), it.value().typeId()) << it.key().toStdString();
    }

    // Each kind alone: only what XML cannot hold makes the file binary.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QVariantMap one{{it.key(), it.value()}};
        const QByteArray bytes = plist::toFileBytes(one);
        EXPECT_EQ(plist::fromData(bytes), std::optional<QVariant>(one)) << it.key().toStdString();
        const bool xmlHolds = it.key() == "2080" || it.key() == "1800" || it.key() == "data" || it.key() == "real" ||
                              it.key() == "negative" || it.key() == "username";
        EXPECT_EQ(bytes.startsWith("<?xml"), xmlHolds) << it.key().toStdString();
    }
}

// Our binary reader takes exactly the objects libplist 2.2 takes, and reads each one whole:
// an ASCII string to its length, NULs and all; a date to its fraction before 2001 and past 2038.
TEST(PropertyList, BinaryReaderTakesWhatLibplistTakesAndKeepsItWhole)
{
    const auto utc = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()); };
    const auto dateOf = [](double seconds) { return QByteArray(1, '\x33') + bigEndian(std::bit_cast<quint64>(seconds), 8); };
    const struct {
        const char *what;
        QByteArray object;
        std::optional<QVariant> value; // nothing: libplist refuses it too
    } cases[] = {
        {"true", QByteArray("\x09", 1), QVariant(true)},
        {"false", QByteArray("\x08", 1), QVariant(false)},
        {"null", QByteArray("\x00", 1), std::nullopt},
        {"fill", QByteArray("\x0f", 1), std::nullopt},
        {"integer of 1 byte", QByteArray::fromHex("10ff"), QVariant(qint64(255))},
        {"integer of 2 bytes", QByteArray::fromHex("110102"), QVariant(qint64(258))},
        {"integer of 8 bytes", QByteArray::fromHex("13fffffffffffffffb"), QVariant(qint64(-5))},
        {"integer of 16 bytes (its last 8)", QByteArray::fromHex("14ffffffffffffffff0000000000000007"), QVariant(qint64(7))},
        {"integer of 32 bytes", QByteArray::fromHex("15") + QByteArray(32, 1), std::nullopt},
        {"real of 4 bytes", QByteArray::fromHex("223fc00000"), QVariant(1.5)},
        {"real of 8 bytes", QByteArray(1, '\x23') + bigEndian(std::bit_cast<quint64>(-0.0), 8), QVariant(-0.0)},
        {"real of 2 bytes", QByteArray::fromHex("213c00"), std::nullopt},
        {"date, a quarter second before 2001", dateOf(-0.25), QVariant(utc(978307200000 - 250))},
        {"date in 2080", dateOf(3471292800.0 - 978307200.0), QVariant(utc(3471292800000))},
        {"date of 4 bytes", QByteArray::fromHex("3200000000"), std::nullopt},
        {"data", QByteArray::fromHex("4300ff00"), QVariant(QByteArray("\0\xff\0", 3))},
        {"ASCII with NULs", QByteArray("\x55" "a\0b\0\0", 6), QVariant(QString::fromLatin1("a\0b\0\0", 5))},
        {"ASCII of 15 bytes and more", QByteArray::fromHex("5f100f") + QByteArray(15, 'x'), QVariant(QString(15, QLatin1Char('x')))},
        {"empty ASCII", QByteArray("\x50", 1), QVariant(QString(QLatin1String("")))},
        {"UTF-16", QByteArray::fromHex("6300e9d83dde00"), QVariant(QString::fromUtf16(u"\u00e9\U0001F600"))},
        {"UTF-16, lone surrogates", QByteArray::fromHex("64d83d0041dc00d800"), QVariant(QString::fromUtf16(u"\ufffdA\ufffd\ufffd"))},
        {"empty UTF-16", QByteArray("\x60", 1), std::nullopt},
        {"UID", QByteArray::fromHex("81ffff"), QVariant(qulonglong(0xFFFF))},
        {"UID of 3 bytes", QByteArray::fromHex("82010203"), QVariant(qulonglong(0x010203))},
        {"UID past 32 bits", QByteArray::fromHex("840100000000"), std::nullopt},
        {"marker 0x70", QByteArray("\x70", 1), std::nullopt},
        {"string running past the objects", QByteArray::fromHex("5f10ff41"), std::nullopt},
    };
    for (const auto &c : cases) {
        // The value alone, and as the one value of a dictionary (its key an object of its own).
        const QByteArray alone = binaryPlist({{c.object, {}, false}});
        const QByteArray inDictionary = binaryPlist({{{}, {1, 2}, true}, asciiString("k"), {c.object, {}, false}});
        for (const bool inside : {false, true}) {
            const QByteArray &bytes = inside ? inDictionary : alone;
            std::optional<QVariant> expected = c.value;
            if (expected && inside)
                expected = QVariant(QVariantMap{{QStringLiteral("k"), *expected}});
            const auto read = plist::fromBinary(bytes);
            EXPECT_EQ(read.has_value(), expected.has_value()) << c.what << (inside ? " in a dictionary" : "");
            if (read && expected) {
                EXPECT_EQ(*read, *expected) << c.what;
                EXPECT_EQ(read->typeId(), expected->typeId()) << c.what;
                if (read->typeId() == QMetaType::Double) {
                    EXPECT_EQ(std::signbit(read->toDouble()), std::signbit(expected->toDouble())) << c.what;
                }
            }
            EXPECT_EQ(plist::fromData(bytes).has_value(), expected.has_value()) << c.what;
            plist_t root = nullptr;
            plist_from_bin(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
            EXPECT_EQ(root != nullptr, expected.has_value()) << c.what << ": libplist disagrees";
            plist_free(root);
        }
    }
}

// Without the pre-scan in front, the reader bounds itself: a list holding itself, nesting past
// 64 (also when a shared array is first met shallow, then deeper) and a key that is not a
// string read as nothing; a thousand references to one array are read once.
TEST(PropertyList, BinaryReaderIsBoundedOnItsOwn)
{
    EXPECT_FALSE(plist::fromBinary(binaryPlist({{{}, {0}, false}})).has_value());
    EXPECT_TRUE(plist::fromBinary(binaryChain(64)).has_value());
    EXPECT_FALSE(plist::fromBinary(binaryChain(65)).has_value());
    // Root [c1, a] or [a, c1]: c1..cN a chain ending in a, which holds a string. Past 62 links
    // the string is too deep, whether `a` is first read at the chain's end or first at depth 1
    // (remembered, then reached again at the end).
    for (const int links : {62, 63}) {
        for (const bool shallowFirst : {false, true}) {
            const auto a = static_cast<quint64>(links + 1);
            std::vector<BinaryObject> objects{{{}, shallowFirst ? std::vector<quint64>{a, 1} : std::vector<quint64>{1, a}, false}};
            for (int i = 1; i <= links; ++i)
                objects.push_back({{}, {static_cast<quint64>(i + 1)}, false});
            objects.push_back({{}, {a + 1}, false});
            objects.push_back(asciiString("x"));
            EXPECT_EQ(plist::fromBinary(binaryPlist(objects)).has_value(), links == 62) << links << shallowFirst;
        }
    }
    EXPECT_FALSE(plist::fromBinary(binaryPlist({{{}, {1, 2}, true}, {{}, {}, false}, asciiString("v")})).has_value());
    const auto shared = plist::fromBinary(
        binaryPlist({{{}, std::vector<quint64>(1000, 1), false}, {{}, {2, 2}, false}, asciiString("x")}));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->toList().size(), 1000);
    EXPECT_EQ(shared->toList().back(), QVariant(QVariantList{QStringLiteral("x"), QStringLiteral("x")}));
}

// Only regular files are read: a FIFO (nobody writing), a link to an endless device or a
// folder read as nothing at once, as does a file past the 32 MiB cap.
TEST(PropertyList, OnlyRegularFilesWithinTheCapAreRead)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo.plist"), zero = dir.filePath("zero.plist"),
                  folder = dir.filePath("folder.plist"), big = dir.filePath("big.plist");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(zero).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(32 * 1024 * 1024 + 1)); // sparse: costs no disk
    }
    for (const QString &path : {fifo, zero, folder, big}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(plist::readFile(path).has_value());
        QString why;
        EXPECT_FALSE(files::readRegularFile(path, 32 * 1024 * 1024, &why).has_value());
        EXPECT_TRUE(why.contains(QFileInfo(path).fileName())) << why.toStdString();
    }
    // A link to a regular file is still followed for reading.
    ASSERT_TRUE(plist::writeFile(dir.filePath("real.plist"), QVariantMap{{"a", true}}));
    ASSERT_EQ(::symlink("real.plist", QFile::encodeName(dir.filePath("link.plist")).constData()), 0);
    EXPECT_EQ(plist::readDictionary(dir.filePath("link.plist")), (QVariantMap{{"a", true}}));
}

// A file that reads as nothing says why, each case in words of its own: what is at the path, how
// it cannot be read, and how the bytes fail (refused unparsed included). A dictionary asked
// for and a list found is a wrong kind.
TEST(PropertyList, EveryFileThatReadsAsNothingSaysWhy)
{
    QTemporaryDir dir;
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const QString fifo = dir.filePath("fifo.plist"), zero = dir.filePath("zero.plist"), folder = dir.filePath("folder.plist"),
                  big = dir.filePath("big.plist"), dangling = dir.filePath("dangling.plist");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(zero).constData()), 0);
    ASSERT_EQ(::symlink("nowhere.plist", QFile::encodeName(dangling).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(32 * 1024 * 1024 + 1));
    }
    const QString locked = write("locked.plist", plist::toXml(QVariantMap{{"a", true}}));
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    const bool privileged = ::geteuid() == 0; // reads whatever the mode says

    const struct {
        const char *name;
        QString path;
        plist::ReadProblem problem;
        const char *says;
    } cases[] = {
        {"missing", dir.filePath("missing.plist"), plist::ReadProblem::Missing, "it is missing"},
        {"a dangling link", dangling, plist::ReadProblem::Missing, "it is missing"},
        {"a folder", folder, plist::ReadProblem::Folder, "it is a folder"},
        {"a FIFO", fifo, plist::ReadProblem::NotRegularFile, "it is not a regular file"},
        {"a link to a device", zero, plist::ReadProblem::NotRegularFile, "it is not a regular file"},
        {"past 32 MiB", big, plist::ReadProblem::TooLarge, "it is larger than the reader's 32 MiB"},
        {"not readable by us", locked, privileged ? plist::ReadProblem::None : plist::ReadProblem::CannotOpen,
         privileged ? "" : "it cannot be opened (Permission denied)"},
        {"empty", write("empty.plist", ""), plist::ReadProblem::Empty, "it is empty"},
        {"cut short", write("short.plist", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
         plist::ReadProblem::NotPropertyList, "it is not a property list (damaged or cut short)"},
        {"nested too deep", write("deep.plist", nestedXmlArrays(65)), plist::ReadProblem::TooDeep,
         "it nests lists and dictionaries more than 64 deep"},
        {"sharing one big value", write("costly.plist", binarySharedLeaf(4096, 4096)), plist::ReadProblem::TooCostly,
         "its shared entries would cost more than the reader allows once copied"},
        {"holding itself", write("cycle.plist", binaryCycle()), plist::ReadProblem::HoldsItself, "it holds itself"},
        {"a list", write("list.plist", plist::toXml(QVariantList{1})), plist::ReadProblem::WrongKind,
         "it holds a list, not a dictionary"},
        {"a dictionary", write("dictionary.plist", plist::toXml(QVariantMap{{"a", 1}})), plist::ReadProblem::None, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const plist::FileRead read = plist::readFileWithReason(c.path, QMetaType::QVariantMap);
        EXPECT_EQ(read.problem, c.problem);
        EXPECT_EQ(read.value.has_value(), c.problem == plist::ReadProblem::None);
        EXPECT_EQ(plist::describe(read), QLatin1String(c.says));
    }
}

// Every write makes a new file readable by its owner only, whatever the umask or the old
// file's mode; a link planted at the path is replaced by the file and its target left alone.
TEST(PropertyList, WriteMakesAPrivateFileAndNeverWritesThroughALink)
{
    QTemporaryDir dir, elsewhere;
    const QString victim = elsewhere.filePath("victim.txt");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    const QString linked = dir.filePath("linked.plist"), open = dir.filePath("open.plist");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(linked).constData()), 0);
    {
        QFile f(open);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    }
    const mode_t umaskBefore = ::umask(0);
    for (const QString &path : {linked, open, dir.filePath("new.plist")}) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(plist::writeFile(path, QVariantMap{{"password", QStringLiteral("s3cret")}}));
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(plist::readDictionary(path)->value("password").toString(), QStringLiteral("s3cret"));
    }
    ::umask(umaskBefore);
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("keep me"));
}

// A write that cannot be made says why and leaves nothing behind.
TEST(PropertyList, FailedWriteSaysWhyAndLeavesNoTemporaryFile)
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath("file");
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QString why;
    EXPECT_FALSE(plist::writeFile(blocker + QStringLiteral("/settings.plist"), QVariantMap{{"a", 1}}, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("folder"))) << why.toStdString();
    // A folder in the way of the file itself: the rename fails after a complete write.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("taken.plist/inside")));
    EXPECT_FALSE(plist::writeFile(dir.filePath("taken.plist"), QVariantMap{{"a", 1}}, &why));
    EXPECT_TRUE(why.startsWith(QStringLiteral("cannot replace"))) << why.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"file"});
}

// Writers that hold the lock exclude each other, in one process as in two.
TEST(FileLock, ASecondWriterWaitsForTheFirst)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.plist");
    files::FileLock first(path), second(path);
    ASSERT_TRUE(first.lock(1000));
    QString why;
    EXPECT_FALSE(second.lock(50, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("locked"))) << why.toStdString();
    first.unlock();
    EXPECT_TRUE(second.lock(1000));
    EXPECT_TRUE(QFileInfo(path + QStringLiteral(".lock")).isFile());
}

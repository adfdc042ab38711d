/*
 * Checks reading, writing and value conversion of property lists. Fixture files in XML and binary
 * form go through readDictionary and must give the same values, while damaged files and files with
 * the wrong root must give an empty optional. What writeFile produces is read back and compared
 * with its input. The last tests build binary files byte by byte in memory and pass them to
 * fromData, to see how NUL characters in values and in keys are handled.
 */
#include "foundation/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace rv;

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

#include "HostilePlists.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "foundation/PropertyListScan.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace rv;
using namespace testing_support;

class PropertyListFixtures : public ::testing::TestWithParam<const char *> {};

// Files written by an independent writer, in both encodings, read back value by value.
TEST_P(PropertyListFixtures, ReadsEveryValueKind)
{
    const auto dict = plist::readDictionary(QStringLiteral(RINGVANE_FIXTURES_DIR "/") + QLatin1String(GetParam()));
    ASSERT_TRUE(dict.has_value());
    EXPECT_EQ(dict->value("text").toString(), QString::fromUtf8("Ringvane \u00e9\u00e8 \u2603"));
    EXPECT_TRUE(dict->contains("empty"));
    EXPECT_TRUE(dict->value("empty").toString().isEmpty());
    EXPECT_EQ(dict->value("yes").typeId(), QMetaType::Bool);
    EXPECT_TRUE(dict->value("yes").toBool());
    EXPECT_FALSE(dict->value("no").toBool());
    EXPECT_EQ(dict->value("int").toLongLong(), 1212);
    EXPECT_EQ(dict->value("negative").toLongLong(), -1);
    EXPECT_EQ(dict->value("big").toLongLong(), 1LL << 40);
    EXPECT_DOUBLE_EQ(dict->value("real").toDouble(), 2.75);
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
    EXPECT_FALSE(plist::readDictionary(arrayFile).has_value());
    ASSERT_TRUE(plist::readArray(arrayFile).has_value());
    EXPECT_EQ(plist::readArray(arrayFile)->size(), 2);

    EXPECT_FALSE(plist::readDictionary(dir.filePath("missing.plist")).has_value());
    for (const QByteArray &junk : {QByteArray(), QByteArray("not a plist"), QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                                   QByteArray("bplist00\xff\xff\xff", 11)}) {
        QFile f(dir.filePath("junk.plist"));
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
    ASSERT_TRUE(plist::writeFile(path, rules));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray xml = f.readAll();
    EXPECT_TRUE(xml.startsWith("<?xml"));
    EXPECT_TRUE(xml.contains("<integer>-1</integer>"));
    EXPECT_EQ(plist::readDictionary(path), rules);
    // Nothing but the file itself is left behind.
    EXPECT_EQ(QDir(dir.filePath("deep/folder")).entryList(QDir::Files), QStringList{"rules.plist"});
}

TEST(PropertyList, ValueConversions)
{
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
    EXPECT_EQ(value->toMap().value(QStringLiteral("k")).toString(), QString::fromUtf16(u"\u00e9\u0000b", 3));
}

// A dictionary key holding a NUL (ASCII or UTF-16) cannot be read as written: the file reads as
// absent instead of stopping the process. A clean key in the same layout still reads.
TEST(PropertyList, BinaryKeyWithANulCharacterReadsAsAbsent)
{
    // bplist00, { key: true } with the key object at offset 11, offset table at 11 + key size + 1.
    const auto file = [](const QByteArray &keyObject) {
        QByteArray b = QByteArray("bplist00") + QByteArray::fromHex("d10102") + keyObject + QByteArray::fromHex("09");
        const int table = b.size();
        b += char(8);
        b += char(11);
        b += char(11 + keyObject.size());
        b += QByteArray(6, 0) + QByteArray::fromHex("0101") + QByteArray::fromHex("0000000000000003")
             + QByteArray(8, 0) + QByteArray::fromHex("00000000000000") + char(table);
        return b;
    };
    const auto clean = rv::plist::fromData(file(QByteArray::fromHex("53616263")));
    ASSERT_TRUE(clean.has_value());
    EXPECT_TRUE(clean->toMap().value(QStringLiteral("abc")).toBool());
    for (const char *hex : {"53610062", "5f101061000000000000000000000000000000", "6200610000"}) {
        EXPECT_FALSE(rv::plist::fromData(file(QByteArray::fromHex(hex))).has_value()) << hex;
    }
}

// Shapes that exhaust a recursive reader's stack or memory are refused before libplist sees
// them; the same shapes just within the limits still read.
TEST(PropertyList, NestingAndSharedReferencesPastTheLimitsAreRefusedBeforeParsing)
{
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
        {"binary, 2^26 strings from shared references", binarySharedReferences(26), false},
        {"binary, 2^20 strings from shared references", binarySharedReferences(20), false},
        {"binary, 262,145 values from shared references", binarySharedReferences(17), false},
        {"binary, 131,073 values from shared references", binarySharedReferences(16), true},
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

// The scan counts the nesting and the expanded values exactly as libplist will build them:
// each case passes with its own figures as the limits and fails with one less. Closing tags the
// reader does not see (in comments, CDATA, quoted attributes, instructions, an inline DTD) do
// not shorten the count; empty containers add nothing to it.
TEST(PropertyListScan, CountsWhatTheReaderWillBuild)
{
    const QByteArray hidden = QByteArray("<array><!-- </array> --><string><![CDATA[</array>]]></string>"
                                         "<array a=\"</array>\"><?x \"?>\" </array>?>")
                                  .repeated(40);
    struct Case {
        const char *name;
        QByteArray bytes;
        int depth;
        quint64 values; // 0: not checked (XML is never shared)
    } cases[] = {
        {"XML arrays", nestedXmlArrays(10), 10, 0},
        {"XML with hidden closing tags",
         "<plist><array>" + hidden + QByteArray("</array>").repeated(81) + "</plist>", 81, 0},
        {"XML with an inline DTD and empty containers",
         "<!DOCTYPE plist [ <!-- </array> --> ]><plist><array><array/><dict/><array><dict></dict>"
         "</array></array></plist>",
         3, 0},
        {"binary chain", binaryChain(10), 10, 11},
        {"binary shared references", binarySharedReferences(10), 11, 2 + 2047},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const quint64 values = c.values ? c.values : quint64{1} << 20;
        EXPECT_TRUE(plist::isSafeToParse(c.bytes, {c.depth, values, 0}));
        EXPECT_FALSE(plist::isSafeToParse(c.bytes, {c.depth - 1, values, 0}));
        if (c.values) {
            EXPECT_FALSE(plist::isSafeToParse(c.bytes, {c.depth, c.values - 1, 0}));
        }
    }

    // Past the floor, a binary list may hold a few times as many values as it has objects: a
    // dictionary of 1,000 keys sharing two values (1,003 objects, 2,001 values) passes, one
    // array of 1,000 references to one string (2 objects) does not.
    std::vector<BinaryObject> dictionary(1, BinaryObject{});
    dictionary[0].dictionary = true;
    std::vector<quint64> keys, values;
    for (int i = 0; i < 1000; ++i) {
        dictionary.push_back(asciiString(QByteArray::number(1000 + i)));
        keys.push_back(static_cast<quint64>(i + 1));
        values.push_back(static_cast<quint64>(1001 + i % 2));
    }
    dictionary.push_back(asciiString("a"));
    dictionary.push_back(asciiString("b"));
    dictionary[0].refs = keys;
    dictionary[0].refs.insert(dictionary[0].refs.end(), values.begin(), values.end());
    const QByteArray shared = binaryPlist(dictionary);
    EXPECT_TRUE(plist::isSafeToParse(shared, {64, 100, 4}));
    EXPECT_FALSE(plist::isSafeToParse(shared, {64, 100, 0}));
    const QByteArray flat = binaryPlist({{{}, std::vector<quint64>(1000, 1), false}, asciiString("x")});
    EXPECT_FALSE(plist::isSafeToParse(flat, {64, 100, 4}));
    EXPECT_TRUE(plist::isSafeToParse(flat, {64, 1001, 4}));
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

/*
 * Checks RuleTable against real files in a temporary directory, comparing three things: the rules
 * in memory, the dictionary read back from disk and the number of notifications posted. A typical
 * test puts a plist at path(), loads a table, edits it and then looks at all three, because edits
 * such as add and openRow change memory alone while deleteRow and takeBack also save and announce.
 * openRow has to come before takeBack, which otherwise refuses. The later tests start from files
 * that cannot be read and follow how the old file is kept under another name before the first
 * save, by the table itself or through keepAside and undoKeepAside directly.
 */
#include "Fakes.h"
#include "HostilePlists.h"
#include "RuleTable.h"
#include "RulesFile.h"
#include "foundation/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using lanternbook::RuleTable;
using testing_support::InMemoryNotificationCenter;

namespace {

// Has to equal the name RuleTable posts: with a mismatch posts() stays 0, so the tests expecting 0
// would still pass and only those expecting 1 or 2 would fail.
constexpr auto kNotification = "com.fernhollow.RingvaneProRulesChangedNotification";

// GoogleTest builds a new fixture object for each test, so the directory starts empty and the post
// count at 0.
class LanternbookRuleTable : public ::testing::Test {
protected:
    // The folders below the temporary directory do not exist at first. Tests that create the file
    // with QFile call mkpath themselves; writeRules leaves that to writeFile.
    QString path() const { return dir.filePath("var/mobile/Library/Preferences/rules.plist"); }
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on and fails
    // later at its own checks.
    void writeRules(const QVariantMap &rules) { ASSERT_TRUE(rv::plist::writeFile(path(), rules)); }
    // Reads the file anew on each call. An absent result differs from an empty dictionary, so
    // comparing with QVariantMap() also proves that a readable file is there.
    std::optional<QVariantMap> onDisk() const { return rv::plist::readDictionary(path()); }
    // The table gets a pointer to center, which is a fixture member and so outlives the tables
    // local to a test.
    RuleTable loaded()
    {
        RuleTable t(path(), &center);
        t.load();
        return t;
    }
    // Counts from the start of the test, not since the last call, so expected values add up over
    // successive saves.
    int posts() const { return center.count(QLatin1String(kNotification)); }

    QTemporaryDir dir;
    InMemoryNotificationCenter center;
};

TEST_F(LanternbookRuleTable, MissingOrBrokenFileIsAnEmptyListAndNothingIsWritten)
{
    RuleTable missing = loaded();
    EXPECT_EQ(missing.count(), 0);
    EXPECT_FALSE(QFile::exists(path()));

    QDir().mkpath(QFileInfo(path()).absolutePath());
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Well-formed XML whose root is an array: the table wants a dictionary, so this counts as zero
    // rules.
    f.write("<plist><array><string>1212</string></array></plist>");
    f.close();
    EXPECT_EQ(loaded().count(), 0);
    EXPECT_EQ(posts(), 0);
}

TEST_F(LanternbookRuleTable, RowsAreInOrdinalTextOrderWithModeNames)
{
    // Covers modes 0 to 4, two integers without a name (-1 and 7) and, under "12", the mode as
    // text: the string "2" still reads as 2 and shows "GV Call Back".
    writeRules({{"2", qint64(3)}, {"13", qint64(0)}, {"1999", qint64(2)}, {"1212", qint64(1)}, {"+", qint64(4)},
                {"011", qint64(-1)}, {"1800", qint64(7)}, {"12", QStringLiteral("2")}});
    RuleTable t = loaded();
    // Keys compare as text, not as numbers: "1212" comes before "13" because 2 sorts before 3 at
    // the second character, and "+" sorts before the digits.
    EXPECT_EQ(t.sortedKeys(), (QStringList{"+", "011", "12", "1212", "13", "1800", "1999", "2"}));
    const QStringList details{"Ask Before Dialing", "(Unknown)", "GV Call Back", "GV Direct Dial", "Carrier",
                              "(Unknown)", "GV Call Back", "GV Offline Dial"};
    for (int row = 0; row < t.count(); ++row)
        EXPECT_EQ(t.detailTextAt(row), details.at(row)) << row;
    // Rows run from 0 to count() - 1. Outside that range the key is null and the mode -1, which is
    // also a value a stored rule can hold, so the mode alone does not tell a missing row.
    EXPECT_TRUE(t.keyAt(t.count()).isNull());
    EXPECT_EQ(t.modeAt(-1), -1);
}

TEST_F(LanternbookRuleTable, ModeNames)
{
    const std::pair<qint32, const char *> names[] = {{0, "Carrier"},         {1, "GV Direct Dial"},
                                                     {2, "GV Call Back"},    {3, "GV Offline Dial"},
                                                     {4, "Ask Before Dialing"}, {-1, "(Unknown)"},
                                                     {5, "(Unknown)"},       {-2, "(Unknown)"}};
    for (const auto &[mode, name] : names)
        EXPECT_EQ(RuleTable::modeName(mode), QLatin1String(name)) << mode;
}

TEST_F(LanternbookRuleTable, AddSetsPlaceholderToCarrierWithoutSaving)
{
    // "+" is the placeholder key and is already present with mode 3, so add() resets that entry to
    // 0 instead of making a third row; the file keeps 3 until a save.
    writeRules({{"1212", qint64(1)}, {"+", qint64(3)}});
    RuleTable t = loaded();
    t.add();
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.rules().value("+").toInt(), 0);
    EXPECT_EQ(onDisk()->value("+").toInt(), 3);
    EXPECT_EQ(posts(), 0);
}

TEST_F(LanternbookRuleTable, DeleteSavesTheWholeTableIncludingAnUnsavedPlaceholderAndAnnounces)
{
    writeRules({{"1212", qint64(1)}, {"1800", qint64(0)}});
    RuleTable t = loaded();
    t.add();
    ASSERT_TRUE(t.deleteRow(2)); // "+", "1212", "1800"
    // The save writes the whole map, so the "+" that add() had left in memory reaches the disk
    // along with the deletion.
    EXPECT_EQ(onDisk(), (QVariantMap{{"+", qint64(0)}, {"1212", qint64(1)}}));
    EXPECT_EQ(posts(), 1);
    // Two rows are left, so row 5 does not exist: the call returns false and neither saves nor
    // posts.
    EXPECT_FALSE(t.deleteRow(5));
    EXPECT_EQ(posts(), 1);
}

TEST_F(LanternbookRuleTable, DeletingTheLastRuleLeavesAnEmptyDictionaryFile)
{
    writeRules({{"1212", qint64(1)}});
    RuleTable t = loaded();
    ASSERT_TRUE(t.deleteRow(0));
    // Checked for a value first: a removed file would give no value, while an emptied table has to
    // leave a readable dictionary with no entries.
    const auto saved = onDisk();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->isEmpty());
    EXPECT_EQ(posts(), 1);
}

TEST_F(LanternbookRuleTable, OpenTakesTheRuleOutUntilItIsTakenBack)
{
    writeRules({{"1212", qint64(1)}, {"1800", qint64(0)}});
    RuleTable t = loaded();
    // Row 1 in sorted order is "1800". Opening it removes it from the rows in memory, so row
    // numbers obtained earlier no longer hold.
    const auto opened = t.openRow(1);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->prefix, QStringLiteral("1800"));
    EXPECT_EQ(opened->mode, 0);
    EXPECT_TRUE(t.isEditing());
    EXPECT_EQ(t.sortedKeys(), QStringList{"1212"});
    EXPECT_TRUE(onDisk()->contains("1800")); // not saved yet
    EXPECT_EQ(posts(), 0);
    EXPECT_FALSE(t.openRow(3).has_value());
}

struct TakeBackCase {
    const char *name;
    QVariantMap before;
    // Index into the sorted keys of before, not into the order written in the case.
    int openRow;
    const char *typedPrefix; // nullptr: keep the opened prefix
    qint32 mode;
    // Expected both in memory and on disk after the rule is taken back.
    QVariantMap after;
};

// Uses WithParamInterface because the fixture already derives from Test; TestWithParam would bring
// in a second Test base.
class LanternbookTakeBack : public LanternbookRuleTable, public ::testing::WithParamInterface<TakeBackCase> {};

TEST_P(LanternbookTakeBack, StoresUnderTheCanonicalKeySavesAndAnnounces)
{
    const TakeBackCase &c = GetParam();
    writeRules(c.before);
    RuleTable t = loaded();
    const auto opened = t.openRow(c.openRow);
    ASSERT_TRUE(opened.has_value());
    const QString typed = c.typedPrefix ? QString::fromUtf8(c.typedPrefix) : opened->prefix;
    ASSERT_TRUE(t.takeBack(typed, c.mode).has_value());
    EXPECT_FALSE(t.isEditing());
    EXPECT_EQ(t.rules(), c.after);
    EXPECT_EQ(onDisk(), c.after);
    EXPECT_EQ(posts(), 1);
}

// Typed prefixes are stored in canonical form. "(212) 555" gets a leading 1 and becomes "1212555",
// a "+" before 44 turns into 011, and a bare "+" or an empty text becomes "1". In
// ReplacesRuleWithSameKey, "1800" is opened and retyped as "+1 212", which gives "1212": the
// existing rule there is overwritten with mode 4 and "1800" is gone, leaving one rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanternbookTakeBack,
    ::testing::Values(
        TakeBackCase{"UnchangedCanonical", {{"1212", qint64(1)}}, 0, nullptr, 1, {{"1212", qint64(1)}}},
        TakeBackCase{"PlaceholderBecomesOne", {{"+", qint64(0)}, {"1800", qint64(2)}}, 0, nullptr, 0,
                     {{"1", qint64(0)}, {"1800", qint64(2)}}},
        TakeBackCase{"TypedNationalNumber", {{"+", qint64(0)}}, 0, "(212) 555", 1, {{"1212555", qint64(1)}}},
        TakeBackCase{"ContactNumber", {{"+", qint64(0)}}, 0, "+442079460000", 3, {{"011442079460000", qint64(3)}}},
        TakeBackCase{"ReplacesRuleWithSameKey", {{"1212", qint64(1)}, {"1800", qint64(0)}}, 1, "+1 212", 4,
                     {{"1212", qint64(4)}}},
        TakeBackCase{"ClearedPrefixIsOne", {{"1212", qint64(1)}}, 0, "", 2, {{"1", qint64(2)}}},
        TakeBackCase{"NoModeIsMinusOne", {{"1212", qint64(1)}}, 0, nullptr, -1, {{"1212", qint64(-1)}}},
        TakeBackCase{"ServiceNumberKeptAsTyped", {{"+", qint64(0)}}, 0, "611", 0, {{"611", qint64(0)}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LanternbookRuleTable, TakeBackWithoutAnOpenRuleDoesNothing)
{
    writeRules({{"1212", qint64(1)}});
    RuleTable t = loaded();
    // No row was opened, so there is nothing to take back: the result is empty and the table, file
    // and post count stay as they were.
    EXPECT_FALSE(t.takeBack(QStringLiteral("1800"), 0).has_value());
    EXPECT_EQ(t.sortedKeys(), QStringList{"1212"});
    EXPECT_EQ(posts(), 0);

    ASSERT_TRUE(t.openRow(0).has_value());
    ASSERT_TRUE(t.takeBack(QStringLiteral("1212"), 1).has_value());
    EXPECT_FALSE(t.takeBack(QStringLiteral("1800"), 0).has_value()); // only once per open
    EXPECT_EQ(posts(), 1);
}

TEST_F(LanternbookRuleTable, AFailedWriteIsNotAnnouncedAndSaysWhy)
{
    // A folder where the file should be: the atomic write cannot replace it.
    ASSERT_TRUE(QDir().mkpath(path()));
    RuleTable t = loaded();
    t.add();
    // True means the row was removed, even though the save behind it failed; the failure shows in
    // writeFailure() and in the missing post.
    ASSERT_TRUE(t.deleteRow(0));
    EXPECT_TRUE(QFileInfo(path()).isDir());
    EXPECT_EQ(t.writeFailure(), QStringLiteral("cannot replace %1: Is a directory").arg(path()));
    EXPECT_TRUE(t.saveRefusal().isEmpty());
    EXPECT_EQ(posts(), 0);
}

// A file that is there but cannot be read is the user's data: the table starts empty, says
// why, writes nothing, and its first save keeps the file aside, as it was, before writing.
struct UnreadableCase {
    const char *name;
    // QByteArray("") is empty but not null, so it makes a zero-length file; only a
    // default-constructed QByteArray() selects the FIFO.
    QByteArray bytes;    // the file's content; null: a FIFO at the path
    const char *reason;
};

class LanternbookUnreadable : public LanternbookRuleTable, public ::testing::WithParamInterface<UnreadableCase> {
protected:
    // The fixed clock makes the copy's name predictable: 2026-12-15 09:30:05 becomes
    // 20261215-093005.
    RuleTable table() { return RuleTable(path(), &center, [] { return QDateTime(QDate(2026, 12, 15), QTime(9, 30, 5)); }); }
    QString copy() const { return QFileInfo(path()).dir().filePath(QStringLiteral("rules.unreadable-20261215-093005.plist")); }
    void make()
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
        const UnreadableCase &c = GetParam();
        if (c.bytes.isNull()) {
            // Returns without opening the FIFO, since opening one for writing can block until a
            // reader appears.
            ASSERT_EQ(mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
            return;
        }
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
    }
    // The file as it was made: the same bytes, or still a FIFO.
    void expectAsMade(const QString &at)
    {
        const UnreadableCase &c = GetParam();
        struct stat st {};
        // lstat looks at the entry without opening it, so the check cannot block on a FIFO.
        ASSERT_EQ(lstat(QFile::encodeName(at).constData(), &st), 0) << at.toStdString();
        if (c.bytes.isNull()) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            return;
        }
        QFile f(at);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.bytes);
    }
};

TEST_P(LanternbookUnreadable, IsKeptAsideBeforeTheFirstSave)
{
    make();
    RuleTable t = table();
    t.load();
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.unreadableReason(), QLatin1String(GetParam().reason));
    // The name for the copy is known right after loading, though nothing exists there until the
    // first save.
    EXPECT_EQ(t.unreadableCopy(), copy());
    expectAsMade(path());
    EXPECT_FALSE(QFileInfo::exists(copy()));

    // add() makes "+" the only row, so row 0 can be opened; taking it back triggers the first
    // save, which moves the old content aside before writing.
    t.add();
    ASSERT_TRUE(t.openRow(0).has_value());
    ASSERT_TRUE(t.takeBack(QStringLiteral("1212"), 1).has_value());
    EXPECT_EQ(t.keptAsidePath(), copy());
    expectAsMade(copy());
    EXPECT_EQ(onDisk(), (QVariantMap{{"1212", qint64(1)}}));
    EXPECT_TRUE(t.unreadableReason().isEmpty());
    EXPECT_EQ(posts(), 1);

    ASSERT_TRUE(t.deleteRow(0)); // once kept, later saves write as usual
    EXPECT_EQ(onDisk(), QVariantMap());
    // QDir::System is needed for the FIFO to be listed. Two entries, the rules file and one copy,
    // show that the second save did not keep another.
    EXPECT_EQ(QFileInfo(path()).dir().entryList(QDir::Files | QDir::System).size(), 2);
    EXPECT_EQ(posts(), 2);
}

// Each case pairs content the reader refuses with the exact reason shown for it. NestedTooDeep
// passes 65, one past the limit of 64 named in its reason.
INSTANTIATE_TEST_SUITE_P(
    Files, LanternbookUnreadable,
    ::testing::Values(
        UnreadableCase{"CutShort", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>1212</key><integer>1",
                       "it is not a property list (damaged or cut short)"},
        UnreadableCase{"Empty", QByteArray(""), "it is empty"},
        UnreadableCase{"NotADictionary", rv::plist::toXml(QVariantList{QStringLiteral("1212")}),
                       "it holds a list, not a dictionary"},
        UnreadableCase{"Fifo", QByteArray(), "it is not a regular file"},
        UnreadableCase{"SharingOneBigValue", testing_support::binaryKeysSharingOneLeaf(1000, 16384),
                       "its shared entries would cost more than the reader allows once copied"},
        UnreadableCase{"NestedTooDeep", testing_support::binaryChainMetFromItsEnd(65),
                       "it nests lists and dictionaries more than 64 deep"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LanternbookRuleTable, AKeptCopyNeverReplacesAnotherFile)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    // Hides the fixture's dir inside this test; path() still uses the member.
    const QString dir = QFileInfo(path()).absolutePath();
    for (const auto &[name, bytes] : {std::pair{path(), QByteArray("damaged")},
                                      std::pair{dir + "/rules.unreadable-20261215-093005.plist", QByteArray("earlier")}}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    RuleTable t(path(), &center, [] { return QDateTime(QDate(2026, 12, 15), QTime(9, 30, 5)); });
    t.load();
    // Saving without any edit still keeps the unreadable file first. The dated name is taken by
    // "earlier", so the copy gets "-2" before the extension.
    ASSERT_TRUE(t.save());
    EXPECT_EQ(t.keptAsidePath(), dir + "/rules.unreadable-20261215-093005-2.plist");
    QFile earlier(dir + "/rules.unreadable-20261215-093005.plist"), kept(t.keptAsidePath());
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly) && kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("earlier"));
    EXPECT_EQ(kept.readAll(), QByteArray("damaged"));
}

// Where no hard link can be made, a regular file is copied: a new file (never over another) with
// the same bytes, mode and owner, the original left at its name; a copy no longer needed goes
// again, one that holds the only old file by now stays; a FIFO is refused.
TEST_F(LanternbookRuleTable, WithoutALinkARegularFileIsCopiedAndAnythingElseRefused)
{
    using lanternbook::KeepBy;
    const QString dir = QFileInfo(path()).absolutePath();
    const QString copy = dir + "/rules.unreadable-20261215-093005.plist";
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const auto &[name, bytes] : {std::pair{path(), QByteArray("damaged")}, std::pair{copy, QByteArray("earlier")}}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QByteArray original = QFile::encodeName(path());
    // A mode set explicitly, so that a copy created with default permissions would normally be
    // noticed.
    ASSERT_EQ(chmod(original.constData(), 0640), 0);
    // Changing the owner needs root, so owner and group are compared only when this succeeded.
    const bool owned = geteuid() == 0 && chown(original.constData(), 4321, 4322) == 0;
    struct stat before {}, made {};
    ASSERT_EQ(stat(original.constData(), &before), 0);

    // KeepBy::Copy asks for the copying path even where the file system could make a hard link.
    const lanternbook::KeptAside kept = lanternbook::keepAside(path(), copy, KeepBy::Copy);
    ASSERT_TRUE(kept.ok) << kept.error.toStdString();
    ASSERT_EQ(kept.keptAs, dir + "/rules.unreadable-20261215-093005-2.plist");
    ASSERT_EQ(stat(QFile::encodeName(kept.keptAs).constData(), &made), 0);
    // A hard link would share the inode number; a different one proves a separate file.
    EXPECT_NE(made.st_ino, before.st_ino);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    if (owned) {
        EXPECT_EQ(made.st_uid, 4321u);
        EXPECT_EQ(made.st_gid, 4322u);
    }
    for (const auto &[name, bytes] : {std::pair{path(), QByteArray("damaged")}, std::pair{copy, QByteArray("earlier")},
                                      std::pair{kept.keptAs, QByteArray("damaged")}}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bytes) << name.toStdString();
    }
    // The original is still at its own name, so the copy is redundant and gets removed, which also
    // frees the "-2" name.
    EXPECT_TRUE(lanternbook::undoKeepAside(path(), kept));
    EXPECT_FALSE(QFileInfo::exists(kept.keptAs));

    const lanternbook::KeptAside again = lanternbook::keepAside(path(), copy, KeepBy::Copy);
    ASSERT_TRUE(again.ok);
    writeRules({}); // the write got through after all: the copy holds the old file now
    // path() now holds a new dictionary, so removing the copy would lose the old bytes; undo
    // returns false and leaves it.
    EXPECT_FALSE(lanternbook::undoKeepAside(path(), again));
    EXPECT_TRUE(QFileInfo::exists(again.keptAs));

    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_EQ(mkfifo(original.constData(), 0600), 0);
    const lanternbook::KeptAside fifo = lanternbook::keepAside(path(), copy, KeepBy::Copy);
    EXPECT_FALSE(fifo.ok);
    EXPECT_EQ(fifo.error, QStringLiteral("it is not a regular file, and no link to it can be made here"));
    // The three are the FIFO, the "earlier" file and the copy that undo left in place, so the
    // refused call created nothing.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::System).size(), 3);
}

TEST_F(LanternbookRuleTable, WithoutACenterNothingIsAnnounced)
{
    // A null center is allowed: the save still goes through and leaves an empty dictionary, with
    // no post attempted.
    RuleTable t(path(), nullptr);
    t.load();
    t.add();
    ASSERT_TRUE(t.deleteRow(0));
    EXPECT_TRUE(onDisk()->isEmpty());
}

} // namespace

#include "AccessNumberCache.h"
#include "Fakes.h"
#include "Logger.h"
#include "NotificationRedirect.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString kChanged = QLatin1String(notifications::kAccessNumberCacheChanged);

class AccessNumberCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root is redirected before logging starts, so the log that the tests read lies in
        // this test's own directory.
        qputenv("RINGVANE_ROOT", dir.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
    }
    void TearDown() override
    {
        // The logger is shared by the whole process, so logging left on would carry over into
        // later tests.
        Logger::sharedInstance().setEnableLogging(false);
        qunsetenv("RINGVANE_ROOT");
    }
    QString log() const
    {
        // A log that can't be opened reads as empty, so a test expecting no lines also passes when
        // no log was created.
        QFile f(rv::devicePath(QLatin1String(rv::paths::kLog)));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The marker entry keeps an absent or unreadable file from comparing equal to an empty
    // dictionary, which matters where a test expects the file to exist but hold nothing.
    QVariantMap file() const { return rv::plist::readDictionary(path).value_or(QVariantMap{{"<missing>", true}}); }
    // A failed assertion here leaves only this helper; the calling test goes on.
    void seed(const QVariantMap &map) { ASSERT_TRUE(rv::plist::writeFile(path, map)); }

    // Must stay ahead of path, whose initializer asks this directory for the file name.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("cache.plist"));
    testing_support::InMemoryNotificationCenter center; // delivers at once
};

TEST_F(AccessNumberCacheTest, DisabledCacheAnswersNothingAndWritesNothing)
{
    seed({{"12125551212", "16465550100"}});
    // Raw bytes are compared, so even a rewrite with equal content but different formatting would
    // be caught. The seeded pair also makes the null lookup meaningful: the answer is in the file,
    // but the disabled cache must not give it.
    const QByteArray before = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    AccessNumberCache cache(path, &center);
    EXPECT_TRUE(cache.accessNumber(QStringLiteral("12125551212")).isNull());
    cache.addAccessNumber(QStringLiteral("16465550199"), QStringLiteral("13105551234"));
    cache.setEnableAccessNumberCache(false); // never on: the file is not ours to clear
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(center.count(kChanged), 0);
    EXPECT_TRUE(log().isEmpty());
}

TEST_F(AccessNumberCacheTest, EnablingWithoutFileStartsEmptyAndFirstPairCreatesIt)
{
    AccessNumberCache cache(path, &center);
    cache.setEnableAccessNumberCache(true);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(cache.snapshot().isEmpty());
    EXPECT_TRUE(cache.accessNumber(QStringLiteral("12125551212")).isNull());

    cache.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    EXPECT_EQ(cache.accessNumber(QStringLiteral("12125551212")), QStringLiteral("16465550100"));
    EXPECT_EQ(file(), (QVariantMap{{"12125551212", "16465550100"}}));
    EXPECT_EQ(center.count(kChanged), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("Access number map: {\n    12125551212 = 16465550100;\n}")));
}

// One row of the add test: the file is seeded with before, the access and target pair is added
// once, and both memory and file must then equal after.
struct AddCase {
    const char *name;
    QVariantMap before;
    QString access;
    QString target;
    QVariantMap after;
    const char *deletionLine; // nullptr: none expected
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures.
void PrintTo(const AddCase &c, std::ostream *os) { *os << c.name; }

class AccessNumberCacheAdd : public AccessNumberCacheTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AccessNumberCacheAdd, KeepsOneTargetPerAccessNumber)
{
    const AddCase &c = GetParam();
    seed(c.before);
    AccessNumberCache cache(path, &center);
    cache.setEnableAccessNumberCache(true);
    cache.addAccessNumber(c.access, c.target);
    EXPECT_EQ(cache.snapshot(), c.after);
    EXPECT_EQ(file(), c.after);
    EXPECT_EQ(center.count(kChanged), 1);
    const QString deletion = QStringLiteral("target numbers found for the access number");
    if (c.deletionLine) {
        EXPECT_TRUE(log().contains(QLatin1String(c.deletionLine))) << log().toStdString();
    } else {
        EXPECT_FALSE(log().contains(deletion)) << log().toStdString();
    }
    // The lookup by access number agrees with the map: each access number finds its one target,
    // and one the add took away finds none.
    QStringList accessNumbers;
    for (auto it = c.after.cbegin(); it != c.after.cend(); ++it) {
        EXPECT_EQ(cache.targetNumber(it.value().toString()), it.key()) << it.value().toString().toStdString();
        accessNumbers << it.value().toString();
    }
    for (const QVariant &before : c.before)
        if (!accessNumbers.contains(before.toString()))
            EXPECT_TRUE(cache.targetNumber(before.toString()).isNull()) << before.toString().toStdString();
}

// In the first row 12125551212 holds 16465550100; giving that number to 13105551234 removes the
// old key, hence one deletion. Replacing a target's access number deletes nothing, because no key
// held the new number. Adding the same pair again still logs one deletion, although the map ends
// unchanged. In the last row keys 1 and 2 both go, while 3 holds another value and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessNumberCacheAdd,
    ::testing::Values(
        AddCase{"access_number_moves_to_new_target", {{"12125551212", "16465550100"}}, "16465550100", "13105551234",
                {{"13105551234", "16465550100"}}, "1 target numbers found for the access number 16465550100 are being deleted"},
        AddCase{"target_gets_new_access_number", {{"12125551212", "16465550100"}}, "16465550199", "12125551212",
                {{"12125551212", "16465550199"}}, nullptr},
        AddCase{"same_pair_again", {{"12125551212", "16465550100"}}, "16465550100", "12125551212",
                {{"12125551212", "16465550100"}}, "1 target numbers found for the access number 16465550100 are being deleted"},
        AddCase{"broken_file_with_two_holders", {{"1", "16465550100"}, {"2", "16465550100"}, {"3", "x"}}, "16465550100", "4",
                {{"3", "x"}, {"4", "16465550100"}}, "2 target numbers found for the access number 16465550100 are being deleted"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AccessNumberCacheTest, TargetNumberLookupAndBrokenInvariant)
{
    seed({{"12125551212", "16465550100"}, {"1", "16465550199"}, {"2", "16465550199"}});
    AccessNumberCache cache(path, &center);
    // Works regardless of the enable flag once a map is loaded.
    cache.setEnableAccessNumberCache(true);
    cache.setEnableAccessNumberCache(false);
    // Switching a used cache off empties the file, so the same three entries are written again
    // before it is switched on to load them.
    seed({{"12125551212", "16465550100"}, {"1", "16465550199"}, {"2", "16465550199"}});
    cache.setEnableAccessNumberCache(true);
    // The count is taken here because switching off may already have posted; the checks below
    // measure only what the lookups add.
    const int posted = center.count(kChanged);

    EXPECT_EQ(cache.targetNumber(QStringLiteral("16465550100")), QStringLiteral("12125551212"));
    EXPECT_TRUE(log().contains(QStringLiteral("Target number 12125551212 found for access number 16465550100 in the cache")));
    EXPECT_TRUE(cache.targetNumber(QStringLiteral("16465550000")).isNull());
    EXPECT_EQ(center.count(kChanged), posted);

    // Two targets share this access number, so there is no single answer: the lookup returns null,
    // removes both entries and posts once. The earlier lookups, with one match and with none,
    // change nothing and post nothing.
    EXPECT_TRUE(cache.targetNumber(QStringLiteral("16465550199")).isNull());
    EXPECT_EQ(file(), (QVariantMap{{"12125551212", "16465550100"}}));
    EXPECT_EQ(center.count(kChanged), posted + 1);
    EXPECT_TRUE(log().contains(QStringLiteral("2 target numbers found for the access number 16465550199 are being deleted")));
}

TEST_F(AccessNumberCacheTest, SwitchingOffAfterUseLeavesEmptyDictionary)
{
    AccessNumberCache cache(path, &center);
    cache.setEnableAccessNumberCache(true);
    cache.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    cache.setEnableAccessNumberCache(false);
    EXPECT_EQ(file(), QVariantMap());
    // One notification comes from the add and one from the clearing. The file is kept as an empty
    // dictionary, and the add made after switching off must leave it so.
    EXPECT_EQ(center.count(kChanged), 2);
    EXPECT_TRUE(log().contains(QStringLiteral("Access number map is cleared")));
    EXPECT_TRUE(cache.accessNumber(QStringLiteral("12125551212")).isNull());
    cache.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    EXPECT_EQ(file(), QVariantMap());
}

TEST_F(AccessNumberCacheTest, UnreadableOrForeignFilesReadAsEmpty)
{
    // The three contents are text that isn't a plist, a valid plist whose top level is an array,
    // and a file of zero bytes.
    for (const QByteArray &content : {QByteArray("not a plist"), rv::plist::toXml(QVariantList{"a"}), QByteArray()}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        // Closing flushes the content to disk before the cache opens the same path.
        f.close();
        AccessNumberCache cache(path, &center);
        cache.setEnableAccessNumberCache(true);
        EXPECT_TRUE(cache.snapshot().isEmpty()) << content.toStdString();
    }
}

TEST_F(AccessNumberCacheTest, NotifiesOnlyAfterReleasingTheLock)
{
    AccessNumberCache cache(path, &center);
    cache.setEnableAccessNumberCache(true);
    // The in-memory center delivers during post(): an observer touching the cache would block
    // forever if the lock were still held.
    QVariantMap seen;
    // The observer reloads from disk, so the pair in seen also proves that the file was written
    // before the notification went out.
    center.addObserver(kChanged, [&](const QString &) {
        cache.readAccessNumberFile();
        seen = cache.snapshot();
    });
    cache.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    EXPECT_EQ(seen, (QVariantMap{{"12125551212", "16465550100"}}));
}

// Two caches as two processes would hold them, wired the way start-up wires the reload.
TEST_F(AccessNumberCacheTest, SecondCacheSeesWritesAfterTheDBusNotification)
{
    rv::DBusDarwinCenter darwin;
    AccessNumberCache writer(path, &darwin);
    AccessNumberCache reader(path, &darwin);
    writer.setEnableAccessNumberCache(true);
    reader.setEnableAccessNumberCache(true);
    int reloads = 0;
    // Only the reader is reloaded, as the writer already holds its own change; the counter lets
    // the test wait for each delivery.
    darwin.addObserver(kChanged, [&](const QString &) {
        reader.readAccessNumberFile();
        ++reloads;
    });

    writer.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    // No events have been processed since the write, so the reader still answers from the empty
    // map it loaded when switched on.
    EXPECT_TRUE(reader.accessNumber(QStringLiteral("12125551212")).isNull()); // not before the notification
    // The macro runs the event loop while it waits, which lets the D-Bus message arrive; it gives
    // up after five seconds.
    QTRY_COMPARE_WITH_TIMEOUT(reloads, 1, 5000);
    EXPECT_EQ(reader.accessNumber(QStringLiteral("12125551212")), QStringLiteral("16465550100"));

    writer.setEnableAccessNumberCache(false);
    QTRY_COMPARE_WITH_TIMEOUT(reloads, 2, 5000);
    // The reader itself is still switched on, so this null comes from reloading the emptied file.
    EXPECT_TRUE(reader.accessNumber(QStringLiteral("12125551212")).isNull());
}

} // namespace

namespace {

// On the dial path a new pair is held back until the call is placed: lookups see it at once, the
// file and the notification come with the save, and another process's file read meanwhile does
// not undo it. The writer does not read back its own file, but does read another's.
TEST_F(AccessNumberCacheTest, HeldBackPairIsSavedLaterAndOwnFileIsNotReadBack)
{
    AccessNumberCache cache(path, &center);
    cache.setEnableAccessNumberCache(true);
    cache.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"), AccessNumberCache::Save::Later);
    EXPECT_EQ(cache.accessNumber(QStringLiteral("12125551212")), QStringLiteral("16465550100"));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(center.count(kChanged), 0);

    seed({{"13105551234", "16465550199"}});
    cache.readAccessNumberFile();
    const QVariantMap both{{"12125551212", "16465550100"}, {"13105551234", "16465550199"}};
    EXPECT_EQ(cache.snapshot(), both);

    cache.saveAccessNumberFile();
    EXPECT_EQ(file(), both);
    EXPECT_EQ(center.count(kChanged), 1);
    cache.saveAccessNumberFile(); // nothing held back: nothing written, nothing announced
    EXPECT_EQ(center.count(kChanged), 1);

    const auto mapLines = [&] { return log().count(QStringLiteral("Access number map:")); };
    const qsizetype lines = mapLines();
    cache.readAccessNumberFile(); // its own change notification
    EXPECT_EQ(mapLines(), lines);
    EXPECT_EQ(cache.snapshot(), both);

    seed({{"17185550000", "16465550111"}});
    cache.readAccessNumberFile();
    EXPECT_EQ(cache.snapshot(), (QVariantMap{{"17185550000", "16465550111"}}));
    EXPECT_EQ(mapLines(), lines + 1);
}

} // namespace

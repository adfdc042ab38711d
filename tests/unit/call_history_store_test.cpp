// The phone's call history on disk: kept across opens, newest first, bounded, the user's alone,
// and a file planted or broken at its place neither followed nor overwritten.
#include "coretelephony/CallHistoryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The id of 0 is only a placeholder, since the store gives out its own. A start of 0 stands for a
// call that never connected.
rv::CallHistoryEntry call(const char *address, double start, bool incoming = false, const char *failure = "")
{
    return {0, QStringLiteral("/phonesim/voicecall01"), QLatin1String(address), start, 1767000000, incoming, QLatin1String(failure)};
}

// Keeps the order in which the store returns its entries, so comparing the list checks the order
// as well as the contents.
QStringList addresses(const rv::CallHistoryStore &store)
{
    QStringList out;
    for (const rv::CallHistoryEntry &e : store.entries())
        out << e.address;
    return out;
}

TEST(CallHistoryStore, KeepsEveryFieldAcrossOpensNewestFirstAndTheNewestWithinItsBound)
{
    QTemporaryDir dir;
    // None of these directories exist in the new temporary directory, so opening the store has to
    // create them.
    const QString file = dir.filePath(QStringLiteral("var/mobile/Library/CallHistory/call_history.db"));
    {
        // The scope closes this store before the second one opens, so what is read later comes
        // from disk. The bound of 3 is exactly filled here.
        rv::CallHistoryStore store(file, 3);
        ASSERT_TRUE(store.isOpen()) << store.error().toStdString();
        EXPECT_TRUE(store.entries().empty());
        ASSERT_TRUE(store.add({0, QString(), QStringLiteral("16465550100"), 1767000041.9, 1767000000, false, QString()}))
            << "a call without an id or failure is stored all the same: " << store.error().toStdString();
        ASSERT_TRUE(store.add(call("16465550000", 1767000100, true)));
        ASSERT_TRUE(store.add(call("2125551212", 0, false, "org.ofono.Error.InProgress")));
    }
    rv::CallHistoryStore again(file, 3);
    ASSERT_TRUE(again.isOpen());
    const std::vector<rv::CallHistoryEntry> entries = again.entries();
    ASSERT_EQ(entries.size(), 3u);
    // Added last, so it comes first although its start time is 0: the order follows the adding,
    // not the start times.
    EXPECT_EQ(entries[0].address, QStringLiteral("2125551212"));
    EXPECT_EQ(entries[0].failure, QStringLiteral("org.ofono.Error.InProgress"));
    EXPECT_TRUE(entries[1].incoming);
    // The fraction of the second has to survive storage.
    EXPECT_DOUBLE_EQ(entries[2].startTime, 1767000041.9);
    EXPECT_EQ(entries[2].endedAt, 1767000000);
    EXPECT_EQ(entries[1].callID, QStringLiteral("/phonesim/voicecall01"));
    EXPECT_GT(entries[0].id, entries[1].id);

    // The fourth entry passes the bound of 3, so 16465550100, the first one added, is dropped.
    ASSERT_TRUE(again.add(call("3105550123", 1767000200)));
    EXPECT_EQ(addresses(again), (QStringList{"3105550123", "2125551212", "16465550000"})) << "the oldest went";

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CallHistoryStore, APlantedLinkOrABrokenFileIsNeitherFollowedNorOverwritten)
{
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not yours");
    }
    const QString link = dir.filePath(QStringLiteral("link.db"));
    // The link points to an existing ordinary file, so a plain open would succeed and reach the
    // victim. The store has to look at the path itself and refuse it.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()), 0);
    rv::CallHistoryStore linked(link);
    EXPECT_FALSE(linked.isOpen());
    EXPECT_TRUE(linked.error().contains(QLatin1String("not a regular file"))) << linked.error().toStdString();
    EXPECT_FALSE(linked.add(call("2125551212", 1)));

    const QString broken = dir.filePath(QStringLiteral("broken.db"));
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A page of plain letters has no valid database header, so opening must fail and leave the
        // bytes as they are.
        f.write(QByteArray(4096, 'x'));
    }
    rv::CallHistoryStore damaged(broken);
    EXPECT_FALSE(damaged.isOpen());
    EXPECT_TRUE(damaged.entries().empty());
    // Reads both files back after the failed opens and the refused add, to show that reporting an
    // error did not also write.
    for (const QString &file : {victim, broken}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_TRUE(bytes == "not yours" || bytes == QByteArray(4096, 'x')) << file.toStdString();
    }
}

} // namespace

#include "Logger.h"

#include "foundation/BundleIdentity.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
QByteArray readAll(const QString &path)
{
    // An unopenable file gives a marker text, so it cannot be mistaken for an empty one.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
const QByteArray kSep = "****************************************\n";
} // namespace

class LoggerTest : public ::testing::Test {
protected:
    // Set before each test because every entry ends with this identifier.
    void SetUp() override { rv::setMainBundleIdentifier(QStringLiteral("com.apple.mobilephone")); }
    QTemporaryDir dir;
    QString path() const { return dir.filePath("var/tmp/log.txt"); }
};

TEST_F(LoggerTest, OffWritesNothing)
{
    Logger logger(path());
    for (int i = 0; i < 100; ++i)
        logger.logMessage(QStringLiteral("entry"));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(LoggerTest, FileLayoutHeaderOnceThenEntries)
{
    Logger logger(path());
    logger.setEnableLogging(true);
    logger.logMessage(QStringLiteral("first\nline two"));
    logger.logMessage(QStringLiteral("100% sure"));
    // The percent sign in "100% sure" comes through unchanged, so logMessage() does not treat its
    // text as a format.
    EXPECT_EQ(readAll(path()), QByteArray("Ringvane Pro 2.2-3 Log File\n") + kSep + "first\nline two\n\ncom.apple.mobilephone\n\n" +
                                   kSep + "100% sure\n\ncom.apple.mobilephone\n\n");
    struct stat st;
    ASSERT_EQ(::stat(path().toUtf8().constData(), &st), 0);
    // The mask drops the file type bits; only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A deleted file starts over with a new header.
    QFile::remove(path());
    // The same Logger writes the header again, so it depends on the file's state and not on having
    // been written once.
    logger.logMessage(QStringLiteral("again"));
    EXPECT_EQ(readAll(path()), QByteArray("Ringvane Pro 2.2-3 Log File\n") + kSep + "again\n\ncom.apple.mobilephone\n\n");
}

// Past its limit the file is rolled over to one previous file, so the log stays bounded; every
// entry lands whole in one of the two, the newest in the current file after a new header.
TEST_F(LoggerTest, RollsOverToOnePreviousFilePastItsLimit)
{
    constexpr qint64 kLimit = 4096;
    Logger logger(path(), kLimit);
    logger.setEnableLogging(true);
    const QString filler(400, QLatin1Char('x'));
    for (int i = 0; i < 40; ++i)
        logger.logMessage(QStringLiteral("entry %1 ").arg(i) + filler);
    const QByteArray current = readAll(path()), previous = readAll(logger.previousPath());
    const qint64 entry = 460; // one entry with its separator and bundle id, about
    EXPECT_LE(current.size(), kLimit);
    EXPECT_LE(previous.size(), kLimit);
    EXPECT_GT(previous.size(), kLimit - 2 * entry); // rolled when full, not sooner
    EXPECT_TRUE(current.startsWith("Ringvane Pro 2.2-3 Log File\n"));
    EXPECT_TRUE(previous.startsWith("Ringvane Pro 2.2-3 Log File\n"));
    EXPECT_TRUE(current.contains("entry 39 "));
    // The previous file ends where the current one begins.
    const int firstCurrent = current.mid(current.indexOf("entry ") + 6).split(' ').first().toInt();
    EXPECT_TRUE(previous.contains(QStringLiteral("entry %1 ").arg(firstCurrent - 1).toUtf8()));
    EXPECT_FALSE(QFile::exists(logger.previousPath() + ".1"));

    // An entry larger than the limit is still written whole, in a file of its own.
    logger.logMessage(QString(int(kLimit) * 2, QLatin1Char('y')));
    EXPECT_TRUE(readAll(path()).contains(QByteArray(int(kLimit) * 2, 'y')));
    EXPECT_TRUE(readAll(logger.previousPath()).contains("entry 39 "));
}

TEST_F(LoggerTest, RefusesPlantedSymlinkAndKeepsItsTarget)
{
    QDir().mkpath(dir.filePath("var/tmp"));
    const QString victim = dir.filePath("victim.txt");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    ASSERT_EQ(::symlink(victim.toUtf8().constData(), path().toUtf8().constData()), 0);
    Logger logger(path());
    logger.setEnableLogging(true);
    logger.logMessage(QStringLiteral("secret-free entry"));
    // Writing through the link would have changed this file. The link itself must also stay, not
    // be swapped for a regular log.
    EXPECT_EQ(readAll(victim), QByteArray("precious"));
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
}

// A FIFO at the log path neither blocks the logging thread (nobody reads it) nor takes the
// entries (somebody does): it is refused as a link is.
TEST_F(LoggerTest, RefusesAFifoWithOrWithoutAReader)
{
    QDir().mkpath(dir.filePath("var/tmp"));
    ASSERT_EQ(::mkfifo(path().toUtf8().constData(), 0600), 0);
    Logger logger(path());
    logger.setEnableLogging(true);
    logger.logMessage(QStringLiteral("nobody reads this"));

    const int reader = ::open(path().toUtf8().constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    logger.logMessage(QStringLiteral("nor this"));
    char buffer[64];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0); // no writer ever came: end of file
    ::close(reader);
}

TEST_F(LoggerTest, UnopenableFileIsNeitherTruncatedNorReplaced)
{
    // Permission bits do not stop root, so the entry would be written and the comparison below
    // would fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens any file";
    QDir().mkpath(dir.filePath("var/tmp"));
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept");
    }
    ::chmod(path().toUtf8().constData(), 0400);
    Logger logger(path());
    logger.setEnableLogging(true);
    logger.logMessage(QStringLiteral("dropped"));
    EXPECT_EQ(readAll(path()), QByteArray("kept"));
}

TEST(LoggerFormat, PrintfConversionsAndObjects)
{
    // Text put in for %@ is not scanned again, so its own "%d" survives. A null string and a
    // missing argument both print "(null)". With %05.1f, 2.25 is an exact tie that rounds to the
    // even digit, 2.2, and is zero-padded to five characters: "002.2".
    struct Case {
        QString got;
        QString want;
    } cases[] = {
        {Logger::formatMessage("Phone %@ being checked for dial mode", {QStringLiteral("12125551212")}),
         "Phone 12125551212 being checked for dial mode"},
        {Logger::formatMessage("%ld target numbers found for the access number %@ are being deleted",
                               {2L, QStringLiteral("16465550100")}),
         "2 target numbers found for the access number 16465550100 are being deleted"},
        {Logger::formatMessage("%@", {QStringLiteral("50% off %d %@")}), "50% off %d %@"},
        {Logger::formatMessage("%@ %@", {QString(), 42}), "(null) 42"},
        {Logger::formatMessage("%05.1f|%x|%%|%s", {2.25, 255, "txt"}), "002.2|ff|%|txt"},
        {Logger::formatMessage("%@", {QStringList{"1", "12"}}), "(\n    1,\n    12\n)"},
        {Logger::formatMessage("%@", {QVariantMap{{"a", QStringLiteral("b")}}}), "{\n    a = b;\n}"},
        {Logger::formatMessage("missing %@", {}), "missing (null)"},
        {Logger::formatMessage("tail %", {}), "tail %"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
}

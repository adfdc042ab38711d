// The programs' log lines and the previous run's log kept beside the new one.
#include "foundation/ProgramLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened gives "(missing)" instead of empty bytes, so a comparison with
// expected text tells an absent log from an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// True only once the file opened and took every byte. Truncating lets a second run's text stand
// alone, and the QFile closes on return, so the caller can rename or read the path straight away.
bool write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

TEST(ProgramLog, EveryLineCarriesTimeLevelAndCategory)
{
    // The zone is a fixed offset in seconds, 2 * 3600 giving +02:00, so the expected text depends
    // on neither the machine's zone nor its daylight-saving rules.
    const QDateTime berlin(QDate(2026, 5, 4), QTime(9, 12, 33, 517), QTimeZone(2 * 3600));
    // Five milliseconds must print as .005, which catches a fraction written without its leading
    // zeros.
    const QDateTime utc(QDate(2026, 5, 4), QTime(7, 12, 33, 5), QTimeZone::utc());
    struct Case {
        QtMsgType type;
        const char *category;
        const char *message;
        QDateTime when;
        const char *lines;
    };
    const Case cases[] = {
        {QtInfoMsg, "ringvane.modem", "radio: oFono connected", berlin,
         "2026-05-04T09:12:33.517+02:00 info ringvane.modem: radio: oFono connected\n"},
        {QtWarningMsg, "ringvane.host", "no modem yet", utc, "2026-05-04T07:12:33.005Z warning ringvane.host: no modem yet\n"},
        {QtCriticalMsg, "ringvane.gv-service", "TLS setup failed", utc,
         "2026-05-04T07:12:33.005Z critical ringvane.gv-service: TLS setup failed\n"},
        {QtDebugMsg, nullptr, "Qt's own", utc, "2026-05-04T07:12:33.005Z debug default: Qt's own\n"},
        // A message of several lines: each line reads on its own; a closing break adds none.
        {QtWarningMsg, "ringvane.device", "start failed:\n  ended\n", utc,
         "2026-05-04T07:12:33.005Z warning ringvane.device: start failed:\n"
         "2026-05-04T07:12:33.005Z warning ringvane.device:   ended\n"},
        {QtInfoMsg, "ringvane.tool", "", utc, "2026-05-04T07:12:33.005Z info ringvane.tool: \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A null category has to print as "default", and an empty message still gives one line,
        // ending in the space after the colon.
        EXPECT_EQ(rv::log::formatLines(c.type, c.category, QString::fromUtf8(c.message), c.when), QByteArray(c.lines));
    }
}

TEST(ProgramLog, ThePreviousRunsLogIsKeptAsDotOne)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("gv-service.log"));

    EXPECT_TRUE(rv::log::keepPreviousLog(log)) << "a first run has nothing to keep";
    EXPECT_FALSE(QFile::exists(log + QStringLiteral(".1")));

    ASSERT_TRUE(write(log, "run 1\n"));
    EXPECT_TRUE(rv::log::keepPreviousLog(log));
    // The log is moved, not copied: the old path must be free for the new run.
    EXPECT_FALSE(QFile::exists(log));
    EXPECT_EQ(readAll(log + QStringLiteral(".1")), "run 1\n");

    // From here .1 already exists, so keeping the log must replace that file and not only rename
    // onto a free name.
    ASSERT_TRUE(write(log, "run 2\n"));
    EXPECT_TRUE(rv::log::keepPreviousLog(log));
    EXPECT_EQ(readAll(log + QStringLiteral(".1")), "run 2\n") << "only the run before is kept";
    // Listing the whole folder also rules out a .2 or a temporary file left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("gv-service.log.1")});
}

TEST(ProgramLog, ALogThatCannotBeKeptIsReported)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("host.log"));
    ASSERT_TRUE(write(log, "run 1\n"));
    // A folder in the way of the kept copy, which a rename cannot replace.
    ASSERT_TRUE(QDir().mkpath(log + QStringLiteral(".1/inside")));
    EXPECT_FALSE(rv::log::keepPreviousLog(log));
    EXPECT_EQ(readAll(log), "run 1\n") << "the log itself is left as it was";
}

// Kills a writer with SIGKILL at random moments while it rewrites one of the system's files, and
// shows that a reader, during the writes and after each kill, always finds the old or the new
// whole file: never a torn one, never a mix, never an older version than it saw before.
#include "CrashFiles.h"

#include "AccessNumberCache.h"
#include "DialRuleHandler.h"
#include "foundation/PropertyList.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>

using namespace crash_files;

namespace {

struct FileCase {
    const char *name; // the writer's KIND word
    Kind kind;
    const char *file;
};

// A whole version's number (steps for window files, generations otherwise), -1/0 when the
// file is empty, nothing when it is torn, mixed or unreadable.
std::optional<qint64> versionOf(const QString &path, Kind kind)
{
    const auto map = rv::plist::readDictionary(path);
    if (!map)
        return std::nullopt; // the file exists (callers check), so this is a broken file
    if (kind == Kind::Cache || kind == Kind::Rules)
        return windowTop(*map, kind);
    return generationOf(*map, kind);
}

// Temporary files on tmpfs when there is one: a kill needs no disk flush to show tearing.
QString scratchBase()
{
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/crash-XXXXXX") : QString();
}

// Reads the file as fast as it can until stopped (also when the test bails out early).
class PollingReader {
public:
    PollingReader(const QString &path, Kind kind)
        : thread_([this, path, kind] {
              while (!stop_.load()) {
                  if (QFile::exists(path)) {
                      if (!versionOf(path, kind))
                          broken.fetch_add(1);
                      reads.fetch_add(1);
                  }
                  std::this_thread::yield();
              }
          })
    {
    }
    ~PollingReader() { stop(); }
    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class CrashConsistency : public ::testing::TestWithParam<FileCase> {};

TEST_P(CrashConsistency, ReadersSeeOnlyWholeVersions)
{
    const FileCase &c = GetParam();
    const QString base = scratchBase();
    QTemporaryDir dir = base.isEmpty() ? QTemporaryDir() : QTemporaryDir(base);
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QString::fromLatin1(c.file));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);

    // A reader polling while the writer runs and is killed.
    PollingReader reader(path, c.kind);
    constexpr qint64 kRewrites = 1000;
    constexpr int kMaxKills = 120;
    // Kill points spread over about 2 x kPerKill rewrites, from the write rate seen so far, so
    // the count of kills stays about the same on a fast or a loaded machine.
    constexpr double kPerKill = 25;
    double writingMs = 0;
    qint64 seen = -1;
    int kills = 0;
    while (seen < kRewrites && kills < kMaxKills) {
        const double msPerRewrite = seen > 0 ? writingMs / double(seen) : 0.2;
        std::uniform_real_distribution<double> delayMs(0, 2 * kPerKill * msPerRewrite);
        QProcess writer;
        writer.start(QStringLiteral(CRASH_WRITER_PATH), {QString::fromLatin1(c.name), path});
        ASSERT_TRUE(writer.waitForStarted(5000));
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "the writer did not start writing";
        ASSERT_EQ(writer.readLine().trimmed(), QByteArray("ready"));
        QElapsedTimer writing;
        writing.start();
        std::this_thread::sleep_for(std::chrono::microseconds(qint64(delayMs(random) * 1000)));
        writer.kill();
        writingMs += double(writing.nsecsElapsed()) / 1e6;
        ASSERT_TRUE(writer.waitForFinished(5000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << "the writer stopped before it was killed";
        ++kills;

        if (!QFile::exists(path))
            continue; // killed before its first write
        const auto version = versionOf(path, c.kind);
        ASSERT_TRUE(version.has_value()) << "torn file after kill " << kills;
        EXPECT_GE(*version, seen) << "an older version came back after kill " << kills;
        seen = *version;
    }
    reader.stop();

    EXPECT_GE(seen, kRewrites) << "only " << seen << " rewrites in " << kills << " kills";
    EXPECT_GT(reader.reads.load(), 0);
    EXPECT_EQ(reader.broken.load(), 0) << "of " << reader.reads.load() << " reads during the writes";

    // The product's own readers take the last version whole.
    const QVariantMap last = rv::plist::readDictionary(path).value_or(QVariantMap());
    if (c.kind == Kind::Cache) {
        AccessNumberCache cache(path, nullptr);
        cache.setEnableAccessNumberCache(true);
        EXPECT_EQ(cache.snapshot(), last);
        EXPECT_EQ(cache.accessNumber(cacheTarget(seen)), cacheAccess(seen));
    } else if (c.kind == Kind::Rules) {
        DialRuleHandler rules(path);
        EXPECT_EQ(rules.dialMode(ruleKey(seen)), ruleMode(seen));
    }
    std::cout << "[ " << c.name << " ] " << seen + (c.kind == Kind::Cache || c.kind == Kind::Rules ? 1 : 0)
              << " rewrites, " << kills << " kills, " << reader.reads.load() << " concurrent reads\n";
}

std::vector<FileCase> cases()
{
    std::vector<FileCase> out{
        {"cache", Kind::Cache, "com.fernhollow.Tidekit.accessnumber-cache.plist"},
        {"history", Kind::History, "com.fernhollow.Ringvane.history.plist"},
        {"settings", Kind::Settings, "com.fernhollow.Ringvane.plist"},
    };
#ifdef RINGVANE_HAVE_LANTERNBOOK
    out.push_back({"rules", Kind::Rules, "com.fernhollow.RingvanePro.rules.plist"});
#endif
    return out;
}

INSTANTIATE_TEST_SUITE_P(Files, CrashConsistency, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef RINGVANE_CLI_PATH
// The settings pane's own command, killed at random moments of its read-change-write-notify
// run: the file keeps every other setting and holds the old or the new value, never less.
TEST(CrashConsistencyCommand, SettingsSetKilledMidRun)
{
    const QString base = scratchBase();
    QTemporaryDir root = base.isEmpty() ? QTemporaryDir() : QTemporaryDir(base);
    ASSERT_TRUE(root.isValid());
    const QString path = root.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"));
    QVariantMap kept;
    for (int i = 0; i < 40; ++i) // the file a long-used phone has, more than one disk block
        kept.insert(QStringLiteral("com.fernhollow.extra%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("x").repeated(100));
    kept.insert(QStringLiteral("phoneNumber"), QStringLiteral("(310) 555-9999"));
    kept.insert(QStringLiteral("defaultmode"), qint64(1));
    QVariantMap start = kept;
    start.insert(QStringLiteral("username"), QStringLiteral("user0"));
    ASSERT_TRUE(rv::plist::writeFile(path, start));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // A run takes tens of milliseconds, most of it start-up: kill points spread over all of it.
    std::uniform_int_distribution<int> delayUs(0, 60000);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
    int previous = 0;
    int completed = 0;
    constexpr int kRuns = 40;
    for (int run = 1; run <= kRuns; ++run) {
        QProcess cli;
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(RINGVANE_CLI_PATH),
                  {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("username"), QStringLiteral("user%1").arg(run)});
        ASSERT_TRUE(cli.waitForStarted(5000));
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        cli.kill();
        ASSERT_TRUE(cli.waitForFinished(5000));
        if (cli.exitStatus() == QProcess::NormalExit) {
            ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
            ++completed;
        }

        const auto settings = rv::plist::readDictionary(path);
        ASSERT_TRUE(settings.has_value()) << "torn settings file after run " << run;
        QVariantMap rest = *settings;
        const QString user = rest.take(QStringLiteral("username")).toString();
        EXPECT_EQ(rest, kept) << "other settings lost after run " << run;
        const int version = user.mid(4).toInt();
        EXPECT_TRUE(user.startsWith(QLatin1String("user")) && (version == previous || version == run))
            << user.toStdString() << " after run " << run;
        previous = version;
    }
    std::cout << "[ settings set ] " << kRuns << " runs, " << completed << " finished before the kill\n";
}
#endif

} // namespace

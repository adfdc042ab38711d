// The writers of the phone's files on a disk that fills up and over links someone planted, two
// settings changes at once, and the command line over files built to exhaust or stall it.
// Every writer is the product's own: the settings pane's command, the recipients writer, the
// access-number cache and the call history.
#include "AccessNumberCache.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "HostilePlists.h"
#include "Tmpfs.h"
#include "Logger.h"
#include "foundation/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include "foundation/SafeText.h"
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using testing_support::Tmpfs;

namespace {

const QString kPrefs = QStringLiteral("var/mobile/Library/Preferences");

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct CliRun {
    int status = -1;
    QString err;
};

CliRun ringvane(const QString &root, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RINGVANE_ROOT"), root);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(RINGVANE_CLI_PATH), args);
    CliRun run;
    if (p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit)
        run.status = p.exitCode();
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

QVariantMap historyOf(int entries)
{
    QVariantMap map;
    for (int i = 0; i < entries; ++i)
        map.insert(QString::number(700000000 + i), QStringLiteral("1212555%1").arg(i, 4, 10, QLatin1Char('0')));
    return map;
}

class HostileFiles : public ::testing::Test {
protected:
    HostileFiles()
    {
        qputenv("RINGVANE_ROOT", root.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
        QDir().mkpath(prefs());
    }
    ~HostileFiles() override { Logger::sharedInstance().setEnableLogging(false); }

    QString prefs(const QString &name = {}) const { return QDir(root.filePath(kPrefs)).filePath(name); }
    QString log() const
    {
        return QString::fromUtf8(bytesOf(root.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt"))));
    }

    // One writer of one file: what the file holds before, and the writer at work. Each returns
    // what it reported of a failure (the command's stderr, or the log's new lines).
    struct Writer {
        const char *name;
        const char *file;
        QVariant before;
        std::function<QString(HostileFiles &)> write;
        std::function<bool(const QVariant &)> wrote; // the file holds this writer's change
    };

    std::vector<Writer> writers()
    {
        const auto cli = [](QStringList args) {
            return [args](HostileFiles &t) {
                const CliRun run = ringvane(t.root.path(), args);
                return QStringLiteral("exit %1: %2").arg(run.status).arg(run.err);
            };
        };
        return {
            {"settings pane", "com.fernhollow.Ringvane.plist", QVariantMap{{"defaultmode", qint64(4)}},
             cli({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("defaultmode"), QStringLiteral("1")}),
             [](const QVariant &v) { return v.toMap().value("defaultmode").toLongLong() == 1; }},
            {"recipients writer", "com.fernhollow.Chirpline.auto-rules.plist", QVariantList{QStringLiteral("13105551234")},
             cli({QStringLiteral("recipients"), QStringLiteral("add"), QStringLiteral("2125551212")}),
             [](const QVariant &v) { return v.toList().contains(QStringLiteral("12125551212")); }},
            {"access-number cache", "com.fernhollow.Tidekit.accessnumber-cache.plist",
             QVariantMap{{"12125551212", QStringLiteral("16465550100")}},
             [](HostileFiles &t) {
                 const qsizetype before = t.log().size();
                 AccessNumberCache cache(t.prefs(QStringLiteral("com.fernhollow.Tidekit.accessnumber-cache.plist")), nullptr);
                 cache.setEnableAccessNumberCache(true);
                 cache.addAccessNumber(QStringLiteral("16465550199"), QStringLiteral("13105551234"));
                 return t.log().mid(before);
             },
             [](const QVariant &v) { return v.toMap().value("13105551234") == QStringLiteral("16465550199"); }},
            {"call history", "com.fernhollow.Ringvane.history.plist", historyOf(600),
             [](HostileFiles &t) {
                 const qsizetype before = t.log().size();
                 testing_support::FakePlatform phone;
                 phone.services.historyPath = t.prefs(QStringLiteral("com.fernhollow.Ringvane.history.plist"));
                 CallHistoryHandler history(phone.services); // trims to the latest 500 and saves
                 return t.log().mid(before);
             },
             [](const QVariant &v) { return v.toMap().size() == 500; }},
        };
    }

    QTemporaryDir root, elsewhere;
};

} // namespace

// The disk fills: every writer fails, says so (the command exits 1 with the reason, the tweak
// logs it) and leaves the old file exactly as it was, with no partial file beside it.
TEST_F(HostileFiles, OnAFullDiskEveryWriterKeepsTheOldFileAndSaysWhy)
{
    Tmpfs disk(prefs());
    if (!disk.mounted())
        GTEST_SKIP() << "a 128 KB tmpfs cannot be mounted here (" << disk.why().toStdString()
                     << "); mounting needs root and a mount namespace that allows it";
    const std::vector<Writer> all = writers();
    std::vector<QByteArray> before;
    for (const Writer &w : all) {
        ASSERT_TRUE(rv::plist::writeFile(prefs(QLatin1String(w.file)), w.before)) << w.name;
        before.push_back(bytesOf(prefs(QLatin1String(w.file))));
    }
    ASSERT_TRUE(disk.fill());

    for (size_t i = 0; i < all.size(); ++i) {
        const Writer &w = all[i];
        SCOPED_TRACE(w.name);
        const QString reported = w.write(*this);
        EXPECT_TRUE(reported.contains(QStringLiteral("No space left on device"))) << reported.toStdString();
        if (reported.startsWith(QStringLiteral("exit "))) {
            EXPECT_TRUE(reported.startsWith(QStringLiteral("exit 1:"))) << reported.toStdString();
        }
        EXPECT_EQ(bytesOf(prefs(QLatin1String(w.file))), before[i]);
    }
    QStringList left = QDir(prefs()).entryList(QDir::Files | QDir::Hidden);
    left.removeAll(QStringLiteral("filler"));
    for (const QString &name : left)
        EXPECT_TRUE(name.endsWith(QLatin1String(".plist")) || name.endsWith(QLatin1String(".plist.lock")))
            << "left behind: " << name.toStdString();
}

// A link planted at a file's path: every writer replaces it with a regular file of its own,
// readable by the user only, and never writes through it to the file it points at.
TEST_F(HostileFiles, NoWriterWritesThroughAPlantedLink)
{
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        const QString victim = elsewhere.filePath(QLatin1String(w.file));
        ASSERT_TRUE(rv::plist::writeFile(victim, w.before));
        const QByteArray victimBytes = bytesOf(victim);
        const QString path = prefs(QLatin1String(w.file));
        ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()), 0);

        w.write(*this);
        EXPECT_EQ(bytesOf(victim), victimBytes);
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::optional<QVariant> now = rv::plist::readFile(path);
        ASSERT_TRUE(now.has_value());
        EXPECT_TRUE(w.wrote(*now));
    }
}

// Two settings changes (and two recipient additions) at the same moment, again and again: both
// land every time, and the file with the password in it is the user's alone.
TEST_F(HostileFiles, TwoWritersAtOnceBothLand)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const auto start = [&](const QStringList &args) {
            auto p = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
            p->setProcessEnvironment(env);
            p->start(QStringLiteral(RINGVANE_CLI_PATH), args);
            return p;
        };
        const QString n = QString::number(round);
        std::unique_ptr<QProcess> runs[] = {
            start({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("password"), QStringLiteral("pw") + n}),
            start({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("username"), QStringLiteral("user") + n}),
            start({QStringLiteral("recipients"), QStringLiteral("add"), QStringLiteral("212555%1").arg(1000 + round)}),
            start({QStringLiteral("recipients"), QStringLiteral("add"), QStringLiteral("310555%1").arg(1000 + round)}),
        };
        for (auto &p : runs) {
            ASSERT_TRUE(p->waitForFinished(120000));
            EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        }
        const auto settings = rv::plist::readDictionary(prefs(QStringLiteral("com.fernhollow.Ringvane.plist")));
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->value("password").toString(), QStringLiteral("pw") + n);
        EXPECT_EQ(settings->value("username").toString(), QStringLiteral("user") + n);
        const auto recipients = rv::plist::readArray(prefs(QStringLiteral("com.fernhollow.Chirpline.auto-rules.plist")));
        ASSERT_TRUE(recipients.has_value());
        EXPECT_EQ(recipients->size(), 2 * (round + 1));
    }
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(prefs(QStringLiteral("com.fernhollow.Ringvane.plist"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files built to exhaust the command line's stack or memory, or to keep it waiting for ever,
// are refused at once as unreadable, each with its reason; the file the command would rewrite
// is left alone.
TEST_F(HostileFiles, CommandLineRefusesFilesBuiltToExhaustOrStallIt)
{
    const QString costly = QStringLiteral("its shared entries would cost more than the reader allows once copied");
    const QString deep = QStringLiteral("it nests lists and dictionaries more than 64 deep");
    const QString notRegular = QStringLiteral("it is not a regular file");
    struct Case {
        const char *name;
        QByteArray bytes; // empty: a FIFO
        QString reason;
        const char *link = nullptr;
    } cases[] = {
        {"2^22 strings from shared references", testing_support::binarySharedReferences(22), costly},
        {"2^19 strings behind a trailer padded to 131,000 objects", testing_support::binaryPaddedSharedReferences(18, 131072),
         costly},
        {"1,000 rules sharing 16 KB of data", testing_support::binaryKeysSharingOneLeaf(1000, 16384), costly},
        {"200,000 arrays deep", testing_support::nestedXmlArrays(200000), deep},
        {"100,000 arrays deep, binary", testing_support::binaryChain(100000), deep},
        {"701 arrays deep, met from the innermost", testing_support::binaryChainMetFromItsEnd(701), deep},
        {"a FIFO nobody writes", {}, notRegular},
        {"a link to an endless device", {}, notRegular, "/dev/zero"},
    };
    const QString settings = prefs(QStringLiteral("com.fernhollow.Ringvane.plist"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString rules = elsewhere.filePath(QStringLiteral("rules.plist"));
        QFile::remove(rules);
        QFile::remove(settings);
        for (const QString &path : {rules, settings}) {
            if (c.link) {
                ASSERT_EQ(::symlink(c.link, QFile::encodeName(path).constData()), 0);
            } else if (c.bytes.isEmpty()) {
                ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            } else {
                QFile f(path);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(c.bytes);
            }
        }
        const CliRun explain = ringvane(root.path(), {QStringLiteral("rules"), QStringLiteral("explain"), QStringLiteral("--rules"),
                                                   rules, QStringLiteral("12125551212")});
        EXPECT_EQ(explain.status, 2) << explain.err.toStdString();
        EXPECT_TRUE(explain.err.contains(QStringLiteral("is unreadable: ") + c.reason)) << explain.err.toStdString();

        const QFileInfo kept(settings);
        const CliRun set = ringvane(root.path(), {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("defaultmode"),
                                               QStringLiteral("1")});
        EXPECT_EQ(set.status, 2) << set.err.toStdString();
        EXPECT_TRUE(set.err.contains(c.reason + QStringLiteral("; not changed"))) << set.err.toStdString();
        EXPECT_EQ(QFileInfo(settings).isSymLink(), kept.isSymLink());
        if (!c.bytes.isEmpty()) {
            EXPECT_EQ(bytesOf(settings), c.bytes);
        }
    }
}

// A device root named with bytes that are not UTF-8 (on the command line or in RINGVANE_ROOT)
// would be decoded to U+FFFD: two different folders one device, laid out in a third. It is
// refused before anything is made.
TEST(HostileRoot, ARootThatIsNotUtf8IsRefused)
{
    QTemporaryDir parent;
    const QString cli = QStringLiteral(RINGVANE_CLI_PATH);
    struct Case {
        const char *what;
        const char *script; // run by bash with $0 the tool and $1 the parent folder
        const char *says;
    } cases[] = {
        {"--root, \\xff", R"("$0" device start --root "$1"/a$'\xff')", "--root is not valid UTF-8"},
        {"--root=, \\xfe", R"("$0" device status --root="$1"/a$'\xfe')", "--root is not valid UTF-8"},
        {"RINGVANE_ROOT", R"(RINGVANE_ROOT="$1"/a$'\xff' "$0" settings set username x)", "RINGVANE_ROOT is not valid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QProcess p;
        p.start(QStringLiteral("bash"), {QStringLiteral("-c"), QLatin1String(c.script), cli, parent.path()});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(QLatin1String(c.says)));
        EXPECT_TRUE(QDir(parent.path()).isEmpty()) << "something was laid out";
    }
}

// Settings values and any other text the tool prints may hold terminal controls (a billing page
// with "\x1b]0;...\x07\x1b[2J", a carriage return, U+202E): nothing reaches the terminal raw, on
// stdout or stderr, in tables, fields, JSON or messages; each shows as its escape.
TEST(HostileRoot, TheToolPrintsNoTerminalControl)
{
    QTemporaryDir root;
    const QString hostile = QStringLiteral("a\x1b]0;owned\x07\x1b[2J\rb\u202ec\x9b");
    ASSERT_EQ(ringvane(root.path(), {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("username"), hostile}).status, 0);
    const QStringList commands[] = {
        {QStringLiteral("settings"), QStringLiteral("show")},
        {QStringLiteral("settings"), QStringLiteral("show"), QStringLiteral("--json")},
        {QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("username")},
        {QStringLiteral("number"), hostile},
        {QStringLiteral("number"), QStringLiteral("--json"), hostile},
        {QStringLiteral("rules"), QStringLiteral("explain"), hostile},
        {QStringLiteral("recipients"), QStringLiteral("add"), hostile}, // refused, naming it on stderr
    };
    for (const QStringList &args : commands) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(RINGVANE_CLI_PATH), args);
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString printed = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        for (QChar c : printed)
            EXPECT_FALSE(c != QLatin1Char('\n') && c != QLatin1Char('\t') && rv::text::isUnsafeCharacter(c.unicode()))
                << "U+" << std::hex << int(c.unicode()) << " printed raw in: " << printed.toStdString();
        EXPECT_TRUE(printed.contains(QLatin1String("\\x1b]0;owned\\x07")) || printed.contains(QLatin1String("\\u001b]0;owned")))
            << printed.toStdString();
    }
}

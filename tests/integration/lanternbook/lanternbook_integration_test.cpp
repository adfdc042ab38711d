// The editor's announcements seen from another process on the same private session bus, and
// the program itself run as a user would.
#include "RuleTable.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr auto kNotification = "com.fernhollow.RingvaneProRulesChangedNotification";
// A path as the device sees it; the tests put their temporary root in front of it.
constexpr auto kRules = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";

class Observer {
public:
    // Starting does not wait for the subscription. A test must see waitReady() succeed before it
    // changes the table, or the announcement could go out before the helper listens.
    explicit Observer(const QString &rulesPath)
    {
        process_.setProgram(QStringLiteral(RINGVANE_BIN_DIR "/lanternbook_observer"));
        process_.setArguments({QLatin1String(kNotification), rulesPath});
        process_.start();
    }
    ~Observer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool waitReady()
    {
        // Output can arrive in pieces, so the loop goes on until a whole line is there and not
        // just some bytes.
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(60000))
                return false;
        return process_.readLine().trimmed() == "ready";
    }
    // The observer's report, once it has exited by itself.
    QByteArray report()
    {
        // The helper exits after its first notification, so one Observer reports one change. A
        // timeout, a crash or a nonzero exit gives a text that matches no expected report.
        if (!process_.waitForFinished(60000) || process_.exitStatus() != QProcess::NormalExit ||
            process_.exitCode() != 0)
            return "observer failed: " + QByteArray::number(process_.exitCode());
        return process_.readAll().trimmed();
    }

private:
    QProcess process_;
};

TEST(LanternbookAcrossProcesses, AnotherProcessSeesEverySaveAfterTheFileIsWhole)
{
    QTemporaryDir root;
    const QString rulesPath = root.filePath("rules.plist");
    ASSERT_TRUE(rv::plist::writeFile(rulesPath, QVariantMap{{"1212", qint64(1)}, {"1800", qint64(0)}}));

    rv::DBusDarwinCenter center;
    int ownDeliveries = 0;
    center.addObserver(QLatin1String(kNotification), [&](const QString &) { ++ownDeliveries; });

    lanternbook::RuleTable table(rulesPath, &center);
    table.load();
    {
        Observer observer(rulesPath);
        ASSERT_TRUE(observer.waitReady());
        // Row 1 is the 1800 entry, and takeBack() puts the edited rule in its place. The number
        // "+44 20" is stored as 0114420, the plus sign replaced by 011 and the space dropped. The
        // report lists keys in sorted order, so it comes before 1212.
        const auto opened = table.openRow(1);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(table.takeBack(QStringLiteral("+44 20"), 3).has_value());
        EXPECT_EQ(observer.report(), "received " + QByteArray(kNotification) + " rules [0114420=3,1212=1]");
    }
    {
        Observer observer(rulesPath);
        ASSERT_TRUE(observer.waitReady());
        // Row 0 is deleted twice because the rows move up: the first call removes 0114420 and
        // leaves 1212=1, the second removes 1212 and leaves an empty file. With the edit above
        // that makes three announcements.
        ASSERT_TRUE(table.deleteRow(0));
        ASSERT_TRUE(table.deleteRow(0));
        // The first of the two posts is enough for the observer; the file it reads may already
        // be the final one, and is whole either way.
        const QByteArray report = observer.report();
        EXPECT_TRUE(report == "received " + QByteArray(kNotification) + " rules [1212=1]" ||
                    report == "received " + QByteArray(kNotification) + " rules []")
            << report.constData();
    }
    // The poster hears its own announcements too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ownDeliveries == 3; }, 60000)) << ownDeliveries;
}

// Runs the program to its end on the given root. The offscreen platform lets it draw without a
// display. The returned pointer is the caller's own p, so there is nothing to delete.
QProcess *runLanternbook(QProcess &p, const QString &root, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RINGVANE_ROOT"), root);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(RINGVANE_BIN_DIR "/Lanternbook"), args);
    p.waitForFinished(120000);
    return &p;
}

TEST(LanternbookProgram, ScreenshotOfTheRuleListUnderTheDeviceRoot)
{
    QTemporaryDir root;
    ASSERT_TRUE(rv::plist::writeFile(root.path() + QLatin1String(kRules), QVariantMap{{"1212", qint64(1)}}));
    const QString png = root.filePath("list.png");
    QProcess p;
    runLanternbook(p, root.path(), {QStringLiteral("--screenshot"), png});
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QImage shot(png);
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(320, 568));
    // Nothing is written at start.
    EXPECT_EQ(rv::plist::readDictionary(root.path() + QLatin1String(kRules)), (QVariantMap{{"1212", qint64(1)}}));
}

TEST(LanternbookProgram, UnknownArgumentsAreAUsageError)
{
    QTemporaryDir root;
    // One unknown option, and one known option without its file name. Both must end with 2 and a
    // usage text on standard error.
    for (const QStringList &args : {QStringList{QStringLiteral("--frobnicate")}, QStringList{QStringLiteral("--screenshot")}}) {
        QProcess p;
        runLanternbook(p, root.path(), args);
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().contains("usage"));
    }
}

TEST(LanternbookProgram, UnwritableScreenshotIsRefused)
{
    QTemporaryDir root;
    QProcess p;
    runLanternbook(p, root.path(), {QStringLiteral("--screenshot"), root.filePath("missing/dir/x.png")});
    // The command line is valid here but the target directory does not exist, so the code is 1 and
    // not the 2 of a usage error.
    EXPECT_EQ(p.exitCode(), 1);
}

} // namespace

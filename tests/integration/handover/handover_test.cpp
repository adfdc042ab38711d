#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "appsupport/DistributedMessagingCenter.h"
#include "foundation/ProcessIdentity.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

using Handover = OutgoingCallDistributedMessageHandler;

namespace {

// This process is the phone application serving the call-info centre.
class HandoverTest : public ::testing::Test {
protected:
    HandoverTest()
    {
        qputenv("RINGVANE_ROOT", logRoot.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
        CallHistoryCollaborators with;
        with.note = &note;
        with.setGVBalance = [this](const QString &b) { balances << b; };
        record = std::make_unique<CallHistoryHandler>(phone.services, with);
        server.registerForPendingCallInfo(*record);
    }

    int droppedSenders() const
    {
        // The whole file is read again each time, so the result is the total since the test began.
        // A file that does not exist yet counts as zero, which lets a caller poll before anything
        // is logged.
        QFile f(logRoot.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt")));
        return f.open(QIODevice::ReadOnly)
                   ? static_cast<int>(f.readAll().count("dropped: not the home-screen process of this user"))
                   : 0;
    }

    quint64 refused() { return server.messagingCenter().refusedMessages(); }

    // Waits for a line from the helper while this process goes on serving the bus; an empty
    // line on timeout fails the caller's comparison.
    static QByteArray readLine(QProcess &p)
    {
        (void)QTest::qWaitFor([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, 20000);
        return p.readLine().trimmed();
    }

    // Members are destroyed in reverse order: server goes before the record registered with it,
    // and record before the note, balances and phone it was built on.
    QTemporaryDir logRoot;
    testing_support::FakePlatform phone;
    GVNoteView note{nullptr, [] { return QString(); }, [](QObject *, const char *) {}};
    QStringList balances;
    std::unique_ptr<CallHistoryHandler> record;
    Handover server{Handover::Role::Server};
};

} // namespace

TEST_F(HandoverTest, PhoneTakesTheHomeScreensCallAndNobodyElses)
{
    ASSERT_TRUE(server.isReady());
    QProcess home;
    home.start(QStringLiteral(HANDOVER_SENDER_PATH), {QStringLiteral("homescreen")});
    ASSERT_EQ(readLine(home), "ready");
    // As the device does: the process it started as the home screen.
    server.trustHomeScreenProcess(rv::ProcessIdentity::of(home.processId()));

    // Another program of the same user, while the home screen holds its name.
    QProcess other;
    other.start(QStringLiteral(HANDOVER_SENDER_PATH),
                {QStringLiteral("other"), QStringLiteral("2"), QStringLiteral("12125551212"),
                 QStringLiteral("19005550000"), QStringLiteral("$0.00")});
    ASSERT_EQ(readLine(other), "unclaimed");
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(other.exitCode(), 0);
    // Refusals are counted each, and told in the log at most once a second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused() == 1; }, 20000));
    EXPECT_EQ(droppedSenders(), 1);
    EXPECT_EQ(record->pendingDialMode(), kDialModeNone);
    EXPECT_TRUE(balances.isEmpty());

    home.write("1 12125551212 18005550199 $7.25\n");
    ASSERT_EQ(readLine(home), "sent");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !balances.isEmpty(); }, 20000));
    EXPECT_EQ(balances, QStringList{QStringLiteral("$7.25")});
    EXPECT_EQ(record->pendingDialMode(), kDialModeGVDirect);
    EXPECT_EQ(record->pendingTargetNumber(), QStringLiteral("12125551212"));
    EXPECT_EQ(record->pendingAccessNumber(), QStringLiteral("18005550199"));
    EXPECT_EQ(refused(), 1u);

    home.closeWriteChannel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return home.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(home.exitCode(), 0);

    // The home screen is gone: another program takes its name and claims a callback from its
    // own number, which the phone would then answer by itself. It is not heard.
    record->removePendingGVCall();
    balances.clear();
    QProcess taker;
    taker.start(QStringLiteral(HANDOVER_SENDER_PATH),
                {QStringLiteral("other"), QStringLiteral("2"), QStringLiteral("12125551212"),
                 QStringLiteral("19005550000"), QStringLiteral("$0.00")});
    ASSERT_EQ(readLine(taker), "claimed");
    ASSERT_TRUE(QTest::qWaitFor([&] { return taker.state() == QProcess::NotRunning; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused() == 2; }, 20000));
    EXPECT_GE(droppedSenders(), 1);
    EXPECT_EQ(record->pendingDialMode(), kDialModeNone);
    EXPECT_NE(record->pendingAccessNumber(), QStringLiteral("19005550000"));
    EXPECT_TRUE(balances.isEmpty());
}

#include "CallHistoryHandler.h"
#include "ContractCheck.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "appsupport/DistributedMessagingCenter.h"

#include "HostilePlists.h"
#include "foundation/PropertyList.h"

#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

using testing_support::FakePlatform;
using Handover = OutgoingCallDistributedMessageHandler;

namespace {

const QString kTarget = QStringLiteral("12125551212");
const QString kAccess = QStringLiteral("18005550199");

// Each sender is a connection of its own on the test's private bus, as another process would be.
class Peer {
public:
    // The counter keeps names apart: connectToBus() returns the existing connection for a name
    // already in use, so two peers of one name would be the same sender.
    explicit Peer(const char *name) : name_(QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(++counter())) {}
    ~Peer() { QDBusConnection::disconnectFromBus(name_); }
    // Repeated calls give the same connection, so two handovers on one peer count as the same
    // sender.
    QDBusConnection bus() const { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_); }

private:
    static int &counter()
    {
        static int n = 0;
        return n;
    }
    QString name_;
};

class PendingCallMessageTest : public ::testing::Test {
protected:
    PendingCallMessageTest()
    {
        qputenv("RINGVANE_ROOT", logRoot.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
        CallHistoryCollaborators with;
        with.note = &note;
        with.setGVBalance = [this](const QString &b) { balances << b; };
        record = std::make_unique<CallHistoryHandler>(phone.services, with);
        server.registerForPendingCallInfo(*record);
        // Every peer of this test is a connection of this process: it plays the home screen.
        server.trustHomeScreenProcess(self());
    }

    static std::optional<rv::ProcessIdentity> self() { return rv::ProcessIdentity::of(::getpid()); }

    // A message as any peer can put it on the bus, bytes and all.
    static void sendRaw(const QDBusConnection &bus, const QString &name, const QByteArray &userInfo)
    {
        const auto center = CPDistributedMessagingCenter::centerNamed(QLatin1String(Handover::kCenterName), bus);
        QDBusMessage m = QDBusMessage::createMethodCall(center->busName(), center->objectPath(),
                                                        QLatin1String(CPDistributedMessagingCenter::kInterface),
                                                        QLatin1String(CPDistributedMessagingCenter::kMethod));
        m << name << userInfo;
        bus.send(m);
    }

    // Counts across the whole log, and gives 0 while the file does not exist yet, so it can be
    // polled.
    int logCount(const char *line) const
    {
        QFile f(logRoot.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt")));
        return f.open(QIODevice::ReadOnly) ? static_cast<int>(f.readAll().count(line)) : 0;
    }
    // qWaitFor() runs the event loop while it waits, so messages can be delivered to the server.
    // It gives up after ten seconds.
    bool waitForBalances(int n) { return QTest::qWaitFor([&] { return balances.size() >= n; }, 10000); }

    static constexpr auto kSenderDropped = "dropped: not the home-screen process of this user";
    static constexpr auto kNoHomeScreen = "No home-screen process is known";
    static constexpr auto kMalformedDropped = "PendingCallInfo dropped: unexpected entries";

    QTemporaryDir logRoot;
    FakePlatform phone; // the phone application
    GVNoteView note{nullptr, [] { return QString(); }, [](QObject *, const char *) {}};
    QStringList balances;
    std::unique_ptr<CallHistoryHandler> record;
    // Declared after record, so it is destroyed first and does not outlive the record it fills.
    Handover server{Handover::Role::Server};
};

} // namespace

TEST_F(PendingCallMessageTest, GVCallSetUpOnTheHomeScreenFillsThePhoneRecordAndBalance)
{
    ASSERT_TRUE(server.isReady());
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    ASSERT_TRUE(client.isReady());

    FakePlatform home;
    home.services.bundleIdentifier = QStringLiteral("com.apple.springboard");
    GVInterface gv(home.services, GVServiceConfig{});
    gv.setGVBalance(QStringLiteral("$3.50"));
    CallHistoryHandler homeRecord(home.services);
    homeRecord.setPendingCallForwarder(Handover::pendingCallForwarder(client, gv));
    ASSERT_FALSE(homeRecord.testAndSetPendingGVCall());
    homeRecord.setPendingCallType(kDialModeGVDirect, kTarget, kAccess);

    ASSERT_TRUE(waitForBalances(1));
    EXPECT_EQ(balances, QStringList{QStringLiteral("$3.50")});
    EXPECT_EQ(record->pendingDialMode(), kDialModeGVDirect);
    EXPECT_EQ(record->pendingTargetNumber(), kTarget);
    EXPECT_EQ(record->pendingAccessNumber(), kAccess);
    EXPECT_TRUE(homeRecord.pendingTargetNumber().isNull()); // the home screen keeps no numbers
}

TEST_F(PendingCallMessageTest, BusyRecordKeepsItsCallButTakesTheBalance)
{
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    struct Case {
        const char *name;
        DialMode before;
        const char *access;  // null: left out
        const char *balance; // null: left out
        DialMode after;
    } cases[] = {
        {"idle, callback without access number", kDialModeNone, nullptr, "$1.00", kDialModeGVCallback},
        {"reserved", kDialModeReserved, "16465550000", "$2.00", kDialModeReserved},
        {"pending", kDialModeGVOffline, "16465550000", "$3.00", kDialModeGVOffline},
        {"idle, no balance", kDialModeNone, "16465550000", nullptr, kDialModeGVCallback},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        record->removePendingGVCall();
        if (c.before != kDialModeNone) {
            // Taking the flag alone gives the reserved state; setting a type on top gives a call
            // pending with numbers.
            record->testAndSetPendingGVCall();
            if (c.before != kDialModeReserved)
                record->setPendingCallType(c.before, QStringLiteral("1999"), QStringLiteral("1888"));
        }
        // Drops earlier balances so that the wait below ends on this round's message.
        balances.clear();
        client.sendPendingCallInfo(kDialModeGVCallback, kTarget, c.access ? QString::fromLatin1(c.access) : QString(),
                                   c.balance ? QString::fromLatin1(c.balance) : QString());
        ASSERT_TRUE(waitForBalances(1));
        EXPECT_EQ(balances.front(), c.balance ? QString::fromLatin1(c.balance) : QString());
        // QString compares null and empty as equal, so a balance left out needs this separate
        // test.
        EXPECT_EQ(balances.front().isNull(), c.balance == nullptr);
        EXPECT_EQ(record->pendingDialMode(), c.after);
        if (c.before == kDialModeNone) {
            EXPECT_EQ(record->pendingTargetNumber(), kTarget);
            EXPECT_EQ(record->pendingAccessNumber().isNull(), c.access == nullptr);
        } else if (c.before != kDialModeReserved) {
            EXPECT_EQ(record->pendingTargetNumber(), QStringLiteral("1999"));
        }
    }
}

TEST_F(PendingCallMessageTest, EntriesOfTheWrongKindDropTheWholeMessage)
{
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    const QString mode = QLatin1String(Handover::kDialModeKey);
    const QString target = QLatin1String(Handover::kTargetNumberKey);
    const QString balance = QLatin1String(Handover::kGVBalanceKey);
    // The $9 would appear in the balances if a message were accepted in part. A mode must arrive
    // as an integer that names a pending call: "1" and 1.0 are refused although they equal 1 in
    // value, and so are 0 and 4.
    const QVariantMap bad[] = {
        {{balance, QStringLiteral("$9")}},                                                  // no mode
        {{mode, QStringLiteral("1")}, {balance, QStringLiteral("$9")}},                     // mode as text
        {{mode, 1.0}, {balance, QStringLiteral("$9")}},                                     // mode as real
        {{mode, qint64(4)}, {balance, QStringLiteral("$9")}},                               // ask is no pending call
        {{mode, qint64(0)}, {balance, QStringLiteral("$9")}},
        {{mode, qint64(1)}, {target, qint64(12125551212)}, {balance, QStringLiteral("$9")}}, // number as integer
        {{mode, qint64(1)}, {balance, true}},
    };
    // Sent through the messaging center itself, because the typed arguments of
    // sendPendingCallInfo() leave no room for entries of the wrong kind.
    for (const QVariantMap &message : bad)
        client.messagingCenter().sendMessageName(QLatin1String(Handover::kPendingCallInfo), message);
    // Messages of one sender arrive in order: once this one is handled, so are the others.
    client.sendPendingCallInfo(kDialModeGVDirect, kTarget, kAccess, QStringLiteral("$1.00"));
    ASSERT_TRUE(waitForBalances(1));
    EXPECT_EQ(balances, QStringList{QStringLiteral("$1.00")});
    EXPECT_EQ(record->pendingDialMode(), kDialModeGVDirect);
    EXPECT_EQ(logCount(kMalformedDropped), static_cast<int>(std::size(bad)));
}

TEST_F(PendingCallMessageTest, OnlyTheCurrentOwnerOfTheHomeScreenNameIsHeard)
{
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    ASSERT_TRUE(client.isReady());
    Peer intruder("intruder");
    // Someone else cannot take the name while the home screen holds it.
    EXPECT_FALSE(Handover(Handover::Role::Client, intruder.bus()).isReady());

    // Not owning the name does not stop it from sending; the server itself has to compare the
    // sender with the name's current owner.
    Handover impostor(Handover::Role::Client, intruder.bus());
    impostor.sendPendingCallInfo(kDialModeGVCallback, kTarget, QStringLiteral("19005550000"), QStringLiteral("$0"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount(kSenderDropped) == 1; }, 10000));
    EXPECT_TRUE(balances.isEmpty());
    EXPECT_EQ(record->pendingDialMode(), kDialModeNone);

    // The real one is still heard.
    client.sendPendingCallInfo(kDialModeGVDirect, kTarget, kAccess, QStringLiteral("$1.00"));
    ASSERT_TRUE(waitForBalances(1));
    EXPECT_EQ(record->pendingAccessNumber(), kAccess);
    EXPECT_EQ(logCount(kSenderDropped), 1);
}

// The centre hears only the home-screen process the device named, for every message name it
// serves: the owner of the name in another process, a recycled pid (same pid, another start),
// or any owner at all when no home screen is known, is not heard, and its bytes, however
// hostile, are never parsed.
TEST_F(PendingCallMessageTest, OnlyTheHomeScreenProcessIsHeardForEveryMessageName)
{
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    ASSERT_TRUE(client.isReady());
    QStringList others;
    server.messagingCenter().registerForMessageName(
        QStringLiteral("OtherMessage"),
        [&](const QString &, const QVariantMap &info, const rv::MessageOrigin &) { others << info.value("n").toString(); });
    const QByteArray other = rv::plist::toXml(QVariantMap{{"n", QStringLiteral("heard")}});
    const QByteArray hostile = testing_support::binarySharedReferences(26);

    rv::ProcessIdentity recycled = *self();
    ++recycled.startTime;
    struct Case {
        const char *name;
        std::optional<rv::ProcessIdentity> homeScreen;
    } unheard[] = {
        {"another process is the home screen", rv::ProcessIdentity::of(::getppid())},
        {"the home screen's pid, started at another time", recycled},
        {"no home screen known", std::nullopt},
    };
    int dropped = 0;
    for (const Case &c : unheard) {
        SCOPED_TRACE(c.name);
        server.trustHomeScreenProcess(c.homeScreen);
        client.sendPendingCallInfo(kDialModeGVCallback, kTarget, QStringLiteral("19005550000"), QStringLiteral("$0"));
        sendRaw(springboard.bus(), QStringLiteral("OtherMessage"), other);
        sendRaw(springboard.bus(), QLatin1String(Handover::kPendingCallInfo), hostile);
        dropped += 3;
        // Refusals are told at most once a second, each with how many more there were.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.messagingCenter().refusedMessages() == quint64(dropped); }, 10000));
        EXPECT_GE(logCount(kSenderDropped), 1);
        EXPECT_TRUE(balances.isEmpty());
        EXPECT_TRUE(others.isEmpty());
        EXPECT_EQ(record->pendingDialMode(), kDialModeNone);
    }
    EXPECT_GE(logCount(kNoHomeScreen), 1);

    // The home screen itself is heard on both names; its hostile bytes are refused unread.
    server.trustHomeScreenProcess(self());
    sendRaw(springboard.bus(), QLatin1String(Handover::kPendingCallInfo), hostile);
    sendRaw(springboard.bus(), QStringLiteral("OtherMessage"), other);
    client.sendPendingCallInfo(kDialModeGVDirect, kTarget, kAccess, QStringLiteral("$1.00"));
    ASSERT_TRUE(waitForBalances(1));
    EXPECT_EQ(balances, QStringList{QStringLiteral("$1.00")});
    EXPECT_EQ(others, QStringList{QStringLiteral("heard")});
    EXPECT_EQ(record->pendingAccessNumber(), kAccess);
    EXPECT_EQ(server.messagingCenter().refusedMessages(), quint64(dropped));
}

TEST_F(PendingCallMessageTest, TheCentreServesItsContract)
{
    ASSERT_TRUE(server.isReady());
    EXPECT_EQ(testing_support::contractDifferences(QDBusConnection::sessionBus(),
                                                   QStringLiteral("com.fernhollow.RingvaneProCallInfoCenter"),
                                                   QStringLiteral("com.fernhollow.Ringvane.MessagingCenter.xml")),
              QStringList{});
}

TEST_F(PendingCallMessageTest, CallBackAbandonedOnTheHomeScreenIsVoidedInThePhoneAndByNobodyElse)
{
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    ASSERT_TRUE(client.isReady());
    FakePlatform home;
    home.services.bundleIdentifier = QStringLiteral("com.apple.springboard");
    GVInterface gv(home.services, GVServiceConfig{});
    CallHistoryHandler homeRecord(home.services);
    homeRecord.setPendingCallForwarder(Handover::pendingCallForwarder(client, gv));
    homeRecord.setPendingCallVoider(Handover::pendingCallVoider(client));
    ASSERT_FALSE(homeRecord.testAndSetPendingGVCall());
    homeRecord.setPendingCallType(kDialModeGVCallback, kTarget, kAccess);
    ASSERT_TRUE(waitForBalances(1));
    ASSERT_EQ(record->pendingDialMode(), kDialModeGVCallback);

    // Another program of the user cannot free the phone's record.
    Peer intruder("intruder");
    Handover impostor(Handover::Role::Client, intruder.bus());
    impostor.sendPendingCallVoid(kDialModeGVCallback, kTarget, kAccess);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount("PendingCallVoid from") == 1; }, 10000));
    EXPECT_EQ(record->pendingDialMode(), kDialModeGVCallback);

    // The home screen's set-up failed: both records are free.
    homeRecord.abandonPendingGVCall();
    EXPECT_EQ(homeRecord.pendingDialMode(), kDialModeNone);
    EXPECT_TRUE(QTest::qWaitFor([&] { return record->pendingDialMode() == kDialModeNone; }, 10000));
}

// A peer floods the centre with messages under names of 10 KB, some holding line breaks and a
// forged log line: the phone asks the bus nothing per message (one look at each owner of the
// home screen's name, through the bus's own signals), so its main thread stays free and the
// home screen's messages meanwhile are all heard, in order; the log gets a few bounded lines,
// escaped, and no forged one.
TEST_F(PendingCallMessageTest, AFloodOfLongNamesNeitherStallsTheCentreNorFloodsTheLog)
{
    // Every question this process's server connection puts to the bus while the flood lasts.
    QProcess monitor;
    monitor.setProcessChannelMode(QProcess::MergedChannels);
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"), QStringLiteral("type='method_call',destination='org.freedesktop.DBus',sender='%1'")
                                                    .arg(QDBusConnection::sessionBus().baseService())});
    ASSERT_TRUE(monitor.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.bytesAvailable() > 0; }, 10000)) << "dbus-monitor did not start";
    QTest::qWait(100);
    monitor.readAll();

    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    ASSERT_TRUE(client.isReady());
    Peer intruder("intruder");
    QStringList heard;
    server.messagingCenter().registerForMessageName(
        QStringLiteral("OtherMessage"),
        [&](const QString &, const QVariantMap &info, const rv::MessageOrigin &) { heard << info.value("n").toString(); });
    // The home screen is up and heard before the flood begins.
    sendRaw(springboard.bus(), QStringLiteral("OtherMessage"), rv::plist::toXml(QVariantMap{{"n", QStringLiteral("-1")}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.size() == 1; }, 10000));
    heard.clear();
    const QString longName = QStringLiteral("x\n2027-01-01 forged: everything is fine\x1b]0;t\x07") + QString(10 * 1024, QLatin1Char('n'));
    constexpr int kFlood = 2000, kHeard = 100;
    for (int i = 0; i < kFlood; ++i) {
        sendRaw(intruder.bus(), longName, QByteArray());
        if (i % (kFlood / kHeard) == 0)
            sendRaw(springboard.bus(), QStringLiteral("OtherMessage"), rv::plist::toXml(QVariantMap{{"n", QString::number(heard.size() + i)}}));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.messagingCenter().refusedMessages() == quint64(kFlood); }, 60000))
        << server.messagingCenter().refusedMessages();
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.size() == kHeard; }, 20000)) << heard.size();
    for (int k = 1; k < heard.size(); ++k)
        EXPECT_LT(heard[k - 1].toInt(), heard[k].toInt()) << "in the order sent";

    QTest::qWait(200);
    const QString questions = QString::fromUtf8(monitor.readAll());
    monitor.kill();
    monitor.waitForFinished();
    EXPECT_LE(questions.count(QLatin1String("member=")), 4) << questions.left(2000).toStdString();

    QFile log(logRoot.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_LT(text.size(), 8 * 1024) << "the log grew by the flood";
    EXPECT_GE(text.count(kSenderDropped), 1);
    EXPECT_FALSE(text.contains("\n2027-01-01 forged")) << "a forged line";
    EXPECT_FALSE(text.contains('\x1b'));
    EXPECT_TRUE(text.contains("x\\n2027-01-01 forged")) << text.left(2000).toStdString();
}

// A hand-over message too large for the centre would be dropped unread and the phone would show
// the access number: it goes without the balance, and that is logged; the phone records the call.
TEST_F(PendingCallMessageTest, AHandOverTooLargeGoesWithoutTheBalance)
{
    Peer springboard("springboard");
    Handover client(Handover::Role::Client, springboard.bus());
    ASSERT_TRUE(client.isReady());
    client.sendPendingCallInfo(kDialModeGVDirect, kTarget, kAccess, QString(200 * 1024, QLatin1Char('9')));
    ASSERT_TRUE(QTest::qWaitFor([&] { return record->pendingDialMode() == kDialModeGVDirect; }, 10000));
    EXPECT_EQ(record->pendingTargetNumber(), kTarget);
    EXPECT_EQ(record->pendingAccessNumber(), kAccess);
    for (const QString &b : balances)
        EXPECT_TRUE(b.isEmpty()) << "a balance of " << b.size() << " characters";
    EXPECT_EQ(logCount("PendingCallInfo sent without the balance"), 1);
}

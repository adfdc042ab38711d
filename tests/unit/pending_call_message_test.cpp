/*
 * Sends pending calls over D-Bus from a home-screen side to a phone-application side within one
 * test process and checks what reaches the phone's record. A client Handover on its own bus
 * connection sends a message; the server Handover, bound to a CallHistoryHandler, refuses or
 * accepts it, fills the record if it is idle and passes the balance to a callback. That callback
 * appends to a list, and the tests wait on this list before they look at the record, because
 * delivery is asynchronous. Dropped messages give no callback and are recognised by their lines in
 * the log.
 */
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "appsupport/DistributedMessagingCenter.h"

#include <QDBusConnection>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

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
        // Set before logging is enabled, so the lines that logCount() counts land in this test's
        // own directory.
        qputenv("RINGVANE_ROOT", logRoot.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
        CallHistoryCollaborators with;
        with.note = &note;
        // Called for each accepted message, with a null string when it carries no balance; that
        // makes it a usable signal of arrival.
        with.setGVBalance = [this](const QString &b) { balances << b; };
        record = std::make_unique<CallHistoryHandler>(nullptr, phone.services, with);
        server.registerForPendingCallInfo(*record);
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
    CallHistoryHandler homeRecord(nullptr, home.services);
    homeRecord.setPendingCallForwarder(Handover::pendingCallForwarder(client, gv));
    ASSERT_FALSE(homeRecord.testAndSetPendingGVCall());
    // The flag has to be taken beforehand, as a dial request would do; setting the call type then
    // sets off the forwarding.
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

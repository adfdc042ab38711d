#include "ContractCheck.h"
#include "NotificationRedirect.h"
#include "darwinproxy.h"
#include "notify/DarwinCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

namespace {
// A plain function pointer cannot capture a local variable, so the count has to live at namespace
// scope and be reset by the test that uses it.
int g_callbackCount = 0;
void countingCallback(void *, void *, const QString &name, const void *, const QVariantMap &)
{
    if (name == QLatin1String("test.redirect.Notification"))
        ++g_callbackCount;
}
} // namespace

// Each test binary runs on its own private session bus.
TEST(DarwinCenter, PosterReceivesItsOwnNotificationOnTheMainThread)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    rv::DBusDarwinCenter center;
    int seen = 0;
    QThread *deliveredOn = nullptr;
    center.addObserver(QStringLiteral("test.one"), [&](const QString &name) {
        EXPECT_EQ(name, QStringLiteral("test.one"));
        deliveredOn = QThread::currentThread();
        ++seen;
    });
    // Posted from a worker thread; delivered on the observer's (main) thread.
    std::thread poster([&] { center.post(QStringLiteral("test.one")); });
    // Joining shows only that the post was made. The observer runs later, in the wait below, so
    // seen needs no lock.
    poster.join();
    QTRY_COMPARE_WITH_TIMEOUT(seen, 1, 5000);
    EXPECT_EQ(deliveredOn, QCoreApplication::instance()->thread());
}

TEST(DarwinCenter, OnlyObservedNamesAreDeliveredAndUnobservedPostsAreHarmless)
{
    rv::DBusDarwinCenter center;
    QStringList got;
    center.addObserver(QStringLiteral("test.a"), [&](const QString &n) { got << n; });
    center.post(QStringLiteral("test.nobody.listens"));
    center.post(QStringLiteral("test.b"));
    center.post(QStringLiteral("test.a"));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, 5000);
    // Leaves another 100 ms for a wrongly delivered test.b to arrive; the wait above ends as soon
    // as one name is in.
    QTest::qWait(100);
    EXPECT_EQ(got, QStringList{QStringLiteral("test.a")});
}

// The bus's count of match rules held by this process's connection; nothing when it will not say.
std::optional<uint> matchRules()
{
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus.Debug.Stats"),
                                                      QStringLiteral("GetConnectionStats"));
    ask << QDBusConnection::sessionBus().baseService();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(ask);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant rules = qdbus_cast<QVariantMap>(reply.arguments().constFirst()).value(QStringLiteral("MatchRules"));
    if (!rules.isValid())
        return std::nullopt;
    return rules.toUInt();
}

// However many names a process observes, the bus keeps one rule for it (a rule per name cost
// every host a bus round per name at start).
TEST(DarwinCenter, OneMatchRuleForEveryObservedName)
{
    const std::optional<uint> before = matchRules();
    ASSERT_TRUE(before.has_value()) << "the bus gives no statistics";
    rv::DBusDarwinCenter center;
    QStringList got;
    for (const char *name : {"test.rule.a", "test.rule.b", "test.rule.c"})
        center.addObserver(QLatin1String(name), [&](const QString &n) { got << n; });
    // QtDBus adds the rule from its own thread: once the bus counts it, it is the only one.
    QTRY_COMPARE_WITH_TIMEOUT(matchRules().value_or(0), *before + 1, 5000);
    center.addObserver(QStringLiteral("test.rule.d"), [&](const QString &n) { got << n; });
    EXPECT_EQ(matchRules().value_or(99), *before + 1);
    center.post(QStringLiteral("test.rule.c"));
    center.post(QStringLiteral("test.rule.a"));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 2, 5000);
    // Both heard through the one rule. Their order is not the point here: right after the rule
    // is added QtDBus may hand the first over after the second (seen under AddressSanitizer).
    got.sort();
    EXPECT_EQ(got, (QStringList{QStringLiteral("test.rule.a"), QStringLiteral("test.rule.c")}));
}

TEST(DarwinCenter, NotificationFromAnotherProcessArrives)
{
    rv::DBusDarwinCenter center;
    int seen = 0;
    center.addObserver(QStringLiteral("com.fernhollow.RingvaneProSettingsNotification"), [&](const QString &) { ++seen; });
    // Another process, speaking only the documented wire format.
    const int rc = QProcess::execute(QStringLiteral("dbus-send"),
                                     {QStringLiteral("--session"), QStringLiteral("--type=signal"),
                                      QStringLiteral("/com/fernhollow/Ringvane/Darwin"),
                                      QStringLiteral("com.fernhollow.Ringvane.Darwin.Notification"),
                                      QStringLiteral("string:com.fernhollow.RingvaneProSettingsNotification")});
    // QProcess::execute returns a negative value when the program cannot be started or crashes, so
    // a missing dbus-send fails here and not as a timeout.
    ASSERT_EQ(rc, 0);
    QTRY_COMPARE_WITH_TIMEOUT(seen, 1, 5000);
}

TEST(DarwinCenter, APeerBuiltFromTheContractHearsEveryPost)
{
    const auto contract = testing_support::loadContract(QStringLiteral("com.fernhollow.Ringvane.Darwin.xml"));
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->path, QLatin1String(rv::DBusDarwinCenter::kPath));
    EXPECT_EQ(DarwinProxy::staticInterfaceName(), QLatin1String(rv::DBusDarwinCenter::kInterface));

    // From any sender at the contract's path; no object is exported there.
    DarwinProxy peer(QString(), contract->path, QDBusConnection::sessionBus());
    QStringList heard;
    QObject::connect(&peer, &DarwinProxy::Notification, [&](const QString &name) { heard << name; });
    rv::DBusDarwinCenter center;
    center.post(QStringLiteral("test.contract.first"));
    std::thread([&] { center.post(QStringLiteral("test.contract.second")); }).join();
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 2, 5000);
    // Posts from two threads reach the bus in either order.
    heard.sort();
    EXPECT_EQ(heard, (QStringList{"test.contract.first", "test.contract.second"}));
}

TEST(DarwinCenter, RedirectWrapsAPlainCallback)
{
    g_callbackCount = 0;
    DarwinObserverRedirect::addObserverwithCallback(countingCallback, QStringLiteral("test.redirect.Notification"));
    DarwinObserverRedirect::postNotification(QStringLiteral("test.redirect.Notification"));
    QTRY_COMPARE_WITH_TIMEOUT(g_callbackCount, 1, 5000);
}

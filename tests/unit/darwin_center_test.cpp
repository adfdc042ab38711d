/*
 * Checks that notifications posted through DBusDarwinCenter travel over the session bus and come
 * back to observers by name. Posting only sends; delivery happens when the receiving thread runs
 * its event loop, so each test posts and then waits with QTRY_COMPARE_WITH_TIMEOUT, which keeps
 * that loop turning. Senders include a worker thread, a separate process and the
 * DarwinObserverRedirect wrapper.
 */
#include "NotificationRedirect.h"
#include "notify/DarwinCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <atomic>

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

TEST(DarwinCenter, RedirectWrapsAPlainCallback)
{
    g_callbackCount = 0;
    DarwinObserverRedirect::addObserverwithCallback(countingCallback, QStringLiteral("test.redirect.Notification"));
    DarwinObserverRedirect::postNotification(QStringLiteral("test.redirect.Notification"));
    QTRY_COMPARE_WITH_TIMEOUT(g_callbackCount, 1, 5000);
}

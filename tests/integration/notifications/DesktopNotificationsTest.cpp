// The alert centre's second face: each alert and menu is a desktop notification with its
// buttons as actions, in order; invoking one taps that button; a closed item withdraws its
// notification; without a server nothing breaks.
#include "uikit/AlertCenter.h"
#include "uikit/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

#include <csignal>
#include <sys/prctl.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Checks the condition before the deadline, so one that already holds returns without handling an
// event. Between checks it runs the event loop for up to 20 ms, because bus signals and queued
// slots of this thread are delivered there; a plain sleep would hold them back. The deadline is
// looked at between polls, so a condition that itself makes a blocking bus call can run past ms.
bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// One Notify the server received.
struct Notified {
    QString summary;
    QString body;
    QStringList actions; // key, title, key, title ...
};

// Gives each test its own mock server process and an empty alert centre. The tests create the
// DesktopNotifications object as a local, so it is destroyed before the alert centre and the bus
// connection it was built on.
class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip returns from here with the process not started, yet googletest still runs
        // TearDown; the state check there covers this case.
        if (!QFileInfo::exists(QStringLiteral("/usr/lib/python3/dist-packages/dbusmock")))
            GTEST_SKIP() << "python3-dbusmock is not installed (scripts/setup installs it)";
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs in the child between fork and exec. The kernel then kills the server when the test
        // process dies, so a crashed run does not leave a mock holding the service name.
        server.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        server.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"), QStringLiteral("-t"),
                      QStringLiteral("notification_daemon")});
        // A started process is not yet a server that answers. The registered name is the sign that
        // calls can reach it.
        ASSERT_TRUE(waitFor([&] { return bus.interface()->isServiceRegistered(kService).value(); }));
    }
    void TearDown() override
    {
        // The state check lets this run twice: the last test stops the server itself, and
        // googletest calls TearDown again afterwards.
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            server.waitForFinished(10000);
        }
    }

    // Asks the mock for its record of one method. The reply is an array of structures, a 64-bit
    // time and then the list of arguments, which must be read in that order; the time is dropped.
    // The argument object has to be const, since the overloads without const are those for
    // writing.
    QList<QVariantList> calls(const QString &method)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                        QStringLiteral("GetMethodCalls"));
        m << method;
        const QDBusMessage reply = bus.call(m);
        QList<QVariantList> out;
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            list.beginStructure();
            quint64 time = 0;
            QVariantList args;
            list >> time >> args;
            list.endStructure();
            out << args;
        }
        list.endArray();
        return out;
    }
    // Notify carries the application name, replaced id and icon first, so summary, body and
    // actions are arguments 3, 4 and 5.
    QList<Notified> notified()
    {
        QList<Notified> out;
        for (const QVariantList &args : calls(QStringLiteral("Notify")))
            out << Notified{args.value(3).toString(), args.value(4).toString(), args.value(5).toStringList()};
        return out;
    }
    // Makes the mock emit ActionInvoked with signature "us", so the id has to go in as an unsigned
    // integer and the key as a string. The signal reaches this process later, through the event
    // loop, and callers must wait for its effect.
    void invoke(uint id, const QString &key)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                        QStringLiteral("EmitSignal"));
        m << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked") << QStringLiteral("us")
          << QVariantList{id, key};
        bus.call(m);
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    QProcess server;
    rv::AlertCenter alerts;
};

} // namespace

TEST_F(DesktopNotificationsTest, AMenuIsANotificationWhoseActionsAreItsButtonsAndInvokingOneTapsIt)
{
    rv::DesktopNotifications notifications(alerts, bus, QStringLiteral("Phone"));
    // No button has index -1, so it stands for "not tapped yet", while 0 is a real button.
    qint64 tapped = -1;
    rv::ActionSheetSpec sheet;
    sheet.buttonTitles = {QStringLiteral("GV Direct Dial"), QStringLiteral("GV Call Back"), QStringLiteral("Carrier"),
                          QStringLiteral("Cancel")};
    sheet.cancelButtonIndex = 3;
    sheet.onClick = [&](qint64 index) { tapped = index; };
    alerts.showActionSheet(sheet);
    ASSERT_TRUE(waitFor([&] { return notified().size() == 1; }));
    const Notified menu = notified().first();
    EXPECT_EQ(menu.summary, QStringLiteral("Phone"));
    EXPECT_EQ(menu.actions, (QStringList{QStringLiteral("0"), QStringLiteral("GV Direct Dial"), QStringLiteral("1"),
                                         QStringLiteral("GV Call Back"), QStringLiteral("2"), QStringLiteral("Carrier"),
                                         QStringLiteral("3"), QStringLiteral("Cancel")}));
    // The server has recorded Notify before its reply, which carries the id, is handled here.
    // Waiting until the item counts as shown keeps the invocation below from coming too early.
    ASSERT_TRUE(waitFor([&] { return !notifications.shownSummaries().isEmpty(); }));

    // The server's first id is 1.
    invoke(1, QStringLiteral("1"));
    ASSERT_TRUE(waitFor([&] { return tapped != -1; }));
    EXPECT_EQ(tapped, 1) << "GV Call Back";
    EXPECT_TRUE(alerts.items().empty());
    // Tapped, the menu leaves the screen, and its notification with it.
    EXPECT_TRUE(waitFor([&] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
    EXPECT_EQ(calls(QStringLiteral("CloseNotification")).value(0).value(0).toUInt(), 1u);
}

TEST_F(DesktopNotificationsTest, AnAlertShowsItsTitleMessageAndButtonsAndGoesWhenDismissedInTheWindow)
{
    rv::DesktopNotifications notifications(alerts, bus, QStringLiteral("Phone"));
    rv::AlertSpec spec;
    spec.title = QStringLiteral("Ringvane Pro");
    spec.message = QStringLiteral("Waiting for the call back");
    spec.cancelButtonTitle = QStringLiteral("Cancel");
    spec.otherButtonTitles = {QStringLiteral("Retry")};
    const rv::AlertId id = alerts.showAlert(spec);
    ASSERT_TRUE(waitFor([&] { return notified().size() == 1; }));
    EXPECT_EQ(notified().first().summary, QStringLiteral("Ringvane Pro"));
    EXPECT_EQ(notified().first().body, QStringLiteral("Waiting for the call back"));
    EXPECT_EQ(notified().first().actions,
              (QStringList{QStringLiteral("0"), QStringLiteral("Cancel"), QStringLiteral("1"), QStringLiteral("Retry")}));
    // As with the menu, the item must count as shown before it is dismissed, so that there is a
    // notification to withdraw.
    ASSERT_TRUE(waitFor([&] { return !notifications.shownSummaries().isEmpty(); }));
    alerts.dismiss(id, 0, false);
    EXPECT_TRUE(waitFor([&] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
    EXPECT_TRUE(waitFor([&] { return notifications.shownSummaries().isEmpty(); }));
}

TEST_F(DesktopNotificationsTest, WithoutAServerTheAlertsStayInTheWindowAlone)
{
    TearDown(); // the server goes
    // The bus drops the name on its own time after the process ends; the object under test must be
    // built when no server is there.
    ASSERT_TRUE(waitFor([&] { return !bus.interface()->isServiceRegistered(kService).value(); }));
    rv::DesktopNotifications notifications(alerts, bus, QStringLiteral("Phone"));
    qint64 tapped = -1;
    rv::ActionSheetSpec sheet;
    sheet.buttonTitles = {QStringLiteral("Carrier"), QStringLiteral("Cancel")};
    sheet.cancelButtonIndex = 1;
    sheet.onClick = [&](qint64 index) { tapped = index; };
    const rv::AlertId id = alerts.showActionSheet(sheet);
    // The condition cannot come true, so this spends the full 300 ms running events, long enough
    // for a wrongly shown item to turn up.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(notifications.shownSummaries().isEmpty());
    EXPECT_TRUE(alerts.tap(id, 0));
    EXPECT_EQ(tapped, 0);
}

/*
 * Checks the Unsnag listener, which answers a received activator event by posting the reset
 * notification and marking the event handled. The first tests drive it through an LAActivator of
 * their own with an in-memory notification center, or call its methods directly and read the log.
 * The last test loads the built plug-in into the process and waits for the notification to come
 * back through D-Bus.
 */
#include "Fakes.h"
#include "Logger.h"
#include "NotificationRedirect.h"
#include "Unsnag.h"
#include "notify/DarwinCenter.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

const QString kReset = QString::fromLatin1(notifications::kResetError);

// A listener that consumes every event, bound ahead of Unsnag to show "another listener did".
class Consumer final : public LAListener {
public:
    // Marking the event handled is what keeps Unsnag from receiving it and posting its reset.
    void activatorReceiveEvent(LAActivator *, LAEvent *event) override { event->setHandled(true); }
};

// One way of delivering an event, with the number of resets and the handled state expected
// afterwards.
struct EventCase {
    const char *label;
    LAActivator::EventKind kind;
    bool otherListenerFirst;
    int resetsPosted;
    bool handled; // by whichever listener took it
};

class UnsnagEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(UnsnagEvents, OnlyAReceivedEventPostsTheResetAndIsConsumed)
{
    const EventCase &c = GetParam();
    // Declared before the activator, which owns the listener holding this pointer, so the center
    // is destroyed last.
    testing_support::InMemoryNotificationCenter darwin;
    LAActivator activator;
    ASSERT_TRUE(activator.registerListener(std::make_unique<Unsnag>(&darwin), QLatin1String(Unsnag::kListenerName)));
    // The target is either a listener's name, which reaches that listener directly, or an event
    // name, which goes through the listeners assigned to it.
    QString target = QLatin1String(Unsnag::kListenerName);
    if (c.otherListenerFirst) {
        activator.registerListener(std::make_unique<Consumer>(), QStringLiteral("consumer"));
        target = QStringLiteral("libactivator.statusbar.hold");
        // The order of assignment matters: the consumer has to be asked before Unsnag for the
        // event to be taken already.
        activator.assignEvent(target, QStringLiteral("consumer"));
        activator.assignEvent(target, QLatin1String(Unsnag::kListenerName));
    }

    const LAActivator::Delivery d = activator.sendEventToListener(target, c.kind);
    EXPECT_TRUE(d.delivered) << c.label;
    EXPECT_EQ(darwin.count(kReset), c.resetsPosted) << c.label;
    // The total is compared as well, so a notification under any other name would also fail the
    // test.
    EXPECT_EQ(darwin.posted().size(), c.resetsPosted) << c.label;
    EXPECT_EQ(d.handled, c.handled) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Unsnag, UnsnagEvents,
    ::testing::Values(EventCase{"receive", LAActivator::EventKind::Receive, false, 1, true},
                      EventCase{"abort", LAActivator::EventKind::Abort, false, 0, false},
                      EventCase{"deactivate", LAActivator::EventKind::Deactivate, false, 0, false},
                      EventCase{"other listener handled", LAActivator::EventKind::Receive, true, 0, true}));

TEST(Unsnag, DismissNeverClaimsToHaveClosedAnything)
{
    Unsnag unsnag;
    EXPECT_FALSE(unsnag.dismiss());
}

TEST(Unsnag, EachOperationLogsItsOwnTextWhenTheHostsLogIsOn)
{
    QTemporaryDir root;
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing; the restore step relies on that difference.
    const QByteArray oldRoot = qgetenv("RINGVANE_ROOT");
    // Set before anything is logged here, so the lines end up in the temporary folder.
    qputenv("RINGVANE_ROOT", root.path().toUtf8());
    Logger::sharedInstance().setEnableLogging(true);
    // Runs on each way out, including a failed ASSERT, so that later tests do not inherit the
    // logging switch or the root. Being declared after root, it runs before the folder is deleted.
    auto restore = qScopeGuard([&] {
        Logger::sharedInstance().setEnableLogging(false);
        if (oldRoot.isNull())
            qunsetenv("RINGVANE_ROOT");
        else
            qputenv("RINGVANE_ROOT", oldRoot);
    });

    testing_support::InMemoryNotificationCenter darwin;
    Unsnag unsnag(&darwin);
    LAEvent event(QStringLiteral("e"));
    // The listener is called directly with no activator, so its methods must do without one.
    unsnag.activatorReceiveEvent(nullptr, &event);
    unsnag.activatorAbortEvent(nullptr, &event);
    unsnag.activatorOtherListenerDidHandleEvent(nullptr, &event);
    unsnag.activatorReceiveDeactivateEvent(nullptr, &event);

    QFile log(Logger::sharedInstance().path());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const QString text = QString::fromUtf8(log.readAll());
    qsizetype at = 0;
    for (const char *line : {"Unsnag activator:receiveEvent:", "Unsnag activator:abortEvent:",
                             "Unsnag activator:otherListenerDidHandleEvent:", "Unsnag activator:receiveDeactivateEvent:"}) {
        // Each search starts where the previous text was found, so the four texts must appear in
        // the order of the calls.
        const qsizetype found = text.indexOf(QLatin1String(line), at);
        EXPECT_GE(found, 0) << line;
        // A missing text gives -1; taking the larger value keeps the next search at a valid
        // position.
        at = std::max(at, found);
    }
}

// The plug-in as the home-screen host loads it: its load hook registers the listener with the
// process's framework, and firing it posts the reset on the process's Darwin center (D-Bus).
TEST(Unsnag, LoadedPluginRegistersAndItsEventReachesDarwinObservers)
{
    rv::DBusDarwinCenter &center = rv::DBusDarwinCenter::shared();
    int resets = 0;
    // Registered before the plug-in is loaded, because a signal on the bus reaches only those
    // already listening.
    center.addObserver(kReset, [&](const QString &) { ++resets; });

    LAActivator &shared = *LAActivator::sharedInstance();
    // Shows that the listener is not there yet, so its presence after dlopen can only come from
    // the load itself.
    ASSERT_FALSE(shared.hasListenerWithName(QLatin1String(Unsnag::kListenerName)));
    // The handle is not kept and the library stays loaded, as the registered listener's code lives
    // in it.
    ASSERT_NE(dlopen(UNSNAG_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
    ASSERT_TRUE(shared.hasListenerWithName(QLatin1String(Unsnag::kListenerName)));

    EXPECT_FALSE(shared.sendEventToListener(QLatin1String(Unsnag::kListenerName), LAActivator::EventKind::Abort).handled);
    const LAActivator::Delivery d = shared.sendEventToListener(QLatin1String(Unsnag::kListenerName));
    EXPECT_TRUE(d.handled);
    // The notification arrives through the event loop some time after the send has returned, so
    // the test runs the loop until the count is 1 or 30 seconds pass.
    QTRY_COMPARE_WITH_TIMEOUT(resets, 1, 30000);
    QTest::qWait(100); // the abort must not have posted a second one
    EXPECT_EQ(resets, 1);
}

} // namespace

/*
 * Checks how events are routed by letting every listener write into one shared journal, whose
 * order shows who was called and in what sequence. Listeners are registered under a name first,
 * and event names are then bound to them. The same send call accepts either kind of name and
 * reports whether anything was delivered and whether it was handled.
 */
#include "activator/LAActivator.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Records each call as "name:operation" and consumes received events when told to.
class RecordingListener final : public LAListener {
public:
    // The journal is held by reference, so calls to different listeners land in one list and their
    // relative order can be compared.
    RecordingListener(QString name, QStringList &journal, bool consumes)
        : name_(std::move(name)), journal_(journal), consumes_(consumes) {}
    void activatorReceiveEvent(LAActivator *, LAEvent *event) override
    {
        journal_ << name_ + QStringLiteral(":receive");
        // Only a received event is ever marked handled; abort and deactivate leave the flag alone
        // even for a consuming listener.
        if (consumes_)
            event->setHandled(true);
    }
    void activatorAbortEvent(LAActivator *, LAEvent *) override { journal_ << name_ + QStringLiteral(":abort"); }
    void activatorOtherListenerDidHandleEvent(LAActivator *, LAEvent *) override
    {
        journal_ << name_ + QStringLiteral(":other");
    }
    void activatorReceiveDeactivateEvent(LAActivator *, LAEvent *) override
    {
        journal_ << name_ + QStringLiteral(":deactivate");
    }

private:
    QString name_;
    QStringList &journal_;
    bool consumes_;
};

class ActivatorTest : public ::testing::Test {
protected:
    // Ownership of the listener passes to the activator, so tests observe it only through the
    // journal.
    void add(const QString &name, bool consumes)
    {
        ASSERT_TRUE(activator.registerListener(std::make_unique<RecordingListener>(name, journal, consumes), name));
    }
    LAActivator activator;
    QStringList journal;
};

TEST_F(ActivatorTest, ListenerNameReachesThatListenerWithTheKindAsked)
{
    add(QStringLiteral("a"), true);
    const auto received = activator.sendEventToListener(QStringLiteral("a"));
    EXPECT_TRUE(received.delivered);
    EXPECT_TRUE(received.handled);
    const auto aborted = activator.sendEventToListener(QStringLiteral("a"), LAActivator::EventKind::Abort);
    EXPECT_TRUE(aborted.delivered);
    // This listener consumes what it receives, so false here shows that the handled state of the
    // previous send is not carried over.
    EXPECT_FALSE(aborted.handled);
    activator.sendEventToListener(QStringLiteral("a"), LAActivator::EventKind::Deactivate);
    EXPECT_EQ(journal, (QStringList{"a:receive", "a:abort", "a:deactivate"}));
}

TEST_F(ActivatorTest, BoundEventGoesToListenersInOrderUntilOneConsumesIt)
{
    add(QStringLiteral("passes"), false);
    add(QStringLiteral("takes"), true);
    add(QStringLiteral("late"), true);
    const QString event = QStringLiteral("libactivator.volume.both.press");
    activator.assignEvent(event, QStringLiteral("passes"));
    activator.assignEvent(event, QStringLiteral("takes"));
    activator.assignEvent(event, QStringLiteral("late"));
    activator.assignEvent(event, QStringLiteral("takes")); // bound once only

    const auto d = activator.sendEventToListener(event);
    EXPECT_TRUE(d.handled);
    // The first listener receives the event and leaves it unhandled, the second consumes it, and
    // the third is only told that another one did. The first gets no such notice, and the repeated
    // binding adds no second entry for the consumer.
    EXPECT_EQ(journal, (QStringList{"passes:receive", "takes:receive", "late:other"}));
}

TEST_F(ActivatorTest, UnknownNamesAndDuplicateRegistrationsChangeNothing)
{
    add(QStringLiteral("a"), true);
    // The rejected listener has its own journal name, so if it had replaced the first one, the
    // send below would record "impostor:receive".
    EXPECT_FALSE(activator.registerListener(std::make_unique<RecordingListener>("impostor", journal, false),
                                            QStringLiteral("a")));
    EXPECT_FALSE(activator.registerListener(nullptr, QStringLiteral("b")));
    // The binding names a listener that was never registered, so sending this event must report no
    // delivery.
    activator.assignEvent(QStringLiteral("ev"), QStringLiteral("unregistered"));

    EXPECT_FALSE(activator.sendEventToListener(QStringLiteral("nobody")).delivered);
    EXPECT_FALSE(activator.sendEventToListener(QStringLiteral("ev")).delivered);
    activator.sendEventToListener(QStringLiteral("a"));
    EXPECT_EQ(journal, QStringList{"a:receive"});
    EXPECT_EQ(activator.availableListenerNames(), QStringList{"a"});
}

} // namespace

// The phone's telephony (the CoreTelephony stand-in's ModemManager backend) over Debian's real
// ModemManager driving the radio: what a phone on ModemManager sees. Skipped, with the reason,
// where ModemManager is not installed. Each test brings ModemManager up afresh (about a second).
#include "ModemManagerRig.h"

#include "coretelephony/ModemManagerBackend.h"

#include <QDBusObjectPath>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <ostream>

// Runs dialling, answering, keying and hanging up through the backend and checks the outcome from
// two sides: the call objects and events the phone gets, and the rig's record of what the radio
// was told. The fixture starts the rig, then a backend on the rig's bus. A test acts on one side
// and pumps until the other shows the effect, since the results arrive as events. Those events
// gather in one locked list, so a test can compare their order as well as their presence. The last
// test checks the state mapping alone and needs no daemon.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
// Both printers stand outside the unnamed namespace because GoogleTest finds PrintTo through the
// namespace of the argument's type, which for Qt's types is normally the global one. A failed
// comparison then reads like [dialing, connected].
void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace {

using mm_test::ModemManagerRig;
using mm_test::pump;

const QString kVoice = QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice");
const QString kCall = QStringLiteral("org.freedesktop.ModemManager1.Call");

// Events may be added on a thread other than the one checking them, as when a worker dials, so
// both adding and reading take the lock. Readers get a copy and can compare it without holding up
// the backend.
struct Heard {
    std::mutex lock;
    QStringList events;
    QStringList snapshot()
    {
        std::lock_guard guard(lock);
        return events;
    }
};

// Gives the words the expected event lists are written in. A state without a case of its own
// becomes "unknown", so an unexpected one shows up in a list instead of vanishing.
QString stateName(CTCallState state)
{
    switch (state) {
    case CTCallStateConnected: return QStringLiteral("connected");
    case CTCallStateHeld: return QStringLiteral("held");
    case CTCallStateDialing: return QStringLiteral("dialing");
    case CTCallStateIncoming: return QStringLiteral("incoming");
    case CTCallStateDisconnected: return QStringLiteral("disconnected");
    default: return QStringLiteral("unknown");
    }
}

class PhoneOverModemManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = ModemManagerRig::missing();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        QString why;
        ASSERT_TRUE(rig.start(&why)) << why.toStdString();
        rv::ModemManagerBackendOptions options;
        options.pauseMs = ModemManagerRig::kTonePauseMs + 500; // one the radio hears as a pause
        // Goes into the same list as the sink's events, which lets a test check that the record is
        // made before the history notification is sent.
        options.recordHistory = [this](const CTCallRef &) { add(QStringLiteral("recorded")); };
        backend = std::make_shared<rv::ModemManagerBackend>(rig.bus(), options);
        // Set before start() so that nothing the backend reports while starting is missed. Apart
        // from the history notification, an event is logged by the state the call has at that
        // moment, not by the notification's name; a repeated notification for an unchanged state
        // therefore shows up as a duplicate.
        backend->setEventSink([this](const QString &name, const CTCallRef &call) {
            add(name == QLatin1String(kCTCallHistoryRecordAddNotification) ? QStringLiteral("history")
                                                                            : stateName(call->state()));
        });
        ASSERT_TRUE(backend->start());
        EXPECT_EQ(backend->modemPath(), rig.modem());
    }
    void add(const QString &event)
    {
        std::lock_guard guard(heard.lock);
        heard.events << event;
    }
    // Searches everything heard since the test began, so an event that has already come satisfies
    // it at once. It cannot be used to wait for a second event of the same name.
    bool heardThat(const QString &event)
    {
        return pump([&] { return heard.snapshot().contains(event); });
    }
    // The radio's own view of its newest call once it is in `state`.
    bool radioSees(const char *state)
    {
        // The record keeps a list of states and membership is enough, so the wanted state need not
        // be the latest one.
        return pump([&] {
            return ModemManagerRig::newestCall().value(QStringLiteral("states")).toStringList().contains(QLatin1String(state));
        });
    }

    // Members are destroyed in reverse order: the backend goes first, while the bus it uses and
    // the list its callbacks write to still exist.
    ModemManagerRig rig;
    Heard heard;
    std::shared_ptr<rv::ModemManagerBackend> backend;
};

TEST_F(PhoneOverModemManager, FollowsAWholeCallKeyingTheTonesAfterPausesOneByOne)
{
    // Everything up to the first comma is the number; the rest, ",4321#,2,0114420#", is keyed once
    // the call connects. The checks on "number" and "tones" below prove the split.
    const QString dialled = QStringLiteral("16465550000,4321#,2,0114420#");
    const CTCallRef call = backend->dial(dialled);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->failed()) << call->failure().toStdString();
    EXPECT_EQ(call->address(), dialled) << "the phone shows what was dialled";
    EXPECT_TRUE(backend->pathOf(call).startsWith(QLatin1String("/org/freedesktop/ModemManager1/Call/")));
    EXPECT_EQ(ModemManagerRig::newestCall().value(QStringLiteral("number")).toString(), QStringLiteral("16465550000"))
        << "ModemManager dials the number alone";
    EXPECT_EQ(CTCallGetStartTime(call), 0);

    ASSERT_TRUE(radioSees("alerting"));
    const QString line = ModemManagerRig::newestCall().value(QStringLiteral("path")).toString();
    ASSERT_EQ(ModemManagerRig::farEnd("AnswerOutgoing", line).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("connected"))) << rig.log().toStdString();
    EXPECT_GT(CTCallGetStartTime(call), 0) << "connected carries its start time";

    // The timeout is long because fourteen tones go out one by one with three pauses among them.
    // Waiting for the tail, which occurs nowhere earlier, means the full comparison below sees a
    // finished string.
    ASSERT_TRUE(pump([&] { return ModemManagerRig::newestCall().value(QStringLiteral("tones")).toString().endsWith(QLatin1String("4420#")); },
                     60000));
    EXPECT_EQ(ModemManagerRig::newestCall().value(QStringLiteral("tones")).toString(), QStringLiteral(",4321#,2,0114420#"));

    ASSERT_EQ(ModemManagerRig::farEnd("RemoteHangup", line).type(), QDBusMessage::ReplyMessage);
    // "history" is the last of the five events, so once it is heard the whole list can be
    // compared.
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    EXPECT_EQ(call->disconnectReason(), rv::DisconnectReason::Remote);
    EXPECT_EQ(heard.snapshot(), (QStringList{"dialing", "connected", "disconnected", "recorded", "history"}));
    EXPECT_TRUE(backend->currentCalls().empty());
    EXPECT_TRUE(pump([&] { return rig.modemCalls().isEmpty(); })) << "the ended call is deleted from ModemManager";
}

TEST_F(PhoneOverModemManager, IncomingCallIsAnsweredThroughCTCallAnswerAndHungUpHere)
{
    ASSERT_EQ(ModemManagerRig::simulation(QStringLiteral("IncomingCall"), {QStringLiteral("16465550000")}).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("incoming"))) << rig.log().toStdString();
    // Holding the calls here lets the later checks read the same object after the backend has
    // dropped it from its current calls.
    const auto calls = backend->currentCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->address(), QStringLiteral("16465550000"));
    EXPECT_TRUE(calls[0]->incoming());
    EXPECT_TRUE(CTCallAnswer(calls[0]));
    ASSERT_TRUE(heardThat(QStringLiteral("connected")));
    EXPECT_GT(CTCallGetStartTime(calls[0]), 0);
    EXPECT_TRUE(radioSees("active"));
    EXPECT_TRUE(rig.modemCalls().size() == 1);
    EXPECT_TRUE(backend->sendTones(calls[0], QStringLiteral("12#"))) << "a keypad's tones during the call";
    EXPECT_TRUE(backend->radioAvailable());
    // The far end hears a pause before them when the keypad comes long after the answer: that is
    // this test's own pace on a loaded machine, not the phone's.
    const auto keyed = [] {
        const QString tones = ModemManagerRig::newestCall().value(QStringLiteral("tones")).toString();
        // Strips one leading pause only: ",12#" becomes "12#", while a pause between tones, as in
        // "1,2#", still fails the match.
        return tones.startsWith(u',') ? tones.mid(1) : tones;
    };
    ASSERT_TRUE(pump([&] { return keyed() == QLatin1String("12#"); }))
        << "the radio heard " << keyed().toStdString() << "\n" << rig.log().toStdString();
    EXPECT_TRUE(backend->hangUp(calls[0]));
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(calls[0]->disconnectReason(), rv::DisconnectReason::Local);
    EXPECT_TRUE(radioSees("disconnected"));
    EXPECT_TRUE(pump([&] { return rig.modemCalls().isEmpty(); }));
}

// A dialer beside the phone (mmcli, GNOME Calls) places a call on ModemManager itself: the phone
// follows it with the number that dialer gave, once it dials.
TEST_F(PhoneOverModemManager, FollowsACallAnotherClientPlaces)
{
    const QDBusMessage created = rig.modemManager(rig.modem(), kVoice, QStringLiteral("CreateCall"),
                                                  {QVariantMap{{QStringLiteral("number"), QStringLiteral("2125551212")}}});
    ASSERT_EQ(created.type(), QDBusMessage::ReplyMessage) << created.errorMessage().toStdString();
    const QString path = created.arguments().value(0).value<QDBusObjectPath>().path();
    // Nothing signals that a call was not picked up, so events are handled for half a second
    // before the list is checked. The 1000 ms is only a ceiling.
    QDeadlineTimer settle(500);
    pump([&] { return settle.hasExpired(); }, 1000);
    EXPECT_TRUE(backend->currentCalls().empty()) << "a call not started is no call yet";
    ASSERT_EQ(rig.modemManager(path, kCall, QStringLiteral("Start")).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("dialing")));
    const auto calls = backend->currentCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->address(), QStringLiteral("2125551212"));
    EXPECT_EQ(backend->pathOf(calls[0]), path);
    ASSERT_EQ(rig.modemManager(path, kCall, QStringLiteral("Hangup")).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(rig.modemCalls(), QStringList{path}) << "someone else's call is theirs to delete";
}

TEST_F(PhoneOverModemManager, FormattedTextsReachTheRadioAsDigitsAndARefusedDialFailsAtOnce)
{
    struct Case {
        QString text;
        QString number; // what the radio is asked to call
    };
    const Case cases[] = {
        {QStringLiteral("(212) 555-1212"), QStringLiteral("2125551212")},
        {QStringLiteral("+1 646.555.0000"), QStringLiteral("+16465550000")},
    };
    for (const Case &c : cases) {
        // Taken before dialling so that the newest call is read only after the radio has logged
        // this one; otherwise the second round could see the first round's number.
        const qsizetype before = ModemManagerRig::history().size();
        const CTCallRef call = backend->dial(c.text);
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->failed()) << c.text.toStdString() << ": " << call->failure().toStdString();
        EXPECT_EQ(call->address(), c.text);
        ASSERT_TRUE(pump([&] { return ModemManagerRig::history().size() > before; })) << c.text.toStdString();
        EXPECT_EQ(ModemManagerRig::newestCall().value(QStringLiteral("number")).toString(), c.number);
        EXPECT_TRUE(backend->hangUp(call));
        // The line must be free before the next round, as the radio refuses a second call while
        // one rings out.
        ASSERT_TRUE(pump([&] { return backend->currentCalls().empty(); })) << c.text.toStdString();
    }

    // The radio refuses a second call while one rings out: the phone's dial still gives a call,
    // which ends at once and reaches the history like any other.
    const CTCallRef ringing = backend->dial(QStringLiteral("12125551212"));
    ASSERT_FALSE(ringing->failed()) << ringing->failure().toStdString();
    // Shared with the sink by value, because the backend belongs to the fixture and keeps the sink
    // after this test's locals are gone.
    auto failed = std::make_shared<Heard>();
    backend->setEventSink([failed](const QString &name, const CTCallRef &call) {
        // Leaves out events of the call still ringing, so the list holds the refused call's alone.
        if (!call->failed())
            return;
        std::lock_guard guard(failed->lock);
        failed->events << (name == QLatin1String(kCTCallHistoryRecordAddNotification) ? QStringLiteral("history")
                                                                                      : stateName(call->state()));
    });
    const CTCallRef refused = backend->dial(QStringLiteral("(718) 555-0199"));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->failed());
    EXPECT_TRUE(refused->failure().startsWith(QLatin1String("org.freedesktop.ModemManager1.Error.")))
        << refused->failure().toStdString();
    ASSERT_TRUE(pump([&] { return failed->snapshot().contains(QStringLiteral("history")); }));
    EXPECT_EQ(failed->snapshot(), (QStringList{"dialing", "disconnected", "history"}));
    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{ringing}) << "the call ringing out is untouched";
    // Letters make the text no number, and the error says so even though another call is ringing
    // out.
    EXPECT_EQ(backend->dial(QStringLiteral("(212) 555-1212 ext"))->failure(),
              QStringLiteral("org.freedesktop.ModemManager1.Error.Core.InvalidArgs"));
}

// The tweak dials from a worker thread while ModemManager's signals are handled on the main
// one: the call they announce is the dial's own, with the text dialled, never a second call.
TEST_F(PhoneOverModemManager, DialFromAWorkerIsOneCallWithTheTextDialled)
{
    CTCallRef call;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call = backend->dial(QStringLiteral("+1 (646) 555-0100"));
        done = true;
    });
    // The main thread has to go on handling signals while the worker dials, so it pumps here
    // instead of joining straight away. The flag only ends the wait; `call` is read after join(),
    // which makes the worker's write visible.
    ASSERT_TRUE(pump([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(call);
    ASSERT_TRUE(radioSees("alerting"));
    QDeadlineTimer settle(2500); // past ModemManager's next look at the line
    pump([&] { return settle.hasExpired(); }, 5000);
    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{call});
    EXPECT_EQ(call->address(), QStringLiteral("+1 (646) 555-0100"));
    // A second call made from ModemManager's own signal would add another "dialing", even if it
    // had already gone from the current calls.
    EXPECT_EQ(heard.snapshot().count(QStringLiteral("dialing")), 1) << heard.snapshot().join(' ').toStdString();
}

TEST_F(PhoneOverModemManager, ModemManagerGoingEndsItsCallsAndLaterDialsAreRefused)
{
    const CTCallRef call = backend->dial(QStringLiteral("12125551212"));
    ASSERT_TRUE(call);
    ASSERT_TRUE(radioSees("alerting"));
    ASSERT_EQ(ModemManagerRig::farEnd("AnswerOutgoing", ModemManagerRig::newestCall().value(QStringLiteral("path")).toString()).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("connected")));

    rig.daemon().kill(); // the modem is gone mid-call
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    // Nobody hung up, so the reason must differ from the Remote and Local of the earlier tests.
    EXPECT_EQ(call->disconnectReason(), rv::DisconnectReason::Network);
    EXPECT_TRUE(backend->currentCalls().empty());
    EXPECT_FALSE(backend->radioAvailable());
    // Even without a modem, dial() returns a call object that carries the failure, so callers need
    // no null check for this case.
    EXPECT_EQ(backend->dial(QStringLiteral("12125551212"))->failure(), QStringLiteral("no modem"));
}

TEST(ModemManagerStates, MapToThePlatformsCallStates)
{
    // Two pairs of inputs share a result: 1 and 2 are both dialing, 3 and 6 both incoming. The
    // values 8 and -1 lie just outside the 0 to 7 range and must give Unknown.
    const std::pair<int, CTCallState> cases[] = {
        {0, CTCallStateUnknown},   {1, CTCallStateDialing},   {2, CTCallStateDialing}, {3, CTCallStateIncoming},
        {4, CTCallStateConnected}, {5, CTCallStateHeld},      {6, CTCallStateIncoming}, {7, CTCallStateDisconnected},
        {8, CTCallStateUnknown},   {-1, CTCallStateUnknown},
    };
    for (const auto &[state, expected] : cases)
        EXPECT_EQ(rv::stateFromModemManager(state), expected) << state;
}

} // namespace

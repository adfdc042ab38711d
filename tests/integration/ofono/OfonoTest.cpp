// The radio under Debian's real oFono daemon, and the phone's telephony (the CoreTelephony
// stand-in's modem backend) over that daemon's own D-Bus API: what a phone on oFono sees.
// Skipped, with the reason, where ofonod is not installed.
#include "OfonoRig.h"

#include "coretelephony/ModemBackend.h"

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>

// googletest finds PrintTo by the namespace of the argument's type. QString and QStringList are
// global, so these two must stay outside the anonymous namespace, or failures fall back to
// googletest's generic printing.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace {

using ofono_test::OfonoRig;
using ofono_test::pump;

const QString kModem = QLatin1String(rv::ofono::kModemPath);
const QString kManager = QStringLiteral("org.ofono.VoiceCallManager");
const QString kVoiceCall = QStringLiteral("org.ofono.VoiceCall");

// The daemon's call signals, in order of arrival.
class SignalLog : public QObject {
    Q_OBJECT
public:
    // Must run before the call under test begins, as a signal sent earlier is not replayed. Added
    // and removed calls are announced by the modem's object, whose path is known. Property changes
    // and disconnect reasons come from the call's own object, whose path is not known yet, so the
    // empty path there subscribes to these signals from whichever object sends them.
    void listen(QDBusConnection &bus)
    {
        for (const char *member : {"CallAdded", "CallRemoved"})
            bus.connect(QLatin1String(rv::ofono::kService), kModem, kManager, QLatin1String(member), this,
                        SLOT(record(QDBusMessage)));
        for (const char *member : {"PropertyChanged", "DisconnectReason"})
            bus.connect(QLatin1String(rv::ofono::kService), QString(), kVoiceCall, QLatin1String(member), this,
                        SLOT(record(QDBusMessage)));
    }
    // "CallAdded state=dialing", "State=alerting", "StartTime", "DisconnectReason=remote", "CallRemoved".
    QStringList eventsOf(const QString &path) const
    {
        // Per-call signals are matched by the path that sent them, while CallAdded and CallRemoved
        // name the call in their first argument. A PropertyChanged with "State" and "alerting"
        // becomes "State=alerting". StartTime is listed without its value, which differs from run
        // to run, so that tests can compare whole lists.
        QStringList events;
        for (const QDBusMessage &m : messages) {
            const QVariantList args = m.arguments();
            if (m.member() == QLatin1String("PropertyChanged") && m.path() == path) {
                const QString name = args.value(0).toString();
                events << (name == QLatin1String("StartTime")
                               ? name
                               : name + u'=' + args.value(1).value<QDBusVariant>().variant().toString());
            } else if (m.member() == QLatin1String("DisconnectReason") && m.path() == path) {
                events << QStringLiteral("DisconnectReason=") + args.value(0).toString();
            } else if (m.member() == QLatin1String("CallAdded") && args.value(0).value<QDBusObjectPath>().path() == path) {
                events << QStringLiteral("CallAdded state=")
                              + qdbus_cast<QVariantMap>(args.value(1)).value(QStringLiteral("State")).toString();
            } else if (m.member() == QLatin1String("CallRemoved") && args.value(0).value<QDBusObjectPath>().path() == path) {
                events << QStringLiteral("CallRemoved");
            }
        }
        return events;
    }
    // Returns the properties from the first CallAdded for the path, or an empty map if none came.
    // If a path is used again, the older call's properties win until messages is cleared.
    QVariantMap added(const QString &path) const
    {
        for (const QDBusMessage &m : messages)
            if (m.member() == QLatin1String("CallAdded") && m.arguments().value(0).value<QDBusObjectPath>().path() == path)
                return qdbus_cast<QVariantMap>(m.arguments().value(1));
        return {};
    }
    // Looks through the whole log, so an event that came before the wait satisfies it at once.
    // That makes it free of races, but a test that makes several calls has to clear the log
    // between them, or an earlier call's events can answer for a later one.
    bool waitFor(const QString &path, const QString &event, int timeoutMs = 15000)
    {
        return pump([&] { return eventsOf(path).contains(event); }, timeoutMs);
    }
    QList<QDBusMessage> messages;

public Q_SLOTS:
    void record(const QDBusMessage &message) { messages.append(message); }
};

// Starts a rig for each test and listens on its bus before the test makes a call. The log is
// declared after the rig, so it is destroyed first, while the rig still exists.
class Ofono : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = OfonoRig::missing();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        QString why;
        ASSERT_TRUE(rig.start(&why, answerDelayMs())) << why.toStdString();
        log.listen(rig.bus());
    }
    // SetUp asks for this after construction, so a derived fixture's override takes effect. Tests
    // on this default answer the outgoing call themselves with AnswerOutgoing.
    virtual int answerDelayMs() const { return -1; }

    // A refused Dial is reported as a failure but does not stop the test. The path returned is
    // then empty, and the caller's next wait for an event on it times out.
    QString dial(const QString &number)
    {
        const QDBusMessage reply = rig.ofono(kModem, kManager, QStringLiteral("Dial"), {number, QString()});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusObjectPath>().path();
    }
    QDBusMessage onCall(const QString &path, const char *method)
    {
        return rig.ofono(path, kVoiceCall, QLatin1String(method));
    }
    // Acts for the other party, at the simulated radio and not through oFono. The path goes in as
    // a QDBusObjectPath because a plain string would be sent with a different D-Bus type.
    static QDBusMessage farEnd(const char *method, const QString &call)
    {
        return OfonoRig::simulation(QLatin1String(method), {QVariant::fromValue(QDBusObjectPath(call))});
    }

    OfonoRig rig;
    SignalLog log;
};

TEST_F(Ofono, DialledCallRingsIsAnsweredByTheFarEndAndHungUpHere)
{
    const QString path = dial(QStringLiteral("12125551212"));
    EXPECT_EQ(path, QStringLiteral("/phonesim/voicecall01"));
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("State=alerting"))) << log.eventsOf(path).join(' ').toStdString();
    EXPECT_EQ(log.added(path).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("12125551212"));

    // The far end is addressed by the radio's own name for the call, from newestCall, not by the
    // oFono path that dial returned.
    ASSERT_EQ(farEnd("AnswerOutgoing", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("StartTime")));
    const QVariantMap properties = qdbus_cast<QVariantMap>(onCall(path, "GetProperties").arguments().value(0));
    // The offset is a sign and four digits with no colon, such as +0100, so the text is not the
    // usual extended ISO form.
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4}$"));
    EXPECT_TRUE(form.match(properties.value(QStringLiteral("StartTime")).toString()).hasMatch());

    ASSERT_EQ(onCall(path, "Hangup").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("CallRemoved")));
    // CallRemoved is the last event, so waiting for it first makes the full list ready to compare.
    // The reason comes before the state change, which lets a listener know why a call ended by the
    // time it sees "disconnected".
    EXPECT_EQ(log.eventsOf(path), (QStringList{"CallAdded state=dialing", "State=alerting", "State=active", "StartTime",
                                               "DisconnectReason=local", "State=disconnected", "CallRemoved"}));
    // The radio keeps a record of its own. Comparing it as well shows that the daemon's signals
    // match what happened on the line.
    EXPECT_EQ(OfonoRig::history().value(0).value(QStringLiteral("states")).toStringList(),
              (QStringList{"dialing", "alerting", "active", "disconnected"}));
}

TEST_F(Ofono, FarEndHangingUpIsSeenWhetherTheCallRingsOrIsActive)
{
    for (const bool answered : {true, false}) {
        // The second call may get the same path as the first. Without this, the first call's
        // "State=alerting" and "CallRemoved" would satisfy the waits for the second.
        log.messages.clear();
        const QString path = dial(QStringLiteral("16465550100"));
        ASSERT_TRUE(log.waitFor(path, QStringLiteral("State=alerting")));
        if (answered) {
            ASSERT_EQ(farEnd("AnswerOutgoing", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
            ASSERT_TRUE(log.waitFor(path, QStringLiteral("State=active")));
        }
        // An active call is left alone by oFono's polling: the radio's NO CARRIER makes it look.
        ASSERT_EQ(farEnd("RemoteHangup", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(log.waitFor(path, QStringLiteral("CallRemoved"))) << (answered ? "active" : "alerting");
        EXPECT_TRUE(log.eventsOf(path).contains(QStringLiteral("DisconnectReason=remote")))
            << log.eventsOf(path).join(' ').toStdString();
    }
}

TEST_F(Ofono, IncomingCallShowsItsNumberAndIsAnswered)
{
    const QDBusMessage ring = OfonoRig::simulation(QStringLiteral("IncomingCall"), {QStringLiteral("16465550000")});
    ASSERT_EQ(ring.type(), QDBusMessage::ReplyMessage) << ring.errorMessage().toStdString();
    // No Dial reply names an incoming call, so the test relies on the path the first call of a
    // fresh daemon gets.
    const QString path = QStringLiteral("/phonesim/voicecall01");
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("CallAdded state=incoming")));
    EXPECT_EQ(log.added(path).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("16465550000"));

    ASSERT_EQ(onCall(path, "Answer").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("State=active")));
    ASSERT_EQ(rig.ofono(kModem, kManager, QStringLiteral("SendTones"), {QStringLiteral("12#")}).type(),
              QDBusMessage::ReplyMessage);
    // Read straight after the SendTones reply with no wait, so this also checks that the reply
    // does not come before the tones reach the radio.
    EXPECT_EQ(OfonoRig::simulation(QStringLiteral("Tones"), {QVariant::fromValue(QDBusObjectPath(OfonoRig::newestCall()))})
                  .arguments()
                  .value(0)
                  .toString(),
              QStringLiteral("12#"));
    ASSERT_EQ(rig.ofono(kModem, kManager, QStringLiteral("HangupAll")).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("CallRemoved")));
    EXPECT_EQ(OfonoRig::history().value(0).value(QStringLiteral("states")).toStringList(),
              (QStringList{"incoming", "active", "disconnected"}));
}

class OfonoAnsweringFarEnd : public Ofono {
protected:
    // With a delay of 200 ms the simulated far end picks up without a call to AnswerOutgoing, and
    // the test below makes none.
    int answerDelayMs() const override { return 200; }
};

TEST_F(OfonoAnsweringFarEnd, FarEndAnswersOnItsOwnAfterTheDelay)
{
    const QString path = dial(QStringLiteral("+442079460000"));
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("State=active")));
    EXPECT_EQ(log.added(path).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("+442079460000"));
    EXPECT_EQ(OfonoRig::history().value(0).value(QStringLiteral("number")).toString(), QStringLiteral("+442079460000"));
}

// ---- the phone's telephony over oFono ---------------------------------------------------------

// What the backend tells the phone, in order: "dialing", "connected", "disconnected", "history".
struct Heard {
    // Both the fixture's add and snapshot take this lock, so events may be added on another thread
    // than the one that reads them. snapshot hands out a copy, which can be searched or compared
    // after the lock is released.
    std::mutex lock;
    QStringList events;
    QStringList snapshot()
    {
        std::lock_guard guard(lock);
        return events;
    }
};

// A state with no case here becomes "unknown", which then shows up in the compared event lists and
// is not silently dropped.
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

class PhoneOverOfono : public Ofono {
protected:
    void SetUp() override
    {
        Ofono::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone. Without
        // this check the backend would be built on the bus of a rig that never started.
        if (IsSkipped() || HasFatalFailure())
            return;
        rv::ModemBackendOptions options;
        options.pauseMs = 1200; // a short pause, still one the radio hears as one
        options.recordHistory = [this](const CTCallRef &) { add(QStringLiteral("recorded")); };
        backend = std::make_shared<rv::ModemBackend>(rig.bus(), options);
        // The sink is set before start, so that no event can be missed. The history notification
        // is told apart by its name; other events are recorded by the state the call has at that
        // moment.
        backend->setEventSink([this](const QString &name, const CTCallRef &call) {
            add(name == QLatin1String(kCTCallHistoryRecordAddNotification) ? QStringLiteral("history")
                                                                            : stateName(call->state()));
        });
        ASSERT_TRUE(backend->start());
        EXPECT_EQ(backend->modemPath(), kModem);
    }
    void add(const QString &event)
    {
        std::lock_guard guard(heard.lock);
        heard.events << event;
    }
    // Searches everything heard since the fixture was set up, so it suits an event that a test
    // expects once. It returns as soon as the event is there, even if later ones have followed.
    bool heardThat(const QString &event)
    {
        return pump([&] { return heard.snapshot().contains(event); });
    }

    Heard heard;
    // Declared after heard, so this reference is released before the list that the backend's
    // callbacks write to, and before the base fixture's bus and radio.
    std::shared_ptr<rv::ModemBackend> backend;
};

TEST_F(PhoneOverOfono, FollowsTheDaemonThroughAWholeCallKeyingTheTonesAfterPauses)
{
    // The text splits at the first comma. "16465550000" is dialled, and
    // ",4321#,2,011442079460000#" stays behind to be keyed as tones once the call connects, each
    // comma standing for a pause.
    const QString dialled = QStringLiteral("16465550000,4321#,2,011442079460000#");
    const CTCallRef call = backend->dial(dialled);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->address(), dialled) << "the phone shows what was dialled";
    EXPECT_EQ(backend->pathOf(call), QStringLiteral("/phonesim/voicecall01"));
    EXPECT_EQ(OfonoRig::history().value(0).value(QStringLiteral("number")).toString(), QStringLiteral("16465550000"))
        << "oFono dials the number alone";

    ASSERT_TRUE(log.waitFor(backend->pathOf(call), QStringLiteral("State=alerting")));
    ASSERT_EQ(farEnd("AnswerOutgoing", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("connected")));
    // Kept in a variable because the last wait asks for the call's CallRemoved after the backend
    // has already dropped the call.
    const QString path = backend->pathOf(call);
    ASSERT_TRUE(log.waitFor(path, QStringLiteral("StartTime")));
    const double daemonStart = rv::parseOfonoTime(
        qdbus_cast<QVariantMap>(onCall(path, "GetProperties").arguments().value(0)).value(QStringLiteral("StartTime")).toString());
    EXPECT_GT(daemonStart, 0);
    // Polled, since the connected state and the start time come as separate signals: the test's
    // listener may have seen StartTime before the backend has handled it.
    ASSERT_TRUE(pump([&] { return CTCallGetStartTime(call) == daemonStart; })) << "the start time is the daemon's";

    // The tones follow once connected, each group after its pause; the radio hears the pauses.
    ASSERT_TRUE(pump([&] { return OfonoRig::history().value(0).value(QStringLiteral("tones")).toString().endsWith(QLatin1String("0000#")); },
                     30000));
    // The wait above looks for "0000#", which only the last group ends with, so the record is
    // complete here. Its leading comma shows that the radio heard a pause before the first tone
    // too.
    EXPECT_EQ(OfonoRig::history().value(0).value(QStringLiteral("tones")).toString(), QStringLiteral(",4321#,2,011442079460000#"));

    ASSERT_EQ(farEnd("RemoteHangup", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    EXPECT_EQ(call->disconnectReason(), rv::DisconnectReason::Remote);
    // "recorded" comes before "history": the record hook has run by the time the phone is told
    // that there is a new history entry.
    EXPECT_EQ(heard.snapshot(), (QStringList{"dialing", "connected", "disconnected", "recorded", "history"}));
    // The test's own listener hears the daemon's signals on a connection of its own: not always
    // before the backend has acted on them.
    EXPECT_TRUE(log.waitFor(path, QStringLiteral("CallRemoved"))) << log.eventsOf(path).join(' ').toStdString();
    EXPECT_TRUE(backend->currentCalls().empty());
}

TEST_F(PhoneOverOfono, HangingUpWhileTonesAreKeyedStopsThem)
{
    // Forty digits and a "#", 41 tones in all: enough that keying is still under way when the
    // hang-up comes.
    const QString tones = QStringLiteral("1234567890123456789012345678901234567890#");
    const CTCallRef call = backend->dial(QStringLiteral("16465550000,") + tones);
    ASSERT_TRUE(call);
    ASSERT_TRUE(log.waitFor(backend->pathOf(call), QStringLiteral("State=alerting")));
    ASSERT_EQ(farEnd("AnswerOutgoing", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
    // The record stops being empty with the first pause or tone the radio notes, which puts the
    // hang-up below after keying has begun.
    ASSERT_TRUE(pump([&] { return !OfonoRig::history().value(0).value(QStringLiteral("tones")).toString().isEmpty(); }));

    // oFono refuses a hang-up while it keys tones; the phone's hang-up still goes through, and
    // within a request's eight tones.
    EXPECT_TRUE(backend->hangUp(call));
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(call->disconnectReason(), rv::DisconnectReason::Local);
    const QString keyed = OfonoRig::history().value(0).value(QStringLiteral("tones")).toString();
    // The limit is 25 characters: the comma of the first pause and three groups of eight tones. A
    // run that keyed everything would leave 42, so a hang-up that waits for the tones to finish
    // cannot pass.
    EXPECT_LE(keyed.size(), 1 + 3 * 8) << keyed.toStdString();
}

TEST_F(PhoneOverOfono, IncomingCallIsAnsweredThroughCTCallAnswer)
{
    ASSERT_EQ(OfonoRig::simulation(QStringLiteral("IncomingCall"), {QStringLiteral("16465550000")}).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("incoming")));
    const auto calls = backend->currentCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->address(), QStringLiteral("16465550000"));
    // Answers through the phone's own function, which is given the call and no backend; the
    // "connected" event below shows that it still reached the daemon.
    EXPECT_TRUE(CTCallAnswer(calls[0]));
    ASSERT_TRUE(heardThat(QStringLiteral("connected")));
    EXPECT_GT(CTCallGetStartTime(calls[0]), 0);
    EXPECT_TRUE(backend->hangUp(calls[0]));
    ASSERT_TRUE(heardThat(QStringLiteral("history")));
    EXPECT_EQ(calls[0]->disconnectReason(), rv::DisconnectReason::Local);
}

TEST_F(PhoneOverOfono, FormattedTextsReachTheRadioAsDigitsAndARefusedDialFailsAtOnce)
{
    struct Case {
        QString text;
        QString number; // what the radio is asked to call
    };
    // Spaces, brackets, dots and hyphens go, and a leading plus stays: "+1 646.555.0000" is
    // dialled as "+16465550000". The last text also holds non-breaking hyphens and a pair of
    // invisible direction marks, as copied text can.
    const Case cases[] = {
        {QStringLiteral("(212) 555-1212"), QStringLiteral("2125551212")},
        {QStringLiteral("+1 646.555.0000"), QStringLiteral("+16465550000")},
        {QStringLiteral("\u202A212\u2011555\u20111212\u202C"), QStringLiteral("2125551212")}, // pasted from a contact
    };
    for (const Case &c : cases) {
        // The radio's history grows over the loop, so the new call is recognised by the greater
        // size and read from the end, not from index 0 as in the tests with one call.
        const qsizetype before = OfonoRig::history().size();
        const CTCallRef call = backend->dial(c.text);
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->failed()) << c.text.toStdString() << ": " << call->failure().toStdString();
        EXPECT_EQ(call->address(), c.text) << "the phone shows what was dialled";
        ASSERT_TRUE(pump([&] { return OfonoRig::history().size() > before; })) << c.text.toStdString();
        EXPECT_EQ(OfonoRig::history().constLast().value(QStringLiteral("number")).toString(), c.number) << c.text.toStdString();
        EXPECT_TRUE(backend->hangUp(call));
        // The next round must not dial before this call is gone, since oFono would refuse a second
        // outgoing call while one still rings out.
        ASSERT_TRUE(pump([&] { return backend->currentCalls().empty(); })) << c.text.toStdString();
    }

    // oFono refuses a second outgoing call while one rings out: the phone's dial still gives a
    // call, which ends at once and reaches the history like any other.
    const CTCallRef ringing = backend->dial(QStringLiteral("12125551212"));
    ASSERT_FALSE(ringing->failed()) << ringing->failure().toStdString();
    ASSERT_TRUE(log.waitFor(backend->pathOf(ringing), QStringLiteral("State=alerting")));
    // Shared with the sink, which the fixture's backend keeps after this test body has returned. A
    // local captured by reference could then be written to after its end.
    auto failed = std::make_shared<Heard>(); // what the phone hears of failed calls alone
    backend->setEventSink([failed](const QString &name, const CTCallRef &call) {
        if (!call->failed())
            return;
        std::lock_guard guard(failed->lock);
        failed->events << (name == QLatin1String(kCTCallHistoryRecordAddNotification) ? QStringLiteral("history")
                                                                                      : stateName(call->state()));
    });
    // The formatted text would be dialled as "7185550199", a valid number, so the refusal comes
    // from the call already ringing out and not from the text.
    const CTCallRef refused = backend->dial(QStringLiteral("(718) 555-0199"));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->failure().startsWith(QLatin1String("org.ofono.Error."))) << refused->failure().toStdString();
    EXPECT_EQ(refused->state(), CTCallStateDisconnected);
    ASSERT_TRUE(pump([&] { return failed->snapshot().contains(QStringLiteral("history")); }));
    // The failed call passes through the same states as a real one. There is no "recorded" here
    // because that hook still writes to the fixture's own list, not to this one.
    EXPECT_EQ(failed->snapshot(), (QStringList{"dialing", "disconnected", "history"}));
    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{ringing}) << "the call ringing out is untouched";
}

TEST_F(PhoneOverOfono, RadioThatDropsEndsItsCallsAndLaterDialsAreRefused)
{
    const CTCallRef call = backend->dial(QStringLiteral("12125551212"));
    ASSERT_TRUE(call);
    ASSERT_TRUE(log.waitFor(backend->pathOf(call), QStringLiteral("State=alerting")));
    ASSERT_EQ(farEnd("AnswerOutgoing", OfonoRig::newestCall()).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(heardThat(QStringLiteral("connected")));

    rig.radio().kill(); // the radio is gone mid-call
    ASSERT_TRUE(heardThat(QStringLiteral("history"))) << rig.log().toStdString();
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    // Neither side hung up, so the reason is neither Local nor Remote: losing the modem ends the
    // call as a network failure.
    EXPECT_EQ(call->disconnectReason(), rv::DisconnectReason::Network);
    EXPECT_TRUE(backend->currentCalls().empty());
    // Dials fail at once, each still a call that ends (so whoever waits for it is freed).
    const CTCallRef noModem = backend->dial(QStringLiteral("12125551212"));
    ASSERT_TRUE(noModem);
    EXPECT_EQ(noModem->failure(), QStringLiteral("no modem")) << "no modem to dial with";
    // The modem is still gone here, yet the failure named is the format. Text that cannot be
    // dialled, here because of the letters, is therefore refused before the modem is looked for.
    const CTCallRef undiallable = backend->dial(QStringLiteral("(212) 555-1212 ext"));
    ASSERT_TRUE(undiallable);
    EXPECT_EQ(undiallable->failure(), QStringLiteral("org.ofono.Error.InvalidFormat")) << "nor anything oFono could not dial";
    EXPECT_TRUE(backend->currentCalls().empty());
}

} // namespace

#include "OfonoTest.moc"

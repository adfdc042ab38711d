// The phone's telephony over a modem service: ringvane-modem, and python-dbusmock's oFono
// template standing in for any other implementation of the same API.
#include "ModemProcess.h"
#include "Simulation.h"

#include "coretelephony/CoreTelephony.h"
#include "coretelephony/ModemBackend.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using modem_test::waitUntil;

// Up to the first comma this is the number the modem calls, 12125551212. The whole text stays the
// call's address, so both the history's number and the call's address are checked against it in
// the tests below.
const QString kToneString = QStringLiteral("12125551212,1234#,2,011442079460000#");

// What the backend reported, in order: "status:<state>" / "recorded" / "history", per call.
class EventLog {
public:
    // Locked because a test may dial from a worker thread while the test thread pumps signals and
    // reads the log.
    void add(const CTCallRef &call, const QString &event)
    {
        std::lock_guard guard(lock_);
        events_.emplace_back(call, event);
    }
    // Returns a copy taken under the lock, with the events of other calls left out and the order
    // kept, so a test can compare the whole list at once.
    QStringList of(const CTCallRef &call) const
    {
        std::lock_guard guard(lock_);
        QStringList list;
        for (const auto &[c, e] : events_) {
            if (c == call)
                list << e;
        }
        return list;
    }
    // Each call once, in order of its first event. If the backend made two call objects for one
    // call of the modem, the second would show up here as an extra entry, even if it had already
    // ended.
    std::vector<CTCallRef> calls() const
    {
        std::lock_guard guard(lock_);
        std::vector<CTCallRef> list;
        for (const auto &[c, e] : events_) {
            if (std::find(list.begin(), list.end(), c) == list.end())
                list.push_back(c);
        }
        return list;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<CTCallRef, QString>> events_;
};

// A state without a case becomes "unknown", which none of the expected lists contains, so it shows
// up as a mismatch instead of passing unseen.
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

// Each test makes its backend as a local, so it is released before the log and the service process
// that the fixture holds. The order of startModem() and start() is left to the tests, because some
// need a backend that is there before the modem.
class ModemBackendTest : public ::testing::Test {
protected:
    std::shared_ptr<rv::ModemBackend> makeBackend()
    {
        rv::ModemBackendOptions options;
        // The host writes its record here; the notification must come after it.
        options.recordHistory = [this](const CTCallRef &call) { log.add(call, QStringLiteral("recorded")); };
        auto backend = std::make_shared<rv::ModemBackend>(QDBusConnection::sessionBus(), options);
        // The notification brings only a name and the call; the state is read from the call at the
        // moment of delivery. "status:connected" therefore means that the call already said so
        // when the observer heard of it.
        backend->setEventSink([this](const QString &name, const CTCallRef &call) {
            log.add(call, name == QLatin1String(kCTCallStatusChangeNotification)
                              ? QStringLiteral("status:") + stateName(call->state())
                              : name == QLatin1String(kCTCallHistoryRecordAddNotification) ? QStringLiteral("history")
                                                                                           : name);
        });
        return backend;
    }

    // Plays the far end through the modem's simulation interface. The call blocks without running
    // the event loop, so the signals it causes reach the backend only when a test pumps events
    // afterwards. An error comes back as the reply, and it is up to the caller to look at its
    // type.
    QDBusMessage simulate(const QString &method, const QVariantList &args)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(modem_test::kService, QString::fromLatin1(rv::modem::kControlPath),
                                                              QString::fromLatin1(rv::modem::kSimulationInterface), method);
        message.setArguments(args);
        return QDBusConnection::sessionBus().call(message);
    }
    // Asks the service itself, past the backend, so that a test can hold what the backend says
    // against the source. An error reply gives an empty map.
    QVariantMap modemProperties(const QString &path)
    {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            modem_test::kService, path, QStringLiteral("org.ofono.VoiceCall"), QStringLiteral("GetProperties")));
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    }
    // Waiting for "history" is the way to wait for a call's end: it is the last event of a call,
    // so the full list can be compared right after it.
    bool reaches(const CTCallRef &call, const QString &event)
    {
        return waitUntil([&] { return log.of(call).contains(event); });
    }
    // Every call of this run, as the modem keeps them.
    QList<QVariantMap> history()
    {
        // The reply is an array of maps, which QtDBus hands over still marshalled; streaming it
        // out of the QDBusArgument is what turns it into the list.
        const QDBusArgument arg = simulate(QStringLiteral("History"), {}).arguments().value(0).value<QDBusArgument>();
        QList<QVariantMap> calls;
        arg >> calls;
        return calls;
    }
    // A dial that placed nothing: a call all the same, that showed up dialling, ended at once
    // and got its history record, without ever being current.
    void expectFailed(const CTCallRef &call, const QString &why)
    {
        // A fatal failure here returns from this helper only; the test that called it goes on.
        ASSERT_TRUE(call);
        EXPECT_TRUE(call->failed());
        EXPECT_EQ(call->failure(), why);
        EXPECT_EQ(call->state(), CTCallStateDisconnected);
        // No events are pumped between dial() and this check, so all four must have been delivered
        // by the time dial() returned.
        EXPECT_EQ(log.of(call), (QStringList{"status:dialing", "status:disconnected", "recorded", "history"}));
    }

    EventLog log;
    modem_test::ServiceProcess service;
};

TEST_F(ModemBackendTest, DialledToneStringIsFollowedToConnectedAndIntoTheHistory)
{
    ASSERT_TRUE(service.startModem());
    auto backend = makeBackend();
    ASSERT_TRUE(backend->start());
    EXPECT_EQ(backend->modemPath(), QStringLiteral("/ringvane_0"));

    // The modem is started with an answer delay of -1, so the far end stays silent and the call is
    // still dialling here, however slow the machine is.
    const CTCallRef call = backend->dial(kToneString);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->state(), CTCallStateDialing);
    // The phone shows what was dialled, tones included: that is what the offline GV call is matched by.
    EXPECT_EQ(CTCallCopyAddress(nullptr, call), kToneString);
    const QString path = backend->pathOf(call);
    EXPECT_EQ(path, QStringLiteral("/ringvane_0/voicecall01"));

    ASSERT_EQ(simulate(QStringLiteral("AnswerOutgoing"), {QVariant::fromValue(QDBusObjectPath(path))}).type(),
              QDBusMessage::ReplyMessage);
    // The modem's reply says only that it took the request. The call changes when the backend
    // takes in the signal, which needs the event loop.
    ASSERT_TRUE(waitUntil([&] { return call->state() == CTCallStateConnected; }));
    EXPECT_EQ(CTCallGetStartTime(call), rv::parseOfonoTime(modemProperties(path).value(QStringLiteral("StartTime")).toString()));
    // parseOfonoTime() gives 0 for a text it cannot read, so the equality above would also hold
    // for two zeros; this rules that out.
    EXPECT_GT(CTCallGetStartTime(call), 0);
    ASSERT_EQ(backend->currentCalls(), std::vector<CTCallRef>{call}); // the modem's CallAdded made no second call

    EXPECT_TRUE(backend->hangUp(call));
    ASSERT_TRUE(reaches(call, QStringLiteral("history")));
    // The modem goes from dialling through alerting to active, but alerting brings no event of its
    // own: the list steps from dialing straight to connected.
    EXPECT_EQ(log.of(call), (QStringList{"status:dialing", "status:connected", "status:disconnected", "recorded", "history"}));
    EXPECT_TRUE(backend->currentCalls().empty());
    // The call has ended, so there is nothing left to hang up and the request is turned down.
    EXPECT_FALSE(backend->hangUp(call));
}

TEST_F(ModemBackendTest, IncomingCallIsAnsweredThroughCTCallAnswer)
{
    ASSERT_TRUE(service.startModem());
    auto backend = makeBackend();
    ASSERT_TRUE(backend->start());

    simulate(QStringLiteral("IncomingCall"), {QStringLiteral("12125550000")});
    ASSERT_TRUE(waitUntil([&] { return !backend->currentCalls().empty(); }));
    const CTCallRef call = backend->currentCalls().front();
    EXPECT_EQ(call->state(), CTCallStateIncoming);
    EXPECT_EQ(CTCallCopyAddress(nullptr, call), QStringLiteral("12125550000"));
    // The start time is that of the answer, not of the first ring, so it stays 0 until somebody
    // picks up.
    EXPECT_EQ(CTCallGetStartTime(call), 0);

    // CTCallAnswer() is given the call alone, so the request has to find its way from the call to
    // the backend that made it.
    EXPECT_TRUE(CTCallAnswer(call));
    ASSERT_TRUE(waitUntil([&] { return call->state() == CTCallStateConnected; }));
    EXPECT_GT(CTCallGetStartTime(call), 0);
    EXPECT_FALSE(CTCallAnswer(call)); // no longer ringing

    simulate(QStringLiteral("RemoteHangup"), {QVariant::fromValue(QDBusObjectPath(backend->pathOf(call)))});
    ASSERT_TRUE(reaches(call, QStringLiteral("history")));
    EXPECT_EQ(log.of(call), (QStringList{"status:incoming", "status:connected", "status:disconnected", "recorded", "history"}));
}

TEST_F(ModemBackendTest, DialFromAWorkerThreadYieldsOneCallCarryingTheDialledText)
{
    ASSERT_TRUE(service.startModem());
    auto backend = makeBackend();
    ASSERT_TRUE(backend->start());

    // The GV worker dials off the main thread while the main thread takes in the modem's signals.
    CTCallRef dialled;
    std::atomic<bool> done{false};
    // The test thread has to keep pumping events while dial() runs, so it waits on the flag and
    // joins only afterwards. The result is written before the flag is set and read after the join,
    // so it needs no lock.
    std::thread worker([&] {
        dialled = backend->dial(kToneString);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(dialled);
    // The modem is asked directly until it has reached alerting, and the events still queued are
    // then delivered. A second call object or a surplus status event would have appeared by the
    // checks below.
    ASSERT_TRUE(waitUntil([&] { return modemProperties(backend->pathOf(dialled)).value(QStringLiteral("State")) == QStringLiteral("alerting"); }));
    QCoreApplication::processEvents();

    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{dialled});
    EXPECT_EQ(log.calls(), std::vector<CTCallRef>{dialled});
    EXPECT_EQ(dialled->address(), kToneString);
    EXPECT_EQ(log.of(dialled), QStringList{"status:dialing"});
}

TEST_F(ModemBackendTest, CallsEndWhenTheModemGoesAwayAndDialsFailWithoutOne)
{
    auto backend = makeBackend();
    // start() reports that no modem was found, but the backend keeps watching the bus, which the
    // rest of this test relies on.
    EXPECT_FALSE(backend->start()); // nothing on the bus yet
    expectFailed(backend->dial(QStringLiteral("12125551212")), QStringLiteral("no modem"));

    ASSERT_TRUE(service.startModem());
    ASSERT_TRUE(waitUntil([&] { return !backend->modemPath().isEmpty(); })); // found when it appears
    // The failure text tells the two cases apart: "no modem" when there is nobody to ask, and the
    // D-Bus error name when the dial is refused.
    expectFailed(backend->dial(QStringLiteral("1212x")), QStringLiteral("org.ofono.Error.InvalidFormat"));
    const CTCallRef call = backend->dial(QStringLiteral("12125551212"));
    ASSERT_TRUE(call);
    ASSERT_FALSE(call->failed());
    EXPECT_FALSE(backend->answer(call)); // outgoing calls are not answered here
    // The modem's signals reach a backend that started before the modem did.
    simulate(QStringLiteral("AnswerOutgoing"), {QVariant::fromValue(QDBusObjectPath(backend->pathOf(call)))});
    ASSERT_TRUE(waitUntil([&] { return call->state() == CTCallStateConnected; }));

    service.stop();
    // The service is gone, so no more can be heard from it about this call; the backend has to end
    // the call itself and still see to its history record.
    ASSERT_TRUE(reaches(call, QStringLiteral("history")));
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    EXPECT_TRUE(backend->currentCalls().empty());
    expectFailed(backend->dial(QStringLiteral("12125551212")), QStringLiteral("no modem"));
}

TEST_F(ModemBackendTest, FormattedTextsReachTheModemAsDigitsAndRefusalsFailAtOnce)
{
    ASSERT_TRUE(service.startModem());
    auto backend = makeBackend();
    ASSERT_TRUE(backend->start());
    // For example, "(650) 555-2222" loses its brackets, space and dash and is dialled as
    // 6505552222, while the call's address keeps the text as given. Letters are not dropped:
    // "1-800-FLOWERS" fails instead of being dialled as 1800.
    const struct {
        const char *name;
        QString text;
        QString line; // what the modem dialled; empty: the dial fails
        QString failure;
    } cases[] = {
        {"as a contact holds it", QStringLiteral("\u202a+1 (212) 555-1212\u202c"), QStringLiteral("+12125551212"), {}},
        {"as typed", QStringLiteral("(650) 555-2222"), QStringLiteral("6505552222"), {}},
        {"tone string", kToneString, QStringLiteral("12125551212"), {}},
        {"letters", QStringLiteral("1-800-FLOWERS"), {}, QStringLiteral("org.ofono.Error.InvalidFormat")},
        {"nothing dialable", QStringLiteral("( )"), {}, QStringLiteral("nothing to dial")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One modem serves all the cases and its history grows with each, so only the difference
        // is compared.
        const int before = history().size();
        const CTCallRef call = backend->dial(c.text);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->address(), c.text);
        if (c.line.isEmpty()) {
            expectFailed(call, c.failure);
            EXPECT_EQ(history().size(), before) << "the modem placed nothing";
            // A failed dial leaves no current call, so there is nothing to hang up before the next
            // case.
            continue;
        }
        EXPECT_FALSE(call->failed());
        ASSERT_EQ(history().size(), before + 1);
        EXPECT_EQ(history().last().value(QStringLiteral("number")).toString(), c.line);

        // A second dial while this one rings is refused by the modem: it fails, this one goes on.
        expectFailed(backend->dial(QStringLiteral("3105550123")), QStringLiteral("org.ofono.Error.InProgress"));
        EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{call});
        EXPECT_TRUE(backend->hangUp(call));
        // The call must be over before the next case dials, or that dial would be refused as
        // InProgress like the one above.
        ASSERT_TRUE(reaches(call, QStringLiteral("history")));
    }
}

TEST_F(ModemBackendTest, ModemKilledMidDialEndsTheCallAndTheNextModemTakesDials)
{
    ASSERT_TRUE(service.startModem());
    auto backend = makeBackend();
    ASSERT_TRUE(backend->start());
    const CTCallRef call = backend->dial(QStringLiteral("2125551212"));
    ASSERT_TRUE(call && !call->failed());

    service.process().kill(); // no goodbye: its name simply goes
    ASSERT_TRUE(reaches(call, QStringLiteral("history")));
    // The same ending as after an ordinary hang-up, though the modem sent no signal for it.
    EXPECT_EQ(log.of(call), (QStringList{"status:dialing", "status:disconnected", "recorded", "history"}));
    EXPECT_TRUE(backend->currentCalls().empty());
    // The kill is only a signal sent. This waits until the process has really finished, so that
    // the same QProcess can be started again.
    service.stop();

    ASSERT_TRUE(service.startModem());
    ASSERT_TRUE(waitUntil([&] { return !backend->modemPath().isEmpty(); }));
    const CTCallRef next = backend->dial(QStringLiteral("2125551212"));
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->failed());
    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{next});
}

TEST_F(ModemBackendTest, DialsThroughPythonDbusmockOfonoTemplate)
{
    // Debian's interpreter: the first python3 on PATH may lack Debian's modules.
    if (!QFile::exists(QStringLiteral("/usr/lib/python3/dist-packages/dbusmock/templates/ofono.py")))
        GTEST_SKIP() << "python3-dbusmock is not installed (scripts/setup installs it)";
    ASSERT_TRUE(service.start(QStringLiteral("/usr/bin/python3"),
                              {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                               QStringLiteral("-t"), QStringLiteral("ofono")}));
    auto backend = makeBackend();
    ASSERT_TRUE(backend->start());
    // The path comes from the service, not from a constant in the backend: ringvane-modem's is
    // /ringvane_0.
    EXPECT_EQ(backend->modemPath(), QStringLiteral("/ril_0"));

    const CTCallRef call = backend->dial(QStringLiteral("+12125551212"));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->state(), CTCallStateDialing);
    EXPECT_EQ(backend->pathOf(call), QStringLiteral("/ril_0/voicecall01"));
    EXPECT_EQ(modemProperties(QStringLiteral("/ril_0/voicecall01")).value(QStringLiteral("LineIdentification")).toString(),
              QStringLiteral("+12125551212"));
    // Its CallAdded, sent before the answer to Dial, names the same call: there is still one.
    QCoreApplication::processEvents();
    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{call});
    EXPECT_EQ(log.calls(), std::vector<CTCallRef>{call});

    // The template drops a hung-up call at once, without a "disconnected" state first.
    EXPECT_TRUE(backend->hangUp(call));
    ASSERT_TRUE(reaches(call, QStringLiteral("history")));
    // The removal alone has to produce the full ending, with the disconnected status before the
    // record and the notification.
    EXPECT_EQ(log.of(call), (QStringList{"status:dialing", "status:disconnected", "recorded", "history"}));
}

TEST(OfonoTimeTest, ReadsLocalTimeWithItsOffset)
{
    // The first four texts are this one instant written in different zones: 13:45:42 less 5:30 is
    // 08:15:42, and so is 03:15:42 plus 5:00. The others give 0: no offset, a day that does not
    // exist, an offset that is not a number, and an empty text.
    const double utc = double(QDateTime(QDate(2026, 3, 1), QTime(8, 15, 42), QTimeZone::utc()).toSecsSinceEpoch());
    const struct {
        const char *text;
        double expected;
    } cases[] = {
        {"2026-03-01T08:15:42+0000", utc},
        {"2026-03-01T09:15:42+0100", utc},
        {"2026-03-01T03:15:42-0500", utc},
        {"2026-03-01T13:45:42+0530", utc},
        {"2026-03-01T08:15:42", 0},
        {"2026-02-30T08:15:42+0000", 0},
        {"2026-03-01T08:15:42+01xx", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rv::parseOfonoTime(QString::fromLatin1(c.text)), c.expected) << c.text;
}

} // namespace

// ringvane-modem as its clients see it: a separate process on the test's own session bus.
#include "ContractCheck.h"
#include "DialString.h"
#include "ModemProcess.h"
#include "OfonoTypes.h"
#include "Simulation.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Readable failures for texts and lists.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
// This overload and the one above stand outside the unnamed namespace because gtest finds PrintTo
// through the namespace of its argument, which for these Qt types is the global one.
void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace {

using rv::modem::OfonoObjectList;

using modem_test::kService;
// The single modem object; the paths of its calls lie below it, as in /ringvane_0/voicecall01.
const QString kModem = QStringLiteral("/ringvane_0");
// The first comma ends the number: 12125551212 is called, and "1234#,2,011442079460000#" is kept
// until the call is answered.
const QString kToneString = QStringLiteral("12125551212,1234#,2,011442079460000#");

// Every signal the modem sends, in order of arrival.
class SignalLog : public QObject {
    Q_OBJECT
public:
    // The arguments are kept as they were delivered, so a property's value is still wrapped in a
    // QDBusVariant and a map may still be marshalled; the readers below unwrap them.
    struct Entry {
        QString path;
        QString member;
        QVariantList arguments;
    };
    // Never cleared during a test. Each test has its own log, and the calls in it are told apart
    // by their paths.
    QList<Entry> entries;

    // "State=alerting", "StartTime", "DisconnectReason=local", "CallRemoved" … for one call.
    QStringList eventsOf(const QString &path) const
    {
        QStringList events;
        for (const Entry &e : entries) {
            // PropertyChanged and DisconnectReason are sent from the call's own object, so the
            // path of the message tells the call. CallAdded and CallRemoved come from the modem's
            // object and name the call in their first argument.
            if (e.member == QLatin1String("PropertyChanged") && e.path == path) {
                const QString name = e.arguments.value(0).toString();
                const QVariant value = e.arguments.value(1).value<QDBusVariant>().variant();
                // The start time differs from run to run, so only its arrival is noted; its value
                // is checked separately where a test needs it.
                events << (name == QLatin1String("StartTime") ? name : name + u'=' + value.toString());
            } else if (e.member == QLatin1String("DisconnectReason") && e.path == path) {
                events << QStringLiteral("DisconnectReason=") + e.arguments.value(0).toString();
            } else if ((e.member == QLatin1String("CallAdded") || e.member == QLatin1String("CallRemoved"))
                       && e.arguments.value(0).value<QDBusObjectPath>().path() == path) {
                events << e.member;
            }
        }
        return events;
    }

    QVariantMap addedProperties(const QString &path) const
    {
        // These are the properties as they were when the call was announced, so State can read
        // "dialing" here long after the call has moved on. Without such a signal the map is empty.
        for (const Entry &e : entries) {
            if (e.member == QLatin1String("CallAdded") && e.arguments.value(0).value<QDBusObjectPath>().path() == path)
                return qdbus_cast<QVariantMap>(e.arguments.value(1));
        }
        return {};
    }

public Q_SLOTS:
    // A slot that takes the whole QDBusMessage fits signals of any signature and also learns the
    // path and the member, which one slot for four signals needs.
    void record(const QDBusMessage &message) { entries.append({message.path(), message.member(), message.arguments()}); }
};

using modem_test::waitUntil;

// Requests go out as blocking calls and signals are gathered in the log, so a test can check both
// what the modem answered and what it announced. The log fills only while events are pumped, as
// waitForEvent() does.
class ModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the first reply with an object list is unpacked, because the cast to
        // OfonoObjectList needs the type to be known to QtDBus.
        rv::modem::registerOfonoTypes();
        ASSERT_TRUE(bus.isConnected());
        // Subscribed before the service is started, so no signal can be sent before somebody
        // listens.
        for (const char *member : {"CallAdded", "CallRemoved"})
            bus.connect(kService, kModem, QStringLiteral("org.ofono.VoiceCallManager"), QString::fromLatin1(member), &log, SLOT(record(QDBusMessage)));
        // The empty path matches every object: the path of a call is not known until the call
        // exists, and by then its first signals may be out.
        for (const char *member : {"PropertyChanged", "DisconnectReason"})
            bus.connect(kService, QString(), QStringLiteral("org.ofono.VoiceCall"), QString::fromLatin1(member), &log, SLOT(record(QDBusMessage)));
        // The virtual call is made here and not in a constructor, where a derived fixture's
        // arguments would not be used yet. If the start fails, gtest does not run the test's body.
        ASSERT_TRUE(service.startModem(modemArguments()));
    }

    // With -1 the far end does not answer by itself, so each test picks the moment with
    // AnswerOutgoing.
    virtual QStringList modemArguments() const { return {QStringLiteral("--delay-answer"), QStringLiteral("-1")}; }

    // Blocks without running the event loop: signals sent meanwhile are logged only once events
    // are pumped. An error is returned like any other reply, which the test of refusals relies on.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &args = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
        message.setArguments(args);
        return bus.call(message, QDBus::Block, 10000);
    }
    QDBusMessage manager(const QString &method, const QVariantList &args = {})
    {
        return call(kModem, QStringLiteral("org.ofono.VoiceCallManager"), method, args);
    }
    QDBusMessage simulation(const QString &method, const QVariantList &args = {})
    {
        return call(QString::fromLatin1(rv::modem::kControlPath), QString::fromLatin1(rv::modem::kSimulationInterface), method, args);
    }
    QDBusMessage voiceCall(const QString &path, const QString &method)
    {
        return call(path, QStringLiteral("org.ofono.VoiceCall"), method);
    }

    // The second argument is the caller-id choice, left empty here. A refused dial marks the test
    // as failed and yields an empty path, but does not stop the test.
    QString dial(const QString &number)
    {
        const QDBusMessage reply = manager(QStringLiteral("Dial"), {number, QString()});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusObjectPath>().path();
    }
    QVariantMap properties(const QString &path)
    {
        return qdbus_cast<QVariantMap>(voiceCall(path, QStringLiteral("GetProperties")).arguments().value(0));
    }
    QString tones(const QString &path)
    {
        return simulation(QStringLiteral("Tones"), {QVariant::fromValue(QDBusObjectPath(path))}).arguments().value(0).toString();
    }
    QList<QVariantMap> history()
    {
        return qdbus_cast<QList<QVariantMap>>(simulation(QStringLiteral("History")).arguments().value(0));
    }
    // Looks through the whole log, so an event that has already arrived counts at once. It
    // therefore cannot be used to wait for a second occurrence of the same event.
    bool waitForEvent(const QString &path, const QString &event)
    {
        return waitUntil([&] { return log.eventsOf(path).contains(event); });
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    SignalLog log;
    modem_test::ServiceProcess service;
    // Refers into the member above, so it has to be declared after it.
    QProcess &modem = service.process();
};

void expectOfonoTime(const QVariant &value)
{
    // The offset has to be numeric and without a colon, as in +0100; a trailing Z or +01:00 does
    // not match.
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4}$"));
    const QString text = value.toString();
    EXPECT_TRUE(form.match(text).hasMatch()) << text.toStdString();
    // Same instant as now, to within a generous margin; this is about the zone, not speed.
    const QDateTime at = QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // The first 19 characters leave the offset out and are read as local time. A modem that wrote
    // the UTC clock in a zone an hour away would be off by 3600 seconds, well beyond the 600
    // allowed.
    EXPECT_LT(std::abs(at.secsTo(QDateTime::currentDateTime())), 600) << text.toStdString();
}

TEST_F(ModemTest, ListsOneModemThatCarriesVoiceCalls)
{
    const QDBusMessage reply = call(QStringLiteral("/"), QStringLiteral("org.ofono.Manager"), QStringLiteral("GetModems"));
    // Checks the type on the wire, an array of object path and property map, before the cast,
    // which could otherwise just come out empty.
    ASSERT_EQ(reply.signature(), QStringLiteral("a(oa{sv})"));
    const auto modems = qdbus_cast<OfonoObjectList>(reply.arguments().value(0));
    ASSERT_EQ(modems.size(), 1);
    EXPECT_EQ(modems[0].path.path(), kModem);
    EXPECT_TRUE(modems[0].properties.value(QStringLiteral("Powered")).toBool());
    EXPECT_TRUE(modems[0].properties.value(QStringLiteral("Online")).toBool());
    EXPECT_EQ(modems[0].properties.value(QStringLiteral("Name")).toString(), QStringLiteral("Ringvane emulated modem"));
    EXPECT_TRUE(qdbus_cast<QStringList>(modems[0].properties.value(QStringLiteral("Interfaces"))).contains(QStringLiteral("org.ofono.VoiceCallManager")));
}

TEST_F(ModemTest, ServesTheOfonoSubsetAndTheFarEndAsTheirContractsSay)
{
    // A call is placed first because the VoiceCall contract needs a live call object to be checked
    // against.
    const QString path = dial(QStringLiteral("12125551212"));
    struct Case {
        const char *contract;
        QString service;
        QString path; // empty: the contract's
    };
    // The simulation interface appears twice since it has to be reachable under the modem's
    // service name and under a control name of its own.
    const Case cases[] = {
        {"ofono/org.ofono.Manager.xml", kService, {}},
        {"ofono/org.ofono.Modem.xml", kService, {}},
        {"ofono/org.ofono.VoiceCallManager.xml", kService, {}},
        {"ofono/org.ofono.VoiceCall.xml", kService, path},
        {"com.fernhollow.Ringvane.ModemSimulation1.xml", kService, {}},
        {"com.fernhollow.Ringvane.ModemSimulation1.xml", QLatin1String(rv::modem::kControlService), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contract);
        // The function returns the differences as texts, so comparing with an empty list prints
        // each of them when the check fails.
        EXPECT_EQ(testing_support::contractDifferences(bus, c.service, QLatin1String(c.contract), c.path), QStringList{});
    }
    // The modem object has two interfaces with a GetProperties each; each answers its own.
    const auto modem = qdbus_cast<QVariantMap>(call(kModem, QStringLiteral("org.ofono.Modem"), QStringLiteral("GetProperties")).arguments().value(0));
    EXPECT_TRUE(modem.value(QStringLiteral("Powered")).toBool());
    EXPECT_FALSE(modem.contains(QStringLiteral("EmergencyNumbers")));
    const auto calls = qdbus_cast<QVariantMap>(manager(QStringLiteral("GetProperties")).arguments().value(0));
    EXPECT_EQ(qdbus_cast<QStringList>(calls.value(QStringLiteral("EmergencyNumbers"))), (QStringList{"911", "112"}));
    EXPECT_FALSE(calls.contains(QStringLiteral("Powered")));
}

TEST_F(ModemTest, DialledCallRingsIsAnsweredWithStartTimeAndEndsWhenHungUp)
{
    const QString path = dial(QStringLiteral("12125551212"));
    EXPECT_EQ(path, QStringLiteral("/ringvane_0/voicecall01"));
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("State=alerting")));
    const QVariantMap added = log.addedProperties(path);
    // The call is alerting by now, but the announcement still carries the state in which it was
    // created.
    EXPECT_EQ(added.value(QStringLiteral("State")).toString(), QStringLiteral("dialing"));
    EXPECT_EQ(added.value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("12125551212"));
    EXPECT_EQ(added.value(QStringLiteral("Direction")).toString(), QStringLiteral("outgoing"));
    EXPECT_FALSE(properties(path).contains(QStringLiteral("StartTime")));

    ASSERT_EQ(simulation(QStringLiteral("AnswerOutgoing"), {QVariant::fromValue(QDBusObjectPath(path))}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("State=active")));
    const QVariantMap active = properties(path);
    expectOfonoTime(active.value(QStringLiteral("StartTime")));
    const auto calls = qdbus_cast<OfonoObjectList>(manager(QStringLiteral("GetCalls")).arguments().value(0));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].properties.value(QStringLiteral("State")).toString(), QStringLiteral("active"));

    ASSERT_EQ(voiceCall(path, QStringLiteral("Hangup")).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("CallRemoved")));
    // The order matters to clients: the start time is announced before the active state and the
    // reason before the disconnected one, so whoever reacts to the state already has the detail.
    // CallRemoved comes last.
    EXPECT_EQ(log.eventsOf(path),
              (QStringList{"CallAdded", "State=alerting", "StartTime", "State=active", "DisconnectReason=local",
                           "State=disconnected", "CallRemoved"}));
    EXPECT_TRUE(qdbus_cast<OfonoObjectList>(manager(QStringLiteral("GetCalls")).arguments().value(0)).isEmpty());
    const auto seen = history();
    ASSERT_EQ(seen.size(), 1);
    // The history also holds "dialing", which no PropertyChanged reports because it is the state
    // the call was announced with.
    EXPECT_EQ(seen[0].value(QStringLiteral("states")).toStringList(),
              (QStringList{"dialing", "alerting", "active", "disconnected"}));
    EXPECT_EQ(seen[0].value(QStringLiteral("startTime")), active.value(QStringLiteral("StartTime")));
}

TEST_F(ModemTest, OfflineToneStringCallsTheLineAndKeysTheRestOnceAnswered)
{
    const QString path = dial(kToneString);
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("CallAdded")));
    // Only the part before the first comma counts as the number; the tones do not show up in it.
    EXPECT_EQ(log.addedProperties(path).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("12125551212"));
    EXPECT_EQ(tones(path), QString()); // nothing reaches the far end before it picks up

    simulation(QStringLiteral("AnswerOutgoing"), {QVariant::fromValue(QDBusObjectPath(path))});
    // Read right after the request with no waiting, so the tones must have been keyed by the time
    // it was answered. The first comma was only the separator and is gone; the later ones are
    // kept.
    EXPECT_EQ(tones(path), QStringLiteral("1234#,2,011442079460000#"));
    ASSERT_EQ(manager(QStringLiteral("SendTones"), {QStringLiteral("9#")}).type(), QDBusMessage::ReplyMessage);
    // SendTones adds to what the far end has already heard instead of replacing it.
    EXPECT_EQ(tones(path), QStringLiteral("1234#,2,011442079460000#9#"));

    voiceCall(path, QStringLiteral("Hangup"));
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("CallRemoved")));
    EXPECT_EQ(tones(path), QStringLiteral("1234#,2,011442079460000#9#")); // still readable afterwards
    EXPECT_EQ(history().value(0).value(QStringLiteral("tones")).toString(), QStringLiteral("1234#,2,011442079460000#9#"));
}

TEST_F(ModemTest, IncomingCallIsAnsweredAndEndsWhenTheFarEndHangsUp)
{
    const QDBusMessage reply = simulation(QStringLiteral("IncomingCall"), {QStringLiteral("+12125550000")});
    // The simulation returns the path of the call it created, so the test need not guess its
    // number.
    const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("CallAdded")));
    EXPECT_EQ(log.addedProperties(path).value(QStringLiteral("State")).toString(), QStringLiteral("incoming"));
    EXPECT_EQ(log.addedProperties(path).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("+12125550000"));

    ASSERT_EQ(voiceCall(path, QStringLiteral("Answer")).type(), QDBusMessage::ReplyMessage);
    // Read straight after the reply to Answer, so the start time has to be set before that reply
    // goes out.
    expectOfonoTime(properties(path).value(QStringLiteral("StartTime")));
    simulation(QStringLiteral("RemoteHangup"), {QVariant::fromValue(QDBusObjectPath(path))});
    ASSERT_TRUE(waitForEvent(path, QStringLiteral("CallRemoved")));
    // An incoming call has no alerting step, and the reason reads "remote" because the far end
    // ended it; a Hangup from this side gives "local".
    EXPECT_EQ(log.eventsOf(path), (QStringList{"CallAdded", "StartTime", "State=active", "DisconnectReason=remote",
                                               "State=disconnected", "CallRemoved"}));
    EXPECT_EQ(history().value(0).value(QStringLiteral("direction")).toString(), QStringLiteral("incoming"));
}

TEST_F(ModemTest, HangupAllEndsEveryCallAndTheActiveOneWasHeldForTheSecond)
{
    const QString first = dial(QStringLiteral("12125551212"));
    simulation(QStringLiteral("AnswerOutgoing"), {QVariant::fromValue(QDBusObjectPath(first))});
    const QString second = dial(QStringLiteral("442079460000"));
    // A second dial is allowed because the first call is active and no longer ringing. The first
    // is already on hold when Dial returns.
    EXPECT_EQ(properties(first).value(QStringLiteral("State")).toString(), QStringLiteral("held"));

    manager(QStringLiteral("HangupAll"));
    ASSERT_TRUE(waitForEvent(first, QStringLiteral("CallRemoved")));
    ASSERT_TRUE(waitForEvent(second, QStringLiteral("CallRemoved")));
    // Only the last three events are compared, because the test does not wait for the second call
    // to start alerting and so leaves open what came before.
    EXPECT_EQ(log.eventsOf(second).mid(log.eventsOf(second).size() - 3),
              (QStringList{"DisconnectReason=local", "State=disconnected", "CallRemoved"}));
    const auto seen = history();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].value(QStringLiteral("states")).toStringList().last(), QStringLiteral("disconnected"));
    EXPECT_EQ(seen[1].value(QStringLiteral("number")).toString(), QStringLiteral("442079460000"));
}

TEST_F(ModemTest, RefusesWhatAModemWouldRefuse)
{
    // This call keeps ringing through all the cases. It is why a valid second dial gets
    // InProgress, why Answer fails and why SendTones finds no active call. Badly formed dials
    // still get InvalidFormat, so the format is judged before the ringing call.
    const QString ringing = dial(QStringLiteral("12125551212"));
    const QVariant unknown = QVariant::fromValue(QDBusObjectPath(QStringLiteral("/ringvane_0/voicecall99")));
    const struct {
        const char *what;
        // Held as functions so that each request is sent when its turn in the loop comes, not
        // while the table is being built.
        std::function<QDBusMessage()> request;
        const char *error;
    } cases[] = {
        {"letters in the number", [&] { return manager("Dial", {QStringLiteral("1212555x212"), QString()}); }, "org.ofono.Error.InvalidFormat"},
        {"empty number", [&] { return manager("Dial", {QString(), QString()}); }, "org.ofono.Error.InvalidFormat"},
        {"bad tone", [&] { return manager("Dial", {QStringLiteral("1212,12!"), QString()}); }, "org.ofono.Error.InvalidFormat"},
        {"bad caller-id choice", [&] { return manager("Dial", {QStringLiteral("123"), QStringLiteral("maybe")}); }, "org.ofono.Error.InvalidFormat"},
        {"second dial while ringing", [&] { return manager("Dial", {QStringLiteral("123"), QString()}); }, "org.ofono.Error.InProgress"},
        {"answering an outgoing call", [&] { return voiceCall(ringing, "Answer"); }, "org.ofono.Error.Failed"},
        {"tones without an active call", [&] { return manager("SendTones", {QStringLiteral("1")}); }, "org.ofono.Error.Failed"},
        {"far end answers an unknown call", [&] { return simulation("AnswerOutgoing", {unknown}); }, "org.ofono.Error.NotFound"},
        {"tones of an unknown call", [&] { return simulation("Tones", {unknown}); }, "org.ofono.Error.NotFound"},
    };
    for (const auto &c : cases) {
        const QDBusMessage reply = c.request();
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << c.what;
        EXPECT_EQ(reply.errorName().toStdString(), c.error) << c.what;
    }
    // Just the first call is left: none of the refused dials has placed one, not even "1212,12!",
    // whose number is fine and whose tone is not.
    EXPECT_EQ(qdbus_cast<OfonoObjectList>(manager("GetCalls").arguments().value(0)).size(), 1);
}

TEST_F(ModemTest, SecondModemIsRefusedAndTerminationIsClean)
{
    // Started while the fixture's modem is running; it has to give up on its own, with exit code
    // 1.
    QProcess second;
    second.start(QStringLiteral(RINGVANE_BIN_DIR "/ringvane-modem"), {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);

    // A call is in progress when the modem is told to stop, and that must not keep it from ending
    // in order.
    dial(QStringLiteral("12125551212"));
    modem.terminate();
    ASSERT_TRUE(modem.waitForFinished(10000));
    // NormalExit with code 0 means the modem handled the termination request and returned, instead
    // of being killed by the signal.
    EXPECT_EQ(modem.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(modem.exitCode(), 0);
    EXPECT_FALSE(bus.interface()->isServiceRegistered(kService).value());
}

class AutoAnsweringModemTest : public ModemTest {
protected:
    // Differs from the base fixture only in the delay, which is no longer negative, so the far end
    // picks up without AnswerOutgoing.
    QStringList modemArguments() const override { return {QStringLiteral("--delay-answer"), QStringLiteral("50")}; }
};

TEST_F(AutoAnsweringModemTest, FarEndAnswersOnItsOwnUntilToldNotTo)
{
    const QString answered = dial(QStringLiteral("12125551212"));
    ASSERT_TRUE(waitForEvent(answered, QStringLiteral("State=active")));
    EXPECT_EQ(log.eventsOf(answered), (QStringList{"CallAdded", "State=alerting", "StartTime", "State=active"}));
    voiceCall(answered, QStringLiteral("Hangup"));
    ASSERT_TRUE(waitForEvent(answered, QStringLiteral("CallRemoved")));

    // A new delay also applies to a call that is already ringing.
    simulation(QStringLiteral("SetAutoAnswer"), {-1});
    // With automatic answering off, this call stays ringing, which makes sure that it is the
    // change below that gets it answered.
    const QString ringing = dial(QStringLiteral("12125551212"));
    ASSERT_TRUE(waitForEvent(ringing, QStringLiteral("State=alerting")));
    simulation(QStringLiteral("SetAutoAnswer"), {0});
    ASSERT_TRUE(waitForEvent(ringing, QStringLiteral("State=active")));
}

// Only the first comma separates, so "123,," leaves "," as tones. A plus is taken only in front of
// digits, so "+" and "1+23" are refused, while star and hash may be part of the line. One bad
// tone, as in "123,4x", refuses the whole text.
TEST(DialStringTest, SplitsTheLineFromTheTonesKeyedAfterwards)
{
    const struct {
        const char *text;
        const char *line; // nullptr: refused
        const char *tones;
    } cases[] = {
        {"12125551212", "12125551212", ""},
        {"12125551212,1234#,2,011442079460000#", "12125551212", "1234#,2,011442079460000#"},
        {"+442079460000", "+442079460000", ""},
        {"*67#", "*67#", ""},
        {"123,,", "123", ","},
        {"+", nullptr, nullptr},
        {",123", nullptr, nullptr},
        {"1+23", nullptr, nullptr},
        {"123,4x", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const auto parsed = rv::modem::parseDialString(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed.valid, c.line != nullptr) << c.text;
        // For a refused text only the flag is checked; what the other fields then hold is left
        // open.
        if (c.line) {
            EXPECT_EQ(parsed.line, QString::fromLatin1(c.line)) << c.text;
            EXPECT_EQ(parsed.tones, QString::fromLatin1(c.tones)) << c.text;
        }
    }
}

} // namespace

#include "ModemTest.moc"

// The oFono API the phone application serves to dialers, as GNOME Calls uses it: a dial goes
// through the hookable dial and the call shows the number the hooked address query gives; calls
// keep paths of their own; a change waits for the dialer's first read; the radio going and
// coming back is a modem removed and added under a name that stays.
#include "ContractCheck.h"
#include "DialerFronts.h"

#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "substrate/Substrate.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <atomic>
#include <utility>
#include <thread>

namespace {

// Must differ from the numbers the tests dial or receive, because Router::address identifies a
// rerouted call by this value alone.
constexpr auto kAccess = "16465550000";
const QString kService = QStringLiteral("org.ofono");
const QString kModem = QStringLiteral("/ringvane");

// Interface and member of each signal the Dialer follows. Subscribing and unsubscribing both walk
// this table, so the two stay matched when an entry is added.
constexpr std::pair<const char *, const char *> kSignals[] = {
    {"org.ofono.VoiceCallManager", "CallAdded"}, {"org.ofono.VoiceCallManager", "CallRemoved"},
    {"org.ofono.VoiceCall", "PropertyChanged"},  {"org.ofono.VoiceCall", "DisconnectReason"},
    {"org.ofono.Manager", "ModemAdded"},         {"org.ofono.Manager", "ModemRemoved"}};

// Records what a dialer hears from org.ofono, in order.
class Dialer : public QObject {
    Q_OBJECT
public:
    explicit Dialer(QDBusConnection bus) : bus_(std::move(bus))
    {
        // The empty object path matches signals from every object of the service, which is needed
        // because the path of a call is not known until the call is announced.
        for (const auto &[iface, name] : kSignals)
            bus_.connect(kService, QString(), QLatin1String(iface), QLatin1String(name), this, SLOT(heard(QDBusMessage)));
    }
    // Unsubscribed before it goes: the connection's thread must hold no route to it then.
    ~Dialer() override
    {
        for (const auto &[iface, name] : kSignals)
            bus_.disconnect(kService, QString(), QLatin1String(iface), QLatin1String(name), this, SLOT(heard(QDBusMessage)));
    }

    // Sends without blocking and runs the loop until the answer is in. Signals arriving meanwhile
    // are recorded too, so `events` may already hold the effects of a request when this returns.
    QDBusMessage call(const QString &path, const QString &iface, const QString &method, const QVariantList &args = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, path, iface, method);
        m.setArguments(args);
        // The front answers on this thread: its loop runs while the answer is awaited.
        QDBusPendingCall pending = bus_.asyncCall(m, 10000);
        // Longer than the 10 second limit of the call itself, so an unanswered request normally
        // ends as a D-Bus error reply before this loop gives up.
        QDeadlineTimer deadline(15000);
        while (!pending.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return pending.reply();
    }
    // The second argument is oFono's caller ID setting; "default" leaves the choice to the network
    // or subscription.
    QDBusMessage dial(const QString &number)
    {
        return call(kModem, QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("Dial"),
                    {number, QStringLiteral("default")});
    }

    // "Member path arg" lines, e.g. "CallAdded /ringvane/voicecall1", "PropertyChanged State active".
    QStringList events;
    // Indexed by call announcement, not by position in `events`: added.value(1) belongs to the
    // second CallAdded line, whatever was recorded between the two.
    QList<QVariantMap> added; // CallAdded properties, in order

public Q_SLOTS:
    // Turns each signal into one line of text, so that tests can look up an exact event and
    // compare positions to check order. It runs from the event loop of the test's thread, so
    // nothing is recorded while that loop stands still.
    void heard(const QDBusMessage &m)
    {
        const QVariantList a = m.arguments();
        if (m.member() == QLatin1String("CallAdded")) {
            events << QStringLiteral("CallAdded %1").arg(a.value(0).value<QDBusObjectPath>().path());
            QVariantMap p;
            // A dictionary arrives still marshalled as a QDBusArgument and has to be streamed out
            // into a map, unlike the plain strings and paths.
            a.value(1).value<QDBusArgument>() >> p;
            added << p;
        } else if (m.member() == QLatin1String("CallRemoved") || m.member() == QLatin1String("ModemRemoved")) {
            events << QStringLiteral("%1 %2").arg(m.member(), a.value(0).value<QDBusObjectPath>().path());
        } else if (m.member() == QLatin1String("ModemAdded")) {
            events << QStringLiteral("ModemAdded %1").arg(a.value(0).value<QDBusObjectPath>().path());
        } else if (m.member() == QLatin1String("PropertyChanged")) {
            const QString name = a.value(0).toString();
            // Only State keeps its value, unwrapped from the D-Bus variant. Other properties are
            // recorded as "set", so a test can match a line whose value it cannot predict:
            // "PropertyChanged /ringvane/voicecall1 State active", but "PropertyChanged
            // /ringvane/voicecall1 StartTime set".
            events << QStringLiteral("PropertyChanged %1 %2 %3")
                          .arg(m.path(), name,
                               name == QLatin1String("State") ? a.value(1).value<QDBusVariant>().variant().toString()
                                                              : QStringLiteral("set"));
        } else {
            events << QStringLiteral("%1 %2 %3").arg(m.member(), m.path(), a.value(0).toString());
        }
    }

private:
    QDBusConnection bus_;
};

bool waitFor(const std::function<bool()> &condition, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Keeps the loop from spinning at full load, since processEvents returns at once when
        // nothing is pending.
        QThread::msleep(2);
    }
    return true;
}

// Lets a fixed time pass with the front still working. It serves the checks that something does
// not happen, where there is no condition to wait for.
void pump(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A blocking check of the front from another thread, while this one (the front's) runs its loop.
QStringList differences(const QString &contract, const QString &path = {})
{
    QStringList out;
    std::atomic<bool> done{false};
    std::thread checker([&] {
        // The checker has a connection of its own, apart from the test client's. Later calls with
        // the same name get the same connection back, since it is not closed here.
        const QDBusConnection bus = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                                  QStringLiteral("dialer-test-checker"));
        out = testing_support::contractDifferences(bus, kService, contract, path);
        // Set after `out` is written. The result is read only after the join, so the two threads
        // never use it at the same time.
        done = true;
    });
    waitFor([&] { return done.load(); }, 30000);
    // The thread refers to locals of this function, so it must have ended before they go;
    // destroying a thread that is still joinable would also terminate the program.
    checker.join();
    return out;
}

// A stand-in for a library that routes calls: a number dialled through the hook is placed as the
// access number (now, or later when `later` is set), and that call answers the number dialled.
struct Router {
    static inline CTCallDialFn origDial = nullptr;
    static inline CTCallCopyAddressFn origAddress = nullptr;
    static inline int dials = 0;
    // When set, a dial only records its target and places nothing; the test then places the call
    // itself through origDial.
    static inline bool later = false;
    static inline QString target;

    // Returns an empty reference whether or not it placed a call, so a caller cannot learn from
    // the result which call belongs to the dial. The target is stored first, so the address query
    // has it as soon as a call exists.
    static CTCallRef dial(const QString &number)
    {
        ++dials;
        target = number;
        if (!later)
            origDial(QLatin1String(kAccess));
        return {};
    }
    // With 2125551212 as the target, a call whose real address is 16465550000 reports 2125551212,
    // while one from +12125550000 reports its own number.
    static QString address(void *allocator, CTCallRef call)
    {
        const QString real = origAddress(allocator, call);
        return real == QLatin1String(kAccess) ? target : real;
    }
};

class DialerOfonoTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the client is already subscribed when the
    // front takes the service name and misses none of its signals. A constructor cannot use fatal
    // assertions, hence the EXPECT.
    DialerOfonoTest()
    {
        rv::bindTelephonyBackend(backend);
        MSHookFunction(reinterpret_cast<void *>(&CTCallDial), reinterpret_cast<void *>(&Router::dial),
                       reinterpret_cast<void **>(&Router::origDial));
        MSHookFunction(reinterpret_cast<void *>(&CTCallCopyAddress), reinterpret_cast<void *>(&Router::address),
                       reinterpret_cast<void **>(&Router::origAddress));
        // Router's state is static and survives from test to test, so both the counter and the
        // mode start afresh here.
        Router::dials = 0;
        Router::later = false;
        dialer::OfonoFront::Options options;
        // Has to stay well above the 100 ms for which one test checks that a change is still held
        // back, and short enough that a dialer that never reads gets the change soon.
        options.readWaitMs = 400;
        options.settleMs = 50;
        EXPECT_TRUE(fronts.serveOfono(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), &error, options)) << error.toStdString();
    }
    ~DialerOfonoTest() override
    {
        // Takes the pointer replaced by each restore, so that origDial and origAddress are not
        // overwritten while they are being put back.
        void *saved = nullptr;
        MSHookFunction(reinterpret_cast<void *>(&CTCallDial), reinterpret_cast<void *>(Router::origDial), &saved);
        MSHookFunction(reinterpret_cast<void *>(&CTCallCopyAddress), reinterpret_cast<void *>(Router::origAddress), &saved);
        // Releases the name so the next fixture opens a new connection. The connection itself
        // lives on until the client's reference goes, so the client can still unsubscribe in its
        // own destructor, which runs after this body.
        QDBusConnection::disconnectFromBus(QStringLiteral("dialer-test-client"));
    }

    // An error reply carries no object path, so the result is then an empty string instead of a
    // failed access.
    QString pathOf(const QDBusMessage &reply) const
    {
        return reply.arguments().value(0).value<QDBusObjectPath>().path();
    }
    // Needs the whole recorded line, not a part of it. It searches everything recorded so far, so
    // an event that came in while an earlier reply was awaited counts, and so does an old one with
    // the same text.
    bool heard(const QString &event, int ms = 10000)
    {
        return waitFor([&] { return client.events.contains(event); }, ms);
    }
    QVariantMap properties(const QString &path)
    {
        const QDBusMessage r = client.call(path, QStringLiteral("org.ofono.VoiceCall"), QStringLiteral("GetProperties"));
        return qdbus_cast<QVariantMap>(r.arguments().value(0));
    }

    // The order of these members matters: the backend outlives the front that reaches it through
    // the lambda, and the client, declared last, unsubscribes while the front still exists.
    std::shared_ptr<rv::InMemoryTelephonyBackend> backend = std::make_shared<rv::InMemoryTelephonyBackend>();
    dialer::DialerFronts fronts{rv::TelephonyCenter::shared(),
                                dialer::CallTrackerOptions{[this] { return std::static_pointer_cast<rv::TelephonyBackend>(backend); }}};
    QString error;
    Dialer client{QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                QStringLiteral("dialer-test-client"))};
};

} // namespace

TEST_F(DialerOfonoTest, ServesWhatItsContractsSay)
{
    EXPECT_EQ(differences(QStringLiteral("dialer/ofono/org.ofono.Manager.xml")), QStringList{});
    EXPECT_EQ(differences(QStringLiteral("dialer/ofono/org.ofono.Modem.xml")), QStringList{});
    EXPECT_EQ(differences(QStringLiteral("dialer/ofono/org.ofono.VoiceCallManager.xml")), QStringList{});
    // The call interface exists only on a call's own object, so a call has to be placed first and
    // its path handed to the check.
    const QString path = pathOf(client.dial(QStringLiteral("2125551212")));
    ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + path));
    EXPECT_EQ(differences(QStringLiteral("dialer/ofono/org.ofono.VoiceCall.xml"), path), QStringList{});
}

TEST_F(DialerOfonoTest, ADialGoesThroughTheHookAndTheCallShowsTheNumberDialled)
{
    const QDBusMessage reply = client.dial(QStringLiteral("(212) 555-1212"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QString path = pathOf(reply);
    EXPECT_EQ(Router::dials, 1);
    ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + path));
    EXPECT_EQ(backend->dialled(), std::vector<QString>{QLatin1String(kAccess)}) << "the radio dials the access number";
    // The number keeps its punctuation, because it comes from the hooked address query, which
    // returns the text exactly as it was dialled.
    EXPECT_EQ(client.added.value(0).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("(212) 555-1212"));
    EXPECT_EQ(client.added.value(0).value(QStringLiteral("State")).toString(), QStringLiteral("dialing"));

    // The dialer reads the call, the far end answers, the dialer hangs up.
    EXPECT_EQ(properties(path).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("(212) 555-1212"));
    const CTCallRef call = backend->currentCalls().at(0);
    backend->connect(call);
    ASSERT_TRUE(heard(QStringLiteral("PropertyChanged %1 State active").arg(path)));
    // A dialer that shows a timer when a call turns active needs the start time by then, so
    // StartTime has to come before State.
    const int start = int(client.events.indexOf(QStringLiteral("PropertyChanged %1 StartTime set").arg(path)));
    // indexOf gives -1 for a missing line, which would satisfy the order check below on its own.
    EXPECT_GE(start, 0);
    EXPECT_LT(start, client.events.indexOf(QStringLiteral("PropertyChanged %1 State active").arg(path)));
    EXPECT_FALSE(properties(path).value(QStringLiteral("StartTime")).toString().isEmpty());
    EXPECT_EQ(client.call(path, QStringLiteral("org.ofono.VoiceCall"), QStringLiteral("Hangup")).type(), QDBusMessage::ReplyMessage);
    // Checked without waiting: by the time the Hangup reply is in, the real call has already
    // ended.
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    ASSERT_TRUE(heard(QStringLiteral("CallRemoved ") + path));
    EXPECT_LT(client.events.indexOf(QStringLiteral("PropertyChanged %1 State disconnected").arg(path)),
              client.events.indexOf(QStringLiteral("CallRemoved ") + path));
}

TEST_F(DialerOfonoTest, ADialIsAnsweredAtOnceAndTheCallPlacedLaterTakesItsPath)
{
    Router::later = true; // a menu or the web service decides later
    const QDBusMessage reply = client.dial(QStringLiteral("2125551212"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QString path = pathOf(reply);
    // The reply already named a path, but with no call behind it yet nothing may be announced.
    pump(200);
    EXPECT_TRUE(client.events.isEmpty());
    // Placed from a worker thread, as a library's web request ends.
    std::thread worker([] { Router::origDial(QLatin1String(kAccess)); });
    // The loop does not run during the join, so placing the call must not depend on this thread.
    // The announcement comes once the next wait runs the loop, and the path must be the one
    // promised in the reply.
    worker.join();
    ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + path));
    EXPECT_EQ(client.added.value(0).value(QStringLiteral("LineIdentification")).toString(), QStringLiteral("2125551212"));
}

TEST_F(DialerOfonoTest, ADialTheTelephonyRefusesIsAnErrorAndNoCall)
{
    // The name given here is expected back unchanged as the error name of the Dial reply.
    backend->refuseDials(QStringLiteral("org.ofono.Error.Failed"));
    const QDBusMessage reply = client.dial(QStringLiteral("2125551212"));
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.ofono.Error.Failed"));
    // Gives a wrongly announced call time to show up before the list is checked for being empty.
    pump(300);
    EXPECT_TRUE(client.events.isEmpty()) << client.events.join(u',').toStdString();
}

TEST_F(DialerOfonoTest, AnEmergencyNumberGoesStraightToTheRadio)
{
    const QDBusMessage reply = client.dial(QStringLiteral("911"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(Router::dials, 0) << "the hook never sees it";
    EXPECT_EQ(backend->dialled(), std::vector<QString>{QStringLiteral("911")});
    ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + pathOf(reply)));
    EXPECT_TRUE(client.added.value(0).value(QStringLiteral("Emergency")).toBool());
}

TEST_F(DialerOfonoTest, EveryCallHasAPathNeverUsedBefore)
{
    QStringList paths;
    for (int i = 0; i < 4; ++i) {
        const QString path = pathOf(client.dial(QStringLiteral("2125551212")));
        ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + path));
        // Reads the call as a dialer would, so that the changes that follow need not wait for the
        // read time to run out.
        client.call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                    {QStringLiteral("org.ofono.VoiceCall")});
        ASSERT_EQ(client.call(path, QStringLiteral("org.ofono.VoiceCall"), QStringLiteral("Hangup")).type(),
                  QDBusMessage::ReplyMessage);
        ASSERT_TRUE(heard(QStringLiteral("CallRemoved ") + path));
        EXPECT_FALSE(paths.contains(path));
        paths << path;
    }
    // A call coming in takes a new one too.
    backend->receiveCall(QStringLiteral("+12125550000"));
    // Four calls dialled in the loop plus the incoming one.
    ASSERT_TRUE(waitFor([&] { return client.added.size() == 5; }));
    // Takes everything after the first space, so "CallAdded /ringvane/voicecall5" gives
    // "/ringvane/voicecall5".
    EXPECT_FALSE(paths.contains(client.events.last().section(u' ', 1)));
}

TEST_F(DialerOfonoTest, AChangeWaitsUntilTheDialerHasReadTheCall)
{
    // A call back answered at once by the library, before the dialer has read the new call.
    const CTCallRef call = backend->receiveCall(QStringLiteral("+12125550000"));
    // Answered before the event loop has run since the call arrived. The announcement must still
    // say "incoming", with the change to "active" following as a signal of its own.
    backend->answer(call);
    ASSERT_TRUE(waitFor([&] { return !client.added.isEmpty(); }));
    const QString path = client.events.first().section(u' ', 1);
    EXPECT_EQ(client.added.first().value(QStringLiteral("State")).toString(), QStringLiteral("incoming"));
    // Shorter than the 400 ms read wait set in the fixture, so the change must still be held back
    // when this ends.
    pump(100);
    EXPECT_FALSE(client.events.contains(QStringLiteral("PropertyChanged %1 State active").arg(path)));
    // GNOME Calls' first read of a new call.
    client.call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"), {QStringLiteral("org.ofono.VoiceCall")});
    EXPECT_TRUE(heard(QStringLiteral("PropertyChanged %1 State active").arg(path)));

    // A dialer that never reads still hears it, a moment later.
    const CTCallRef second = backend->receiveCall(QStringLiteral("+12125550001"));
    backend->answer(second);
    ASSERT_TRUE(waitFor([&] { return client.added.size() == 2; }));
    // The latest line may already be a property change, so the path is taken from the last
    // CallAdded line instead.
    const QString secondPath = client.events.filter(QStringLiteral("CallAdded")).last().section(u' ', 1);
    EXPECT_TRUE(heard(QStringLiteral("PropertyChanged %1 State active").arg(secondPath)));
}

TEST_F(DialerOfonoTest, TheRadioGoingAndComingBackIsAModemRemovedAndAddedUnderTheSameName)
{
    const QString path = pathOf(client.dial(QStringLiteral("2125551212")));
    ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + path));
    // The bus gives every connection a unique name, so comparing the owner before and after shows
    // whether the service name stayed with the same connection.
    const QString owner = QDBusConnection::sessionBus().interface()->serviceOwner(kService);
    backend->setRadioAvailable(false);
    ASSERT_TRUE(heard(QStringLiteral("ModemRemoved ") + kModem));
    EXPECT_TRUE(heard(QStringLiteral("CallRemoved ") + path));
    QDBusMessage modems = client.call(QStringLiteral("/"), QStringLiteral("org.ofono.Manager"), QStringLiteral("GetModems"));
    // An empty array still carries its element type, so the signature must be the same with and
    // without a modem.
    EXPECT_EQ(modems.signature(), QStringLiteral("a(oa{sv})"));
    const QDBusArgument list = modems.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    EXPECT_TRUE(list.atEnd()) << "no modem without a radio";
    list.endArray();
    backend->setRadioAvailable(true);
    ASSERT_TRUE(heard(QStringLiteral("ModemAdded ") + kModem));
    EXPECT_FALSE(owner.isEmpty());
    EXPECT_EQ(QDBusConnection::sessionBus().interface()->serviceOwner(kService).value(), owner) << "the name never changed hands";
    // A modem that is back must also work: a new dial has to produce a call again.
    const QString again = pathOf(client.dial(QStringLiteral("2125551212")));
    EXPECT_TRUE(heard(QStringLiteral("CallAdded ") + again));
}

TEST_F(DialerOfonoTest, AnswerTonesAndHangupAllActOnTheRealCalls)
{
    const CTCallRef ringing = backend->receiveCall(QStringLiteral("+12125550000"));
    ASSERT_TRUE(waitFor([&] { return !client.added.isEmpty(); }));
    const QString path = client.events.first().section(u' ', 1);
    // A path below the modem that belongs to no call must be refused as an unknown object, not
    // answered for some other call.
    EXPECT_EQ(client.call(QStringLiteral("%1/voicecall999").arg(kModem), QStringLiteral("org.ofono.VoiceCall"),
                          QStringLiteral("Answer")).errorName(),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
    EXPECT_EQ(client.call(path, QStringLiteral("org.ofono.VoiceCall"), QStringLiteral("Answer")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(ringing->state(), CTCallStateConnected);

    struct ToneCase {
        const char *tones;
        const char *error; // empty: keyed
    };
    for (const ToneCase &c : {ToneCase{"1", ""}, ToneCase{"#*9d", ""}, ToneCase{"", "org.ofono.Error.InvalidFormat"},
                              ToneCase{"12x", "org.ofono.Error.InvalidFormat"}}) {
        SCOPED_TRACE(c.tones);
        const QDBusMessage r = client.call(kModem, QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("SendTones"),
                                           {QLatin1String(c.tones)});
        EXPECT_EQ(r.errorName(), QLatin1String(c.error));
    }
    // The lower-case d is keyed as D. The refused "12x" leaves nothing behind, not even its valid
    // first two tones.
    EXPECT_EQ(backend->tones(), (std::vector<QString>{QStringLiteral("1"), QStringLiteral("#*9D")}));

    // Adds a second call beside the connected one, so HangupAll has two calls to end and each must
    // be reported as removed.
    const QString dialled = pathOf(client.dial(QStringLiteral("2125551212")));
    ASSERT_TRUE(heard(QStringLiteral("CallAdded ") + dialled));
    EXPECT_EQ(client.call(kModem, QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("HangupAll")).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_TRUE(backend->currentCalls().empty());
    EXPECT_TRUE(heard(QStringLiteral("CallRemoved ") + path));
    EXPECT_TRUE(heard(QStringLiteral("CallRemoved ") + dialled));
    // The tone that was accepted during the call is now an error of state, not of format, because
    // no call is left to carry it.
    EXPECT_EQ(client.call(kModem, QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("SendTones"), {QStringLiteral("1")})
                  .errorName(),
              QStringLiteral("org.ofono.Error.Failed"));
}

TEST_F(DialerOfonoTest, ABadDialIsInvalidFormatAndASecondFrontCannotTakeTheName)
{
    // The second case pairs a good number with "sometimes", which is not a caller ID setting, so a
    // valid number alone is not enough.
    for (const QVariantList &args : {QVariantList{QStringLiteral(""), QStringLiteral("default")},
                                     QVariantList{QStringLiteral("2125551212"), QStringLiteral("sometimes")}}) {
        QDBusMessage m = client.call(kModem, QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("Dial"), args);
        EXPECT_EQ(m.errorName(), QStringLiteral("org.ofono.Error.InvalidFormat"));
    }
    // Bad arguments are turned away before the dial is reached, so a routing library never sees
    // them.
    EXPECT_EQ(Router::dials, 0);
    // The fixture's front already holds the service name on this bus, so this one must fail and
    // give the reason instead of queueing for the name or taking it over.
    dialer::DialerFronts second{rv::TelephonyCenter::shared()};
    QString why;
    EXPECT_FALSE(second.serveOfono(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), &why));
    EXPECT_TRUE(why.contains(QStringLiteral("already owned"))) << why.toStdString();
}

#include "DialerOfonoTest.moc"

// The emulated phone never gets stuck: formatted numbers, dials the modem refuses, GV calls
// that fail or are cancelled on either side, a modem that dies mid-dial, and a long mixed run
// of all of it from both hosts. After each, both hosts take the next dial at once: it brings
// the ask menu up, not "Unrecoverable Error". One device (private bus, temporary root) for
// the whole binary; the user is played through the hosts' automation interface.
#include "EmulatedPhone.h"

#include "ModemManagerDaemon.h"
#include "OfonoDaemon.h"
#include "foundation/PropertyList.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>

#include <random>

#include <csignal>
#include <sys/prctl.h>

#include <gtest/gtest.h>

namespace {

using e2e::alertMessages;
using e2e::waitUntil;

using e2e::kHome;
using e2e::kPhone;
const QString kStuck = QStringLiteral("Unrecoverable Error - Please use the activator action to reset");
const QString kSetupFailed = QStringLiteral("GV callback setup failed");
const QString kWaiting = QStringLiteral("Waiting for GV Call Back call ...");
const QString kCancelled = QStringLiteral("GV Call was cancelled.");
const QString kCarrier = QStringLiteral("Carrier");
const QString kDirect = QStringLiteral("GV Direct Dial");
const QString kCallBack = QStringLiteral("GV Call Back");
const QString kOffline = QStringLiteral("GV Offline Dial");
constexpr auto kRulesFile = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";
constexpr auto kRulesChanged = "com.fernhollow.RingvaneProRulesChangedNotification";
const QString kFarEnd = QStringLiteral("com.fernhollow.Ringvane.Radio");

QString roleName(const QString &role)
{
    return role == kPhone ? QStringLiteral("phone") : QStringLiteral("home screen");
}

// The notices a user reads and closes; any other alert must go by itself.
bool isNotice(const QString &message)
{
    static const QStringList informational{kWaiting, QStringLiteral("Setting up GV Call ..."),
                                           QStringLiteral("GV Direct Dial Access Number could not be obtained, trying offline dialing")};
    return !informational.contains(message);
}

class Recovery : public e2e::DeviceSuite {
public:
    // After the binary's last test (a global environment calls it).
    static void stopDevice()
    {
        if (!started_)
            return;
        started_ = false;
        // A modem this suite started in place of a killed one goes before the device does.
        if (modem_) {
            modem_->terminate();
            if (!modem_->waitForFinished(10000))
                modem_->kill();
            delete modem_;
            modem_ = nullptr;
        }
        delete http_;
        delete bus_;
        delete telephony_;
        http_ = nullptr;
        bus_ = nullptr;
        telephony_ = nullptr;
        DeviceSuite::TearDownTestSuite();
    }

protected:
    // One device for every suite of the binary: the table-driven suites share it.
    static void SetUpTestSuite()
    {
        if (started_)
            return;
        started_ = true;
        DeviceSuite::SetUpTestSuite();
        if (!deviceStarted())
            return;
        bus_ = new QDBusConnection(QDBusConnection::connectToBus(
            d().state().value(QStringLiteral("busAddress")).toString(), QStringLiteral("e2e-recovery")));
        // oFono's own bus (the session bus for the imitation).
        telephony_ = new QDBusConnection(QDBusConnection::connectToBus(
            d().state().value(QStringLiteral("telephonyBus")).toString(), QStringLiteral("e2e-recovery-telephony")));
        rv::CurlTransport::Options options;
        options.caFile = d().state().value(QStringLiteral("gvCaFile")).toString();
        http_ = new rv::CurlTransport(options);
    }
    static void TearDownTestSuite() {}

    void SetUp() override
    {
        ASSERT_TRUE(deviceStarted());
        atRest();
        // The reset action, once, so a scenario starts from free records whatever came before.
        ASSERT_EQ(d().ringvane({QStringLiteral("device"), QStringLiteral("activator"), QStringLiteral("fire"),
                                QStringLiteral("com.fernhollow.Unsnag")}).status, 0);
        callsBefore_ = d().modemHistory().size();
    }
    void TearDown() override
    {
        if (!deviceStarted())
            return;
        atRest();
        if (QFile::exists(d().path(kRulesFile))) {
            QFile::remove(d().path(kRulesFile));
            notify(QLatin1String(kRulesChanged));
        }
    }

    // No call, nothing on either screen, no fault, the far end answering after 150 ms.
    void atRest()
    {
        farEnd(QStringLiteral("SetAutoAnswer"), {150});
        d().hangupAll();
        clearScreens(20);
        control("/_control/reset", {});
        waitUntil([&] { return d().phoneScreen().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); });
    }
    // ---- the user ----
    void dial(const QString &role, const QString &text)
    {
        const QDBusMessage reply = d().host(role, QStringLiteral("Dial"), {text});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    bool menuShown(const QString &role) const { return !screen(role).value(QStringLiteral("actionSheets")).toArray().isEmpty(); }
    bool shows(const QString &role, const QString &message) const { return alertMessages(screen(role)).contains(message); }
    // Dials that failed in the host so far.
    int failedCalls(const QString &role) const { return screen(role).value(QStringLiteral("failedCalls")).toInt(); }
    void set(const QString &key, const QString &value)
    {
        const e2e::Run run = d().ringvane({QStringLiteral("settings"), QStringLiteral("set"), key, value});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
        settle();
    }
    void unset(const QString &key)
    {
        const e2e::Run run = d().ringvane({QStringLiteral("settings"), QStringLiteral("unset"), key});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
        settle();
    }
    // A notification reaches a host before a later call on the bus does: after this round trip
    // both hosts have applied everything posted before it.
    void settle() const
    {
        d().host(kPhone, QStringLiteral("Ping"));
        d().host(kHome, QStringLiteral("Ping"));
    }
    void notify(const QString &name) { d().ringvane({QStringLiteral("device"), QStringLiteral("notify"), name}); }
    // Dials in the host and picks a way from its menu.
    void dialBy(const QString &role, const QString &text, const QString &way)
    {
        dial(role, text);
        ASSERT_TRUE(waitUntil([&] { return menuShown(role); })) << "no menu on the " << roleName(role).toStdString();
        ASSERT_TRUE(tap(role, way));
    }

    // The host takes a new dial: its menu comes up (then closed), not the stuck notice.
    ::testing::AssertionResult takesANewDial(const QString &role)
    {
        dial(role, QStringLiteral("4045550188"));
        bool stuck = false;
        if (!waitUntil([&] {
                stuck = shows(role, kStuck);
                return stuck || menuShown(role);
            }))
            return ::testing::AssertionFailure() << "nothing happened on the " << roleName(role).toStdString();
        if (stuck) {
            tap(role, QStringLiteral("Dismiss"));
            return ::testing::AssertionFailure() << "the " << roleName(role).toStdString() << " refuses: " << kStuck.toStdString();
        }
        tap(role, QStringLiteral("Cancel"));
        return ::testing::AssertionSuccess();
    }
    void expectBothTakeANewDial()
    {
        EXPECT_TRUE(takesANewDial(kPhone));
        EXPECT_TRUE(takesANewDial(kHome));
    }

    // ---- the phone line and the service ----
    // The far end of the phone's calls (the radio's controls).
    static QDBusMessage farEnd(const QString &method, const QVariantList &args)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kFarEnd, QStringLiteral("/com/fernhollow/Ringvane/ModemSimulation1"),
                                                           QStringLiteral("com.fernhollow.Ringvane.ModemSimulation1"), method);
        call.setArguments(args);
        return bus_->call(call, QDBus::Block, 10000);
    }
    // Another program dials on the phone's modem, through oFono as the hosts do.
    static QDBusMessage dialElsewhere(const QString &number)
    {
        if (d().onModemManager()) {
            // As mmcli does: a call made, then started.
            QDBusMessage create = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ModemManager1"), d().modemPath(),
                                                                 QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice"),
                                                                 QStringLiteral("CreateCall"));
            create.setArguments({QVariantMap{{QStringLiteral("number"), number}}});
            const QDBusMessage created = telephony_->call(create, QDBus::Block, 10000);
            if (created.type() != QDBusMessage::ReplyMessage)
                return created;
            return telephony_->call(QDBusMessage::createMethodCall(
                                        QStringLiteral("org.freedesktop.ModemManager1"),
                                        created.arguments().value(0).value<QDBusObjectPath>().path(),
                                        QStringLiteral("org.freedesktop.ModemManager1.Call"), QStringLiteral("Start")),
                                    QDBus::Block, 10000);
        }
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), d().modemPath(),
                                                           QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("Dial"));
        call.setArguments({number, QString()});
        return telephony_->call(call, QDBus::Block, 10000);
    }
    static bool onOfono() { return d().state().value(QStringLiteral("telephony")).toString() == QLatin1String("ofono"); }
    QList<QVariantMap> newCalls() const { return d().modemHistory().mid(callsBefore_); }
    int incomingCalls() const
    {
        int n = 0;
        for (const QVariantMap &call : d().modemHistory())
            n += call.value(QStringLiteral("direction")).toString() == QLatin1String("incoming");
        return n;
    }
    bool control(const char *path, const QJsonObject &body)
    {
        rv::HttpRequest r;
        r.method = "POST";
        r.url = d().state().value(QStringLiteral("gvBaseUrl")).toString() + QLatin1String(path);
        r.headers = {{"Content-Type", "application/json"}};
        r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        // Once more on a kept-alive connection the service had closed meanwhile.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const rv::HttpResponse response = http_->send(r);
            if (response.received)
                return response.status == 200;
        }
        return false;
    }
    void fault(const char *endpoint, int count = -1)
    {
        ASSERT_TRUE(control("/_control/fault", {{"endpoint", QLatin1String(endpoint)}, {"kind", "status"}, {"status", 500},
                                                {"count", count}}));
    }
    // The phone's newest recents row once it is there.
    // How many rows joined recents since `before` was read. Recents keeps the newest 100, so
    // once it is full the count stops growing: the rows are matched as a list shifted down.
    static int rowsAdded(const QJsonArray &before, const QJsonArray &now)
    {
        for (int k = 0; k <= now.size(); ++k) {
            const int kept = now.size() - k;
            // Old rows leave from the end only when the list is full.
            if (kept > before.size() || (kept < before.size() && now.size() < before.size()))
                continue;
            bool shifted = true;
            for (int i = 0; shifted && i < kept; ++i)
                shifted = now[k + i] == before[i];
            if (shifted)
                return k;
        }
        return now.size();
    }
    QJsonObject newestRow(const QJsonArray &before)
    {
        QJsonArray rows;
        waitUntil([&] {
            rows = d().recents();
            return rowsAdded(before, rows) > 0;
        });
        return rows.isEmpty() ? QJsonObject() : rows[0].toObject();
    }

    qsizetype callsBefore_ = 0;
    static inline bool started_ = false;
    static inline QDBusConnection *bus_ = nullptr;
    static inline QDBusConnection *telephony_ = nullptr;
    static inline rv::CurlTransport *http_ = nullptr;
    static inline QProcess *modem_ = nullptr;
};

class DeviceLifetime final : public ::testing::Environment {
public:
    void TearDown() override { Recovery::stopDevice(); }
};
[[maybe_unused]] ::testing::Environment *const deviceLifetime = ::testing::AddGlobalTestEnvironment(new DeviceLifetime);

// ---- Formatted numbers by Carrier ----

struct FormattedCase {
    enum How { Menu, Rule, Native }; // the menu's "Carrier"; a rule for the prefix; no number the tweak routes
    const char *name;
    QString role;
    QString text;
    QString line; // what the modem dialled
    How how;
};

class FormattedByCarrier : public Recovery, public ::testing::WithParamInterface<FormattedCase> {};

TEST_P(FormattedByCarrier, ReachesTheModemAsDigitsAndFreesTheRecord)
{
    const FormattedCase &c = GetParam();
    if (c.how == FormattedCase::Rule) {
        ASSERT_TRUE(rv::plist::writeFile(d().path(kRulesFile), QVariantMap{{QStringLiteral("1212"), 0}}));
        notify(QLatin1String(kRulesChanged));
        settle(); // the notification is in before the dial
    }
    if (c.how == FormattedCase::Menu)
        dialBy(c.role, c.text, kCarrier);
    else
        dial(c.role, c.text);

    ASSERT_TRUE(waitUntil([&] { return newCalls().size() == 1; })) << "the modem dialled nothing";
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("number")).toString(), c.line);
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("direction")).toString(), QStringLiteral("outgoing"));
    EXPECT_TRUE(waitUntil([&] { return d().phoneScreen().value(QStringLiteral("inCall")).isObject(); }))
        << "the phone shows the call";
    EXPECT_FALSE(menuShown(c.role));
    d().hangupAll();
    expectBothTakeANewDial();
}

INSTANTIATE_TEST_SUITE_P(
    BothHosts, FormattedByCarrier,
    ::testing::Values(
        FormattedCase{"PhoneParenthesesAndSpaces", kPhone, QStringLiteral("(212) 555-1212"), QStringLiteral("2125551212"),
                      FormattedCase::Menu},
        FormattedCase{"HomeParenthesesAndSpaces", kHome, QStringLiteral("(650) 555-2222"), QStringLiteral("6505552222"),
                      FormattedCase::Menu},
        FormattedCase{"PhoneInternationalWithDots", kPhone, QStringLiteral("+1 650.555.2222"), QStringLiteral("+16505552222"),
                      FormattedCase::Menu},
        FormattedCase{"PhoneByRule", kPhone, QStringLiteral("1 (212) 555-0000"), QStringLiteral("12125550000"),
                      FormattedCase::Rule},
        FormattedCase{"HomeByRule", kHome, QStringLiteral("212.555.0000"), QStringLiteral("2125550000"), FormattedCase::Rule},
        // A contact's number wrapped in direction marks, with a typographic hyphen and a slash.
        FormattedCase{"HomeContactAsStored", kHome, QStringLiteral("\u202a+1 650/555\u20112222\u202c"),
                      QStringLiteral("+16505552222"), FormattedCase::Native}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Dials the modem refuses ----

struct RefusedCase {
    const char *name;
    QString role;
    QString way;
    QString shown; // what the phone's recents row shows for it
};

class RefusedDial : public Recovery, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDial, FailsAtOnceShowsTheFailureAndFreesTheRecord)
{
    const RefusedCase &c = GetParam();
    // Another call rings out and stays ringing: the modem refuses to dial while it does.
    farEnd(QStringLiteral("SetAutoAnswer"), {-1});
    const QDBusMessage busy = dialElsewhere(QStringLiteral("7185550199"));
    ASSERT_EQ(busy.type(), QDBusMessage::ReplyMessage) << busy.errorMessage().toStdString();
    const QJsonArray rowsBefore = d().recents();

    const int failedBefore = failedCalls(c.role);
    dialBy(c.role, QStringLiteral("(212) 555-1212"), c.way);

    ASSERT_TRUE(waitUntil([&] { return failedCalls(c.role) == failedBefore + 1; })) << "the dial failed";
    if (c.role == kHome) {
        // The home screen has no in-call screen: a passing banner says it.
        EXPECT_EQ(d().homeScreen().value(QStringLiteral("banner")).toString(), QStringLiteral("Call Failed"));
    } else {
        const QJsonObject row = newestRow(rowsBefore);
        EXPECT_TRUE(row.value(QStringLiteral("failed")).toBool());
        EXPECT_EQ(row.value(QStringLiteral("number")).toString(), c.shown) << "never the access number";
    }
    EXPECT_EQ(newCalls().size(), 1) << "the modem placed nothing but the ringing call";
    EXPECT_TRUE(alertMessages(screen(c.role)).isEmpty());
    d().hangupAll();
    expectBothTakeANewDial();
}

INSTANTIATE_TEST_SUITE_P(
    BothHosts, RefusedDial,
    ::testing::Values(RefusedCase{"PhoneCarrier", kPhone, kCarrier, QStringLiteral("(212) 555-1212")},
                      RefusedCase{"PhoneDirectDial", kPhone, kDirect, QStringLiteral("12125551212")},
                      RefusedCase{"PhoneOfflineDial", kPhone, kOffline, QStringLiteral("12125551212")},
                      RefusedCase{"HomeCarrier", kHome, kCarrier, {}},
                      RefusedCase{"HomeDirectDial", kHome, kDirect, {}},
                      RefusedCase{"HomeOfflineDial", kHome, kOffline, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- GV Call Back that fails, is cancelled, or rings another phone ----

struct CallBackCase {
    const char *name;
    QString role;
    const char *setting;   // set for the scenario, then removed; null: none
    const char *value;
    bool faultConnect;     // every connect request answered 500
    const char *tap;       // on the wait alert; null: none
    QString notice;        // the notice that ends it; empty: none
};

class CallBackEnds : public Recovery, public ::testing::WithParamInterface<CallBackCase> {};

TEST_P(CallBackEnds, BothHostsTakeTheNextDialAtOnce)
{
    const CallBackCase &c = GetParam();
    if (c.setting)
        set(QLatin1String(c.setting), QLatin1String(c.value));
    if (c.faultConnect)
        fault("/voice/call/connect/");

    dialBy(c.role, QStringLiteral("3105550123"), kCallBack);
    if (c.tap) {
        ASSERT_TRUE(waitUntil([&] { return shows(c.role, kWaiting); }));
        ASSERT_TRUE(tap(c.role, QLatin1String(c.tap)));
    }
    if (!c.notice.isEmpty()) {
        ASSERT_TRUE(waitUntil([&] { return shows(c.role, c.notice); }));
        ASSERT_TRUE(tap(c.role, QStringLiteral("Dismiss")));
    } else {
        // Another phone rings: the service took the request, the setting-up alert goes, and this
        // phone waits for nothing.
        ASSERT_TRUE(waitUntil([&] {
            return !d().control("GET", QStringLiteral("/_control/callbacks")).value(QStringLiteral("callbacks")).toArray().isEmpty() &&
                   alertMessages(screen(c.role)).isEmpty();
        }));
    }
    EXPECT_TRUE(alertMessages(screen(c.role)).isEmpty()) << alertMessages(screen(c.role)).join(QLatin1String(" / ")).toStdString();
    expectBothTakeANewDial();
    EXPECT_TRUE(newCalls().isEmpty()) << "nothing rang this phone";
    if (c.setting)
        unset(QLatin1String(c.setting));
    if (QLatin1String(c.setting ? c.setting : "") == QLatin1String("phoneNumber"))
        set(QStringLiteral("phoneNumber"), QStringLiteral("(415) 555-0142"));
}

// With this phone's number set to one the service does not ring here, a call back to "this
// phone" never arrives: it stays awaited until the user cancels it.
INSTANTIATE_TEST_SUITE_P(
    BothHosts, CallBackEnds,
    ::testing::Values(CallBackCase{"HomeSetUpFails", kHome, nullptr, nullptr, true, nullptr, kSetupFailed},
                      CallBackCase{"PhoneSetUpFails", kPhone, nullptr, nullptr, true, nullptr, kSetupFailed},
                      CallBackCase{"HomeCancelConfirmed", kHome, "phoneNumber", "(415) 555-0199", false, "Cancel Call", kCancelled},
                      CallBackCase{"PhoneCancelConfirmed", kPhone, "phoneNumber", "(415) 555-0199", false, "Cancel Call", kCancelled},
                      CallBackCase{"HomeRingsAnotherPhone", kHome, "callbackNumber", "(310) 555-0000", false, nullptr, {}},
                      CallBackCase{"PhoneRingsAnotherPhone", kPhone, "callbackNumber", "(310) 555-0000", false, nullptr, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Both hosts at once, and a modem that dies ----

TEST_F(Recovery, HomeScreensGVCallWhileThePhoneDialsShowsTheNumberDialled)
{
    farEnd(QStringLiteral("SetAutoAnswer"), {-1});
    const QJsonArray rowsBefore = d().recents();
    // The phone's own dial holds its record (its menu is up) when the home screen's call comes.
    dial(kPhone, QStringLiteral("4045550188"));
    ASSERT_TRUE(waitUntil([&] { return menuShown(kPhone); }));
    dialBy(kHome, QStringLiteral("(213) 555-0142"), kDirect);
    ASSERT_TRUE(waitUntil([&] { return newCalls().size() == 1; }));
    EXPECT_TRUE(newCalls()[0].value(QStringLiteral("number")).toString().startsWith(QLatin1String("1646555")));
    EXPECT_TRUE(waitUntil([&] {
        return d().phoneScreen().value(QStringLiteral("inCall"))[QStringLiteral("number")].toString() ==
               QLatin1String("12135550142");
    })) << "the in-call screen shows the number dialled";

    // The phone's choice now: the line is busy, its dial fails, and nothing is left held.
    ASSERT_TRUE(tap(kPhone, kCarrier));
    const QJsonObject failed = newestRow(rowsBefore);
    EXPECT_TRUE(failed.value(QStringLiteral("failed")).toBool());
    d().hangupAll();
    ASSERT_TRUE(waitUntil([&] { return rowsAdded(rowsBefore, d().recents()) >= 2; }));
    const QJsonArray rows = d().recents();
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(rows[i][QStringLiteral("number")].toString().startsWith(QLatin1String("1646555")))
            << rows[i][QStringLiteral("number")].toString().toStdString();
    expectBothTakeANewDial();
}

TEST_F(Recovery, CallBacksFromBothHostsAtOnceShowTheNumbersDialled)
{
    // Both ring back from the account's one Google Voice number: the phone's own call must not
    // also take the home screen's handed-over record on its next state change.
    const QJsonArray before = d().recents();
    const int incomingBefore = incomingCalls();
    dialBy(kPhone, QStringLiteral("2125551111"), kCallBack);
    ASSERT_TRUE(waitUntil([&] { return shows(kPhone, kWaiting); }));
    // The home screen's request is answered late, so its call back rings once the phone's is
    // answered (a second one ringing beside a ringing one is turned away): it waits.
    ASSERT_TRUE(control("/_control/fault",
                        {{"endpoint", "/voice/call/connect/"}, {"kind", "slow"}, {"delayMs", 1500}, {"count", 1}}));
    dialBy(kHome, QStringLiteral("3105552222"), kCallBack);
    ASSERT_TRUE(waitUntil([&] { return incomingCalls() >= incomingBefore + 2; })) << "both call backs rang";
    ASSERT_TRUE(waitUntil([&] { return !shows(kPhone, kWaiting) && !shows(kHome, kWaiting); }));
    d().hangupAll();
    // Each row shows the number dialled once the phone has filed the ended call's history.
    QJsonArray rows;
    auto numbers = [&] {
        rows = d().recents();
        QStringList out;
        for (int i = 0; i < std::min<int>(2, rows.size()); ++i)
            out << rows[i][QStringLiteral("direction")].toString() + QLatin1Char(' ') + rows[i][QStringLiteral("number")].toString();
        out.sort();
        return out.join(QLatin1String(", ")).toStdString();
    };
    const std::string expected = "incoming 12125551111, incoming 13105552222";
    waitUntil([&] { return rowsAdded(before, d().recents()) >= 2 && numbers() == expected; });
    EXPECT_EQ(numbers(), expected)
        << QJsonDocument(rows).toJson().left(600).toStdString() << [&] {
               std::string calls;
               for (const QVariantMap &c : newCalls())
                   calls += c.value(QStringLiteral("direction")).toString().toStdString() + " " +
                            c.value(QStringLiteral("number")).toString().toStdString() + " " +
                            c.value(QStringLiteral("states")).toStringList().join(QLatin1Char('>')).toStdString() + "\n";
               return calls;
           }();
    expectBothTakeANewDial();
}

TEST_F(Recovery, ModemKilledMidDialAndRestartedLeavesBothHostsDialling)
{
    farEnd(QStringLiteral("SetAutoAnswer"), {-1});
    qint64 pid = 0;
    for (const QJsonValue &p : d().state().value(QStringLiteral("processes")).toArray())
        if (p[QStringLiteral("name")].toString() == QLatin1String("ringvane-modem"))
            pid = p[QStringLiteral("pid")].toInteger();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(modem_) << "the device's own modem is the one to kill";

    dialBy(kPhone, QStringLiteral("2125551212"), kDirect);
    ASSERT_TRUE(waitUntil([&] { return newCalls().size() == 1; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return d().phoneScreen().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); }))
        << "the call ended with the modem";

    // No modem: dials fail, and free what they reserved.
    for (const QString &way : {kDirect, kCarrier}) {
        for (const QString &role : {kPhone, kHome}) {
            SCOPED_TRACE((roleName(role) + QLatin1Char(' ') + way).toStdString());
            const int failedBefore = failedCalls(role);
            dialBy(role, QStringLiteral("(650) 555-2222"), way);
            ASSERT_TRUE(waitUntil([&] { return failedCalls(role) == failedBefore + 1; }));
            expectBothTakeANewDial();
        }
    }

    // A modem comes back: the hosts find it and dial through it.
    modem_ = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), d().state().value(QStringLiteral("busAddress")).toString());
    modem_->setProcessEnvironment(env);
    modem_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    modem_->setStandardOutputFile(QProcess::nullDevice());
    modem_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    if (onOfono()) {
        // The radio again on its port, then oFono powers the modem up, as `device start` does.
        QFile port(d().path("/var/run/ringvane/radio.port"));
        ASSERT_TRUE(port.open(QIODevice::ReadOnly));
        const QString ready = d().path("/var/run/ringvane/radio.again");
        modem_->start(e2e::bin("ringvane-modem"),
                      {QStringLiteral("--port"), QString::fromLatin1(port.readAll().trimmed()), QStringLiteral("--ready-file"),
                       ready, QStringLiteral("--imsi"), d().state().value(QStringLiteral("imsi")).toString(),
                       QStringLiteral("--delay-answer"), QStringLiteral("150")});
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }));
        QString why;
        ASSERT_TRUE(rv::ofono::bringUp(*telephony_, 30000, &why)) << why.toStdString();
    } else if (d().onModemManager()) {
        // The radio again on its socket; the device's plug hands it to ModemManager, which
        // probes, enables and registers it.
        const QString ready = d().path("/var/run/ringvane/radio.again");
        modem_->start(e2e::bin("ringvane-modem"),
                      {QStringLiteral("--socket"), d().path("/var/run/ringvane/radio/at"), QStringLiteral("--ready-file"),
                       ready, QStringLiteral("--imsi"), d().state().value(QStringLiteral("imsi")).toString(),
                       QStringLiteral("--delay-answer"), QStringLiteral("150")});
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }));
        ASSERT_TRUE(waitUntil([&] { return !rv::mm::registeredModem(*telephony_).isEmpty(); }, 30000));
    } else {
        modem_->start(e2e::bin("ringvane-modem"),
                      {QStringLiteral("--imitation"), QStringLiteral("--delay-answer"), QStringLiteral("150")});
    }
    ASSERT_TRUE(waitUntil([&] { return farEnd(QStringLiteral("History"), {}).type() == QDBusMessage::ReplyMessage; }));
    callsBefore_ = 0;
    dialBy(kHome, QStringLiteral("(650) 555-2222"), kCarrier);
    ASSERT_TRUE(waitUntil([&] { return newCalls().size() == 1; }));
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("number")).toString(), QStringLiteral("6505552222"));
    d().hangupAll();
    expectBothTakeANewDial();
}

// ---- A long mixed run ----

// A few hundred dials from both hosts, one at a time and both at once, through every way of
// the menu, with service faults and hang-ups at random moments (a fixed seed: the same run every
// time). It must end with both records free, no alert left that nothing closes, and recents that
// never show an access number or the account's own number.
TEST_F(Recovery, MixedRunFromBothHostsEndsWithNothingHeld)
{
    constexpr int kDials = 200;
    std::mt19937 rng(20240612);
    auto chance = [&rng](int percent) { return int(rng() % 100) < percent; };
    const QStringList targets{QStringLiteral("(212) 555-1212"), QStringLiteral("310-555-0123"),
                              QStringLiteral("650.555.2222"), QStringLiteral("+1 718 555 0199"),
                              QStringLiteral("4045550188")};
    // Call backs take a second each to ring: fewer of them, and one at a time.
    auto pickWay = [&](bool callBackAllowed) {
        const int r = int(rng() % 100);
        if (r < 25)
            return kDirect;
        if (r < 45)
            return kOffline;
        if (r < 75)
            return kCarrier;
        if (r < 90 || !callBackAllowed)
            return QStringLiteral("Cancel");
        return kCallBack;
    };
    int dials = 0, refused = 0, callBacks = 0;
    auto dismissNotices = [&] {
        for (const QString &role : {kPhone, kHome})
            for (const QString &message : alertMessages(screen(role)))
                if (isNotice(message))
                    tap(role, QStringLiteral("Dismiss"));
    };

    while (dials < kDials) {
        if (chance(8))
            fault(chance(50) ? "/voice/call/connect/" : "/voice/m/x?m=call", 1);
        QStringList roles;
        const int who = int(rng() % 4);
        if (who == 0 || who == 3)
            roles << kPhone;
        if (who == 1 || who == 3)
            roles << kHome;
        if (who == 2)
            roles << (chance(50) ? kPhone : kHome);
        // Both at once: the second request goes out before the first is answered.
        std::vector<QDBusPendingCall> sent;
        for (const QString &role : roles) {
            QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.fernhollow.Ringvane.Host.") + role,
                                                               QStringLiteral("/com/fernhollow/Ringvane/Automation1"),
                                                               QStringLiteral("com.fernhollow.Ringvane.Automation1"),
                                                               QStringLiteral("Dial"));
            call << targets[int(rng() % targets.size())];
            sent.push_back(bus_->asyncCall(call, 20000));
        }
        for (QDBusPendingCall &s : sent)
            s.waitForFinished();
        dials += roles.size();
        bool callBackPicked = false;
        const int incomingBefore = incomingCalls();
        for (const QString &role : roles) {
            bool stuck = false;
            ASSERT_TRUE(waitUntil([&] {
                stuck = shows(role, kStuck);
                return stuck || menuShown(role);
            })) << "dial " << dials << ": nothing happened on the " << roleName(role).toStdString();
            if (stuck) {
                ++refused; // the other host's call holds this one's record for now: a refusal notice
                continue;
            }
            const QString way = pickWay(!callBackPicked);
            callBackPicked = callBackPicked || way == kCallBack;
            ASSERT_TRUE(tap(role, way));
        }
        // Hang up now and then: at once (mid-dial), a little later, or not at all.
        if (chance(70)) {
            QThread::msleep(rng() % 250);
            d().hangupAll();
        }
        if (callBackPicked) {
            // It rings about a second later and is answered. One at a time: two call backs ring
            // from the same number, and a second one ringing while the first still does is
            // turned away by the modem, lost to both hosts. On a loaded machine the ring can
            // take many seconds; one that came after the hang-up below would still be up.
            ++callBacks;
            waitUntil([&] { return incomingCalls() > incomingBefore || shows(kPhone, kSetupFailed) || shows(kHome, kSetupFailed); },
                      30000);
            d().hangupAll();
        }
        dismissNotices();
    }

    // Everything under way ends: call backs ring, calls are hung up. A call back still on its
    // way must ring before the hang-up, or it would be answered after it and stay.
    waitUntil([&] { return !shows(kPhone, kWaiting) && !shows(kHome, kWaiting); }, 30000);
    d().hangupAll();
    ASSERT_TRUE(waitUntil([&] { return d().phoneScreen().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); }))
        << QJsonDocument(d().phoneScreen()).toJson().toStdString() << QJsonDocument(screen(kHome)).toJson().toStdString();
    dismissNotices();
    for (const QString &role : {kPhone, kHome}) {
        const QJsonObject s = screen(role);
        EXPECT_TRUE(alertMessages(s).isEmpty()) << roleName(role).toStdString() << ": "
                                               << alertMessages(s).join(QLatin1String(" / ")).toStdString();
        EXPECT_TRUE(s.value(QStringLiteral("actionSheets")).toArray().isEmpty());
    }
    expectBothTakeANewDial();
    for (const QJsonValue &row : d().recents())
        EXPECT_FALSE(row[QStringLiteral("number")].toString().startsWith(QLatin1String("1646555")))
            << row[QStringLiteral("number")].toString().toStdString();
    RecordProperty("dials", dials);
    RecordProperty("refused", refused);
    RecordProperty("callBacks", callBacks);
    EXPECT_LT(refused, dials / 4) << "refusals are the exception: only while the other host's call is set up";
}

} // namespace

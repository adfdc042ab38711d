// GNOME Calls, a dialer nobody on this project wrote, placing its calls through the phone
// application: the device started with `--dialer gnome-calls` (GNOME Calls on the dialer bus,
// on a display of the device's own) on the test's bus, where python-dbusmock's notification
// server stands for the desktop's. RINGVANE_E2E_DIALER=gnome-calls-mm runs the same suite with
// GNOME Calls' ModemManager provider (Phosh's default) on the phone application's
// ModemManager API. Each test dials as a user of GNOME Calls does (its `dial`
// action) and looks at what the radio carried, what GNOME Calls shows (its exported call) and
// records (records.db), and what the tweak recorded.
#include "EmulatedPhone.h"

#include "foundation/PropertyList.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

using e2e::waitUntil;

constexpr auto kHistoryFile = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.history.plist";
constexpr auto kRecords = "/var/mobile/Library/gnome-calls/data/calls/records.db";
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");

// What the environment lacks for these tests; empty when it has everything.
QString missing()
{
    for (const char *program : {"gnome-calls", "Xvfb", "xauth", "sqlite3"})
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            return QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(program));
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/python3/dist-packages/dbusmock")))
        return QStringLiteral("python3-dbusmock is not installed (scripts/setup installs it)");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QStringLiteral("no session bus (run under dbus-run-session)");
    return {};
}

// One call as GNOME Calls exports it on the session bus.
struct ShownCall {
    QString path;
    QString id;
    bool inbound = false;
    uint state = 0; // GNOME Calls' own: 1 active
};

// One row of GNOME Calls' history.
struct Record {
    QString target;
    bool inbound = false;
    bool answered = false;
};

class Dialer : public e2e::DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!missing().isEmpty())
            return;
        // The desktop's notification server, on the bus the device uses.
        server_ = new QProcess;
        server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_->start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"), QStringLiteral("-t"),
                        QStringLiteral("notification_daemon")});
        waitUntil([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kNotifications).value(); });
        // The device's own display for GNOME Calls; the hosts stay offscreen.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        prepare([](e2e::EmulatedPhone &phone) {
            phone.addStartArguments({QStringLiteral("--dialer"), dialerName(), QStringLiteral("--bus"),
                                     qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")});
        });
        DeviceSuite::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        if (!missing().isEmpty())
            return;
        DeviceSuite::TearDownTestSuite();
        server_->terminate();
        server_->waitForFinished(10000);
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (const QString why = missing(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(deviceStarted());
        ASSERT_TRUE(gnomeCallsRuns()) << "GNOME Calls ended (a crash?): see its log in var/log/ringvane";
        // GNOME Calls has found the phone application's modem (its origin) once it can dial.
        radioBefore_ = d().modemHistory().size();
        d().control("POST", QStringLiteral("/_control/reset"));
    }
    void TearDown() override
    {
        if (!missing().isEmpty() || !deviceStarted())
            return;
        hangUpEverything();
        clearScreens();
    }

    // The dialer `device start` is given: GNOME Calls with its oFono provider, or its mm one.
    static QString dialerName() { return qEnvironmentVariable("RINGVANE_E2E_DIALER", QStringLiteral("gnome-calls")); }
    // GNOME Calls' mm provider on the phone application's ModemManager API. A GV Call Back is
    // left out there: the call GNOME Calls created stays dialling beside the call back (the
    // phone places no outgoing call for it), so what GNOME Calls shows differs from oFono's.
    static bool onModemManagersApi() { return dialerName() == QLatin1String("gnome-calls-mm"); }
    // What GNOME Calls shows for an outgoing call: the number as the phone application shows it
    // over oFono's API; over ModemManager's, the number it gave CreateCall itself (its call
    // exists before it dials, and it keeps that number). Never an access number.
    static QString numberShown(const char *dialled, const char *shownOnOfono)
    {
        return QLatin1String(onModemManagersApi() ? dialled : shownOnOfono);
    }
    static bool gnomeCallsRuns()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.gnome.Calls")).value();
    }
    static void setMode(int mode)
    {
        ASSERT_EQ(d().ringvane({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("defaultmode"),
                                QString::number(mode)})
                      .status,
                  0);
        settle(e2e::kPhone);
    }
    // What a user of GNOME Calls does to dial (its keypad's call button runs the same action).
    static void dialInGnomeCalls(const QString &number)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), QStringLiteral("/org/gnome/Calls"),
                                                        QStringLiteral("org.gtk.Actions"), QStringLiteral("Activate"));
        m << QStringLiteral("dial") << QVariantList{QStringLiteral("tel:") + number}
          << QVariantMap{};
        const QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 20000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    static std::vector<ShownCall> shownCalls()
    {
        std::vector<ShownCall> out;
        const QDBusMessage intro = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), QStringLiteral("/org/gnome/Calls/Call"),
                                           QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")),
            QDBus::Block, 10000);
        static const QRegularExpression node(QStringLiteral("<node name=\"(\\d+)\""));
        auto it = node.globalMatch(intro.arguments().value(0).toString());
        while (it.hasNext()) {
            const QString path = QStringLiteral("/org/gnome/Calls/Call/") + it.next().captured(1);
            QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), path,
                                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
            get << QStringLiteral("org.gnome.Calls.Call");
            const QVariantMap p = qdbus_cast<QVariantMap>(QDBusConnection::sessionBus().call(get, QDBus::Block, 10000).arguments().value(0));
            out.push_back({path, p.value(QStringLiteral("Id")).toString(), p.value(QStringLiteral("Inbound")).toBool(),
                           p.value(QStringLiteral("State")).toUInt()});
        }
        return out;
    }
    static std::optional<ShownCall> waitForShownCall()
    {
        std::optional<ShownCall> found;
        waitUntil([&] {
            const auto calls = shownCalls();
            if (!calls.empty())
                found = calls.back();
            return found.has_value();
        }, 30000);
        return found;
    }
    static void hangUpEverything()
    {
        for (const ShownCall &call : shownCalls())
            QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), call.path,
                                                                              QStringLiteral("org.gnome.Calls.Call"),
                                                                              QStringLiteral("Hangup")),
                                               QDBus::Block, 10000);
        d().hangupAll();
        waitUntil([] { return shownCalls().empty(); }, 20000);
    }
    static std::vector<Record> records()
    {
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {d().path(kRecords), QStringLiteral("select target, inbound, answered is not null from calls order by id")});
        sqlite.waitForFinished(10000);
        std::vector<Record> out;
        for (const QString &line : QString::fromUtf8(sqlite.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split(u'|');
            out.push_back({f.value(0), f.value(1) == QLatin1String("1"), f.value(2) == QLatin1String("1")});
        }
        return out;
    }
    // The radio's calls since the test began.
    static QList<QVariantMap> radioCalls()
    {
        return d().modemHistory().mid(radioBefore_);
    }
    static bool tweakRecorded(const QString &number)
    {
        const auto history = rv::plist::readDictionary(d().path(kHistoryFile));
        return history && history->values().contains(number);
    }
    // The notification server's Notify calls: (summary, actions) in order.
    static QList<QPair<QString, QStringList>> notified()
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kNotifications, QStringLiteral("/org/freedesktop/Notifications"),
                                                        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
        m << QStringLiteral("Notify");
        const QDBusArgument list = QDBusConnection::sessionBus().call(m).arguments().value(0).value<QDBusArgument>();
        QList<QPair<QString, QStringList>> out;
        list.beginArray();
        while (!list.atEnd()) {
            quint64 time = 0;
            QVariantList args;
            list.beginStructure();
            list >> time >> args;
            list.endStructure();
            out << qMakePair(args.value(3).toString(), args.value(5).toStringList());
        }
        list.endArray();
        return out;
    }
    // A screenshot of the dialer's display, for whoever looks at the run.
    static void screenshot(const QString &name)
    {
        const QString dir = QStringLiteral(RINGVANE_BIN_DIR "/../e2e-dialer-screens");
        QDir().mkpath(dir);
        QProcess shot;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XAUTHORITY"), d().path("/var/run/ringvane/dialer.xauth"));
        shot.setProcessEnvironment(env);
        shot.start(QStringLiteral("xwd"), {QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-display"),
                                           d().state().value(QStringLiteral("dialerDisplay")).toString(), QStringLiteral("-out"),
                                           QDir(dir).filePath(name + QStringLiteral(".xwd"))});
        shot.waitForFinished(10000);
        EXPECT_GT(QFileInfo(QDir(dir).filePath(name + QStringLiteral(".xwd"))).size(), 0) << "screenshot " << name.toStdString();
    }

    static inline QProcess *server_ = nullptr;
    static inline int radioBefore_ = 0;
};

struct ModeCase {
    const char *name;
    int mode;
    const char *dialled;
    const char *radio;     // the number the radio carried (an access number: its start)
    const char *direction; // as the radio saw it
    const char *shown;     // what GNOME Calls shows and records
    bool inbound;
    const char *tones;     // the tones the far end heard, or null
    bool tweakRecords;     // the tweak keeps the substitution in its history file
};

} // namespace

TEST_F(Dialer, EachModeDialledFromGnomeCallsIsRoutedAndShowsTheNumberDialled)
{
    const ModeCase cases[] = {
        {"carrier", 0, "2125550101", "2125550101", "outgoing", "2125550101", false, nullptr, false},
        {"GV Direct Dial", 1, "2125550102", "1646555", "outgoing", "12125550102", false, nullptr, true},
        {"GV Call Back", 2, "2125550103", "16465550000", "incoming", "12125550103", true, nullptr, true},
        {"GV Offline Dial", 3, "2125550104", "16465550000", "outgoing", "12125550104", false, ",4321#,2,12125550104#", true},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (onModemManagersApi() && c.inbound)
            continue; // see onModemManagersApi()
        radioBefore_ = d().modemHistory().size();
        const size_t recorded = records().size();
        setMode(c.mode);
        dialInGnomeCalls(QLatin1String(c.dialled));
        const auto shown = waitForShownCall();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->id, numberShown(c.dialled, c.shown));
        EXPECT_EQ(shown->inbound, c.inbound);
        ASSERT_TRUE(waitUntil([&] { return !radioCalls().isEmpty(); }));
        const QVariantMap radio = radioCalls().last();
        EXPECT_TRUE(radio.value(QStringLiteral("number")).toString().startsWith(QLatin1String(c.radio)))
            << radio.value(QStringLiteral("number")).toString().toStdString();
        EXPECT_EQ(radio.value(QStringLiteral("direction")).toString(), QLatin1String(c.direction));
        // Connected: answered by the far end, or by the phone (a call back).
        EXPECT_TRUE(waitUntil([&] { return radioCalls().last().value(QStringLiteral("states")).toStringList().contains(QStringLiteral("active")); }));
        // GNOME Calls shows it connected too (and stamps it answered).
        EXPECT_TRUE(waitUntil([&] { return !shownCalls().empty() && shownCalls().back().state == 1; }));
        if (c.tones) {
            EXPECT_TRUE(waitUntil([&] { return radioCalls().last().value(QStringLiteral("tones")).toString() == QLatin1String(c.tones); }, 30000))
                << radioCalls().last().value(QStringLiteral("tones")).toString().toStdString();
        }
        screenshot(QStringLiteral("call-%1").arg(c.mode));
        hangUpEverything();
        ASSERT_TRUE(waitUntil([&] { return records().size() == recorded + 1; }));
        const Record last = records().back();
        EXPECT_EQ(last.target, numberShown(c.dialled, c.shown)) << "GNOME Calls records the number dialled";
        EXPECT_EQ(last.inbound, c.inbound);
        EXPECT_TRUE(last.answered);
        if (c.tweakRecords)
            EXPECT_TRUE(waitUntil([&] { return tweakRecorded(QLatin1String(c.shown)); }));
        EXPECT_TRUE(gnomeCallsRuns());
    }
}

TEST_F(Dialer, TheAskMenuIsANotificationAnsweredThroughItsAction)
{
    setMode(4);
    const int before = notified().size();
    dialInGnomeCalls(QStringLiteral("2125550105"));
    QPair<QString, QStringList> menu;
    ASSERT_TRUE(waitUntil([&] {
        const auto all = notified();
        for (int i = before; i < all.size(); ++i)
            if (all[i].second.contains(QStringLiteral("GV Direct Dial")))
                menu = all[i];
        return !menu.second.isEmpty();
    }));
    // Actions: key, title, ... in the menu's order.
    QStringList titles;
    for (int i = 1; i < menu.second.size(); i += 2)
        titles << menu.second.at(i);
    EXPECT_EQ(titles, (QStringList{QStringLiteral("GV Direct Dial"), QStringLiteral("GV Call Back"), QStringLiteral("GV Offline Dial"),
                                   QStringLiteral("Carrier"), QStringLiteral("Cancel")}));
    EXPECT_TRUE(radioCalls().isEmpty()) << "nothing dialled before the user chose";
    // Invoking the action: the server's ids count from 1, one per Notify.
    uint id = 0;
    const auto all = notified();
    for (int i = 0; i < all.size(); ++i)
        if (all[i] == menu)
            id = uint(i + 1);
    QDBusMessage invoke = QDBusMessage::createMethodCall(kNotifications, QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    invoke << kNotifications << QStringLiteral("ActionInvoked") << QStringLiteral("us")
         << QVariantList{id, menu.second.at(menu.second.indexOf(QStringLiteral("GV Direct Dial")) - 1)};
    QDBusConnection::sessionBus().call(invoke);

    const auto shown = waitForShownCall();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, numberShown("2125550105", "12125550105"));
    ASSERT_TRUE(waitUntil([&] { return !radioCalls().isEmpty(); }));
    EXPECT_TRUE(radioCalls().last().value(QStringLiteral("number")).toString().startsWith(QLatin1String("1646555")))
        << "an access number of the account";
    // Tapped, the menu left the phone application's window too.
    EXPECT_TRUE(waitUntil([&] { return screen(e2e::kPhone).value(QStringLiteral("actionSheets")).toArray().isEmpty(); }));
}

TEST_F(Dialer, TenDialsTwoSecondsApartLeaveGnomeCallsRunning)
{
    setMode(0);
    QElapsedTimer since;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        since.start();
        dialInGnomeCalls(QStringLiteral("21255502%1").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(waitForShownCall());
        hangUpEverything();
        while (since.elapsed() < 2000)
            QThread::msleep(50);
    }
    EXPECT_TRUE(gnomeCallsRuns());
    EXPECT_EQ(radioCalls().size(), 10);
}

TEST_F(Dialer, TheRadioDroppingAndReturningLeavesGnomeCallsAbleToDial)
{
    setMode(0);
    const QString modem = d().modemPath();
    ASSERT_FALSE(modem.isEmpty());
    // The radio goes as when the modem is switched off, and comes back when it is switched on.
    auto set = [&](const char *property, bool on) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), modem, QStringLiteral("org.ofono.Modem"),
                                                        QStringLiteral("SetProperty"));
        m << QLatin1String(property) << QVariant::fromValue(QDBusVariant(on));
        QDBusConnection telephony = QDBusConnection::connectToBus(d().state().value(QStringLiteral("telephonyBus")).toString(),
                                                                  QStringLiteral("e2e-dialer-telephony"));
        const QDBusMessage reply = telephony.call(m, QDBus::Block, 20000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << property << ": " << reply.errorMessage().toStdString();
    };
    auto modems = [] {
        QDBusConnection dialerBus = QDBusConnection::connectToBus(d().state().value(QStringLiteral("dialerBus")).toString(),
                                                                  QStringLiteral("e2e-dialer-bus"));
        const QDBusMessage reply = dialerBus.call(QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), QStringLiteral("/"),
                                                                                 QStringLiteral("org.ofono.Manager"),
                                                                                 QStringLiteral("GetModems")));
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        int n = 0;
        list.beginArray();
        while (!list.atEnd()) {
            QDBusObjectPath path;
            QVariantMap p;
            list.beginStructure();
            list >> path >> p;
            list.endStructure();
            ++n;
        }
        list.endArray();
        return n;
    };
    set("Powered", false);
    EXPECT_TRUE(waitUntil([&] { return modems() == 0; })) << "the phone application's modem goes with the radio";
    set("Powered", true);
    set("Online", true);
    ASSERT_TRUE(waitUntil([&] { return modems() == 1; }, 30000));
    EXPECT_TRUE(gnomeCallsRuns());
    // GNOME Calls found the modem again: it dials.
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        dialInGnomeCalls(QStringLiteral("2125550106"));
        shown = waitUntil([] { return !shownCalls().empty(); }, 3000);
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(shownCalls().back().id, QStringLiteral("2125550106"));
    ASSERT_TRUE(waitUntil([&] { return !radioCalls().isEmpty(); }));
    EXPECT_EQ(radioCalls().last().value(QStringLiteral("number")).toString(), QStringLiteral("2125550106"));
}

TEST_F(Dialer, AnEmergencyNumberIsDialledUntouched)
{
    setMode(4); // the menu would ask for any other number
    const int before = notified().size();
    dialInGnomeCalls(QStringLiteral("911"));
    const auto shown = waitForShownCall();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, QStringLiteral("911"));
    ASSERT_TRUE(waitUntil([&] { return !radioCalls().isEmpty(); }));
    EXPECT_EQ(radioCalls().last().value(QStringLiteral("number")).toString(), QStringLiteral("911"));
    EXPECT_TRUE(d().serviceRequests().isEmpty());
    for (int i = before; i < notified().size(); ++i)
        EXPECT_FALSE(notified()[i].second.contains(QStringLiteral("GV Direct Dial"))) << "no menu for an emergency number";
}

TEST_F(Dialer, GnomeCallsKeypadKeysTonesOnTheRealCall)
{
    setMode(0);
    dialInGnomeCalls(QStringLiteral("2125550107"));
    const auto shown = waitForShownCall();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(waitUntil([] { return !shownCalls().empty() && shownCalls().back().state == 1; }));
    for (const char *key : {"4", "2", "#"}) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), shown->path,
                                                        QStringLiteral("org.gnome.Calls.Call"), QStringLiteral("SendDtmf"));
        m << QLatin1String(key);
        QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    }
    EXPECT_TRUE(waitUntil([] { return radioCalls().last().value(QStringLiteral("tones")).toString() == QLatin1String("42#"); }, 30000))
        << radioCalls().last().value(QStringLiteral("tones")).toString().toStdString();
}

TEST_F(Dialer, StatusListsTheDialerAndItsBusIsThisUsersAlone)
{
    const e2e::Run status = d().ringvane({QStringLiteral("device"), QStringLiteral("status")});
    EXPECT_EQ(status.status, 0) << status.out.toStdString();
    for (const char *program : {"dialer-bus", "dialer-display", "gnome-calls"})
        EXPECT_TRUE(status.out.contains(QRegularExpression(QStringLiteral("\\n%1 +\\d+ +running").arg(QLatin1String(program)))))
            << program << "\n" << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("dialer: ")));
    const QString folder = d().path("/var/run/ringvane/dialer-bus");
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
              QFile::Permissions{});
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        EXPECT_EQ(entry.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                  QFile::Permissions{})
            << entry.fileName().toStdString();
    // The session already had a notification server: the device started none of its own.
    EXPECT_FALSE(status.out.contains(QStringLiteral("notifyd")));
}

// The phone configured as its user does it: the Settings app's Ringvane Pro pane, opened from
// the home screen, decides the next dial in both hosts, brings up the tweak's own alerts and the
// credential check, keeps what it does not know and never shows the password; Lanternbook,
// opened from the home screen, saves a rule the next dial follows. Everything goes through the
// command line's phone commands, that is through the widgets a person uses.
#include "EmulatedPhone.h"

#include "foundation/PropertyList.h"

#include <QDirIterator>

#include <csignal>

#include <gtest/gtest.h>

namespace {

using e2e::alertMessages;
using e2e::waitUntil;

using e2e::kHome;
using e2e::kPhone;
const QString kPassword = QStringLiteral("s3cret");
const QString kWrongPassword = QStringLiteral("Wr0ng-pa55");
const QString kValid = QStringLiteral("Username and Password are valid");
const QString kInvalid = QStringLiteral(
    "Invalid Username and/or Password Hint: Use application specific password in case of two-step authentication");
const QString kInvalidNumber = QStringLiteral("iPhone number should be a valid US phone number.");
constexpr auto kSettingsFile = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist";
constexpr auto kRulesFile = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";

bool sheetShown(const QJsonObject &screen)
{
    return !screen.value(QStringLiteral("actionSheets")).toArray().isEmpty();
}

class SettingsPane : public e2e::DeviceSuite {
protected:
    static void TearDownTestSuite()
    {
        DeviceSuite::TearDownTestSuite();
        // The editor the home screen started ends with it.
        if (lanternbookPid_ > 0) {
            EXPECT_TRUE(waitUntil([] { return ::kill(pid_t(lanternbookPid_), 0) != 0; }, 10000)) << "Lanternbook was left running";
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(deviceStarted());
        d().hangupAll();
        clearScreens();
        d().control("POST", QStringLiteral("/_control/reset"));
        callsBefore_ = d().modemHistory().size();
        phone({"open", "settings"});
        // The pane, whatever page the Settings app was left on.
        if (d().homeScreen()[QStringLiteral("settings")][QStringLiteral("page")].toString() != QLatin1String("Ringvane Pro"))
            phone({"tap", "Ringvane Pro"});
    }
    void TearDown() override
    {
        if (!deviceStarted())
            return;
        d().hangupAll();
        clearScreens();
        // Back to the device's own account and mode, through the pane.
        phone({"open", "settings"});
        phone({"set", "Dialing Mode", "Ask Before Dialing"});
        phone({"set", "iPhone Number", "(415) 555-0142"});
        phone({"set", "--stdin", "Password"}, kPassword.toUtf8() + '\n');
        clearScreens();
    }

    // `ringvane phone ARGS...`, which must succeed.
    QString phone(const QStringList &args, const QByteArray &input = {})
    {
        const e2e::Run run = d().ringvane(QStringList{QStringLiteral("phone")} + args, input);
        EXPECT_EQ(run.status, 0) << args.join(' ').toStdString() << ": " << run.err.toStdString();
        return run.out;
    }
    QString paneValue(const QString &title) const
    {
        for (const QJsonValue &r : d().homeScreen()[QStringLiteral("settings")][QStringLiteral("rows")].toArray())
            if (r[QStringLiteral("title")].toString() == title)
                return r[QStringLiteral("value")].toString();
        return QStringLiteral("(no row)");
    }
    QStringList newNumbers() const
    {
        QStringList out;
        for (const QVariantMap &call : d().modemHistory().mid(callsBefore_))
            out << call.value(QStringLiteral("number")).toString();
        return out;
    }

    static inline qint64 lanternbookPid_ = 0;
    qsizetype callsBefore_ = 0;
};

TEST_F(SettingsPane, ADialModePickedInThePaneDecidesTheNextDialInBothHosts)
{
    phone({"set", "Dialing Mode", "Carrier"});
    EXPECT_EQ(paneValue(QStringLiteral("Dialing Mode")), QStringLiteral("Carrier"));
    phone({"dial", "2125550123"});
    ASSERT_TRUE(waitUntil([&] { return newNumbers().size() == 1; }));
    d().hangupAll();
    phone({"dial", "--home", "3105550188"});
    ASSERT_TRUE(waitUntil([&] { return newNumbers().size() == 2; })) << newNumbers().join(' ').toStdString();
    EXPECT_TRUE(newNumbers()[0].endsWith(QLatin1String("2125550123"))) << newNumbers()[0].toStdString();
    EXPECT_TRUE(newNumbers()[1].endsWith(QLatin1String("3105550188"))) << newNumbers()[1].toStdString();
    EXPECT_FALSE(sheetShown(screen(kPhone)));
    EXPECT_FALSE(sheetShown(screen(kHome)));
    d().hangupAll();

    // Ask again, and both hosts show the menu.
    phone({"set", "Dialing Mode", "Ask Before Dialing"});
    phone({"dial", "2125550123"});
    EXPECT_TRUE(waitUntil([&] { return sheetShown(screen(kPhone)); }));
    phone({"dial", "--home", "2125550123"});
    EXPECT_TRUE(waitUntil([&] { return sheetShown(screen(kHome)); }));
    EXPECT_EQ(newNumbers().size(), 2);

    // A number that cannot work is stored as typed; the tweak says so on the home screen only,
    // over the pane, as after any writer's change.
    clearScreens();
    phone({"set", "iPhone Number", "555"});
    ASSERT_TRUE(waitUntil([&] { return alertMessages(screen(kHome)).contains(kInvalidNumber); }));
    settle(kPhone);
    EXPECT_TRUE(alertMessages(screen(kPhone)).isEmpty());
    EXPECT_EQ(d().homeScreen()[QStringLiteral("app")].toString(), QStringLiteral("settings"));
}

TEST_F(SettingsPane, TheCheckAccountSwitchAnswersWithTheCredentialCheckAlerts)
{
    const struct {
        const char *name;
        QString password;
        QString message;
    } cases[] = {{"valid", kPassword, kValid}, {"wrong password", kWrongPassword, kInvalid}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phone({"set", "Check Account", "off"});
        phone({"set", "--stdin", "Password"}, c.password.toUtf8() + '\n');
        settle(kHome);
        clearScreens();
        phone({"tap", "Check Account"}); // the switch, as a finger flips it
        EXPECT_EQ(paneValue(QStringLiteral("Check Account")), QStringLiteral("on"));
        ASSERT_TRUE(waitUntil([&] { return !alertMessages(screen(kHome)).isEmpty(); }));
        const QJsonArray alerts = screen(kHome).value(QStringLiteral("alerts")).toArray();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0][QStringLiteral("title")].toString(), QStringLiteral("GV Authentication"));
        EXPECT_EQ(alerts[0][QStringLiteral("message")].toString(), c.message);
        EXPECT_EQ(alerts[0][QStringLiteral("buttons")].toArray(), QJsonArray{QStringLiteral("Dismiss")});
        settle(kPhone);
        EXPECT_TRUE(alertMessages(screen(kPhone)).isEmpty());
    }
    // Off signs out: nothing is shown.
    clearScreens();
    phone({"tap", "Check Account"});
    settle(kHome);
    EXPECT_TRUE(alertMessages(screen(kHome)).isEmpty());
    EXPECT_TRUE(d().serviceRequests().contains(QLatin1String("/accounts/ClientLogin")));

    // The password was typed twice here and is in the file, and nowhere else: not on any screen
    // the tool reports, not in a log.
    for (const QString &secret : {kPassword, kWrongPassword}) {
        SCOPED_TRACE(secret.toStdString());
        for (const QStringList &args : {QStringList{"screen"}, QStringList{"screen", "--json"}, QStringList{"screen", "--home"},
                                        QStringList{"screen", "--home", "--json"}})
            EXPECT_FALSE(phone(args).contains(secret)) << args.join(' ').toStdString();
        QDirIterator files(d().root() + QStringLiteral("/var"), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (path.endsWith(QLatin1String(kSettingsFile)) || path.contains(QLatin1String("/gv-service/")))
                continue; // the settings file itself; the web service's own account store
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
            EXPECT_FALSE(f.readAll().contains(secret.toUtf8())) << path.toStdString();
        }
    }
    EXPECT_EQ(paneValue(QStringLiteral("Password")), QStringLiteral("set"));
}

TEST_F(SettingsPane, AChangeInThePaneKeepsAKeyItDoesNotKnow)
{
    const QString path = d().path(kSettingsFile);
    QVariantMap file = rv::plist::readDictionary(path).value_or(QVariantMap());
    file.insert(QStringLiteral("com.example.futureKey"), QVariantList{1, QStringLiteral("two")});
    ASSERT_TRUE(rv::plist::writeFile(path, file));
    phone({"set", "Offer Carrier", "off"});
    phone({"set", "Offer Carrier", "on"});
    const QVariantMap after = rv::plist::readDictionary(path).value_or(QVariantMap());
    EXPECT_EQ(after.value(QStringLiteral("com.example.futureKey")), QVariant(QVariantList{1, QStringLiteral("two")}));
    EXPECT_EQ(after.value(QStringLiteral("custom_carrier")), QVariant(true));
    // A value the pane cannot take is refused with the reason, and nothing changes.
    const e2e::Run bad = d().ringvane({QStringLiteral("phone"), QStringLiteral("set"), QStringLiteral("Dialing Mode"), QStringLiteral("Fax")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.contains(QLatin1String("Ask Before Dialing"))) << bad.err.toStdString();
    EXPECT_EQ(rv::plist::readDictionary(path).value_or(QVariantMap()), after);
}

TEST_F(SettingsPane, LanternbookOpenedFromTheHomeScreenSavesARuleTheNextDialFollows)
{
    phone({"open", "home"});
    phone({"tap", "Lanternbook"}); // its icon
    ASSERT_TRUE(waitUntil([&] { return d().homeScreen()[QStringLiteral("app")].toString() == QLatin1String("lanternbook"); }));
    // Started by the launcher with the device's root alone: it finds the device's bus itself.
    ASSERT_TRUE(waitUntil([&] { return d().ringvane({QStringLiteral("phone"), QStringLiteral("screen")}).out.contains(QLatin1String("lanternbook: Rules")); }));
    const QDBusMessage pid = d().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("GetConnectionUnixProcessID")) << QStringLiteral("com.fernhollow.Ringvane.App.Lanternbook"));
    ASSERT_EQ(pid.type(), QDBusMessage::ReplyMessage) << pid.errorMessage().toStdString();
    lanternbookPid_ = pid.arguments().value(0).toLongLong();
    for (const char *step : {"Dismiss", "Add", "+"})
        phone({"tap", step});
    phone({"set", "Number prefix", "1212"});
    phone({"tap", "Carrier"});
    phone({"tap", "Rules"}); // back: saved and announced
    EXPECT_TRUE(phone({"screen"}).contains(QLatin1String("rule: 1212")));
    EXPECT_EQ(rv::plist::readDictionary(d().path(kRulesFile)).value_or(QVariantMap()).value(QStringLiteral("1212")), QVariant(0));

    phone({"open", "phone"});
    EXPECT_EQ(d().homeScreen()[QStringLiteral("app")].toString(), QStringLiteral("phone"));
    phone({"dial", "2125550000"});
    ASSERT_TRUE(waitUntil([&] { return newNumbers().size() == 1; }));
    EXPECT_TRUE(newNumbers()[0].endsWith(QLatin1String("2125550000"))) << newNumbers()[0].toStdString();
    EXPECT_FALSE(sheetShown(screen(kPhone))) << "the rule decides: no menu";
    QFile::remove(d().path(kRulesFile));
    d().ringvane({QStringLiteral("device"), QStringLiteral("notify"), QStringLiteral("com.fernhollow.RingvaneProRulesChangedNotification")});
}

// The contact picker as a user reaches it from a terminal: empty, it says where contacts come
// from and how to import them; after `contacts import` it lists them, and a contact tapped
// fills the rule's prefix.
TEST_F(SettingsPane, LanternbooksContactPickerIsReachedThroughTheCommandLine)
{
    phone({"open", "lanternbook"});
    auto screenText = [&] { return d().ringvane({QStringLiteral("phone"), QStringLiteral("screen")}).out; };
    ASSERT_TRUE(waitUntil([&] { return screenText().contains(QLatin1String("lanternbook: ")); }));
    if (screenText().contains(QLatin1String("[Dismiss]")))
        phone({"tap", "Dismiss"});
    if (screenText().contains(QLatin1String("lanternbook: Edit Rule")))
        phone({"tap", "Rules"});
    const QString book = d().path("/var/mobile/Library/AddressBook/contacts.vcf");
    QFile::remove(book);
    for (const char *step : {"Add", "+", "Choose from Contacts"})
        phone({"tap", step});
    QString shown = screenText();
    EXPECT_TRUE(shown.contains(QLatin1String("lanternbook: Contacts  [Cancel]"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QLatin1String("no contacts: Contacts come from ") + book)) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QLatin1String("contacts import FILE.vcf"))) << shown.toStdString();
    // The picker covers the edit screen: its controls take no tap until it is gone.
    EXPECT_EQ(d().ringvane({QStringLiteral("phone"), QStringLiteral("tap"), QStringLiteral("Carrier")}).status, 1);
    phone({"tap", "Cancel"});

    const e2e::Run imported = d().ringvane({QStringLiteral("contacts"), QStringLiteral("import"),
                                            QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf")});
    EXPECT_EQ(imported.status, 0) << imported.err.toStdString();
    phone({"tap", "Choose from Contacts"});
    shown = screenText();
    EXPECT_TRUE(shown.contains(QLatin1String("  contact: Jane Appleseed       (212) 555-1212\n"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QLatin1String("  contact: Carol Multiple       3 numbers\n"))) << shown.toStdString();
    // Several numbers: the person's details, one number tapped by its label.
    phone({"tap", "Carol Multiple"});
    shown = screenText();
    EXPECT_TRUE(shown.contains(QLatin1String("lanternbook: Info  [Contacts] [Cancel]"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QLatin1String("number:  work    +44 20 7946 0000"))) << shown.toStdString();
    phone({"tap", "work"});
    shown = screenText();
    EXPECT_TRUE(shown.contains(QLatin1String("prefix: +442079460000"))) << shown.toStdString();
    // One number fills the field at once.
    phone({"tap", "Choose from Contacts"});
    phone({"tap", "Jane Appleseed"});
    EXPECT_TRUE(screenText().contains(QLatin1String("prefix: +12125551212")));
    phone({"tap", "Carrier"}); // the picker is gone: the edit screen answers again
    phone({"tap", "Rules"});
    EXPECT_EQ(rv::plist::readDictionary(d().path(kRulesFile)).value_or(QVariantMap()).value(QStringLiteral("12125551212")), QVariant(0));
    QFile::remove(d().path(kRulesFile));
    QFile::remove(book);
    d().ringvane({QStringLiteral("device"), QStringLiteral("notify"), QStringLiteral("com.fernhollow.RingvaneProRulesChangedNotification")});
}

// Every Offer switch turned off in the pane: the pane says the ask menu offers no route, and so
// does the dial that brings up the menu with only Cancel, with the way back.
TEST_F(SettingsPane, AnAskMenuLeftWithNoRouteIsSaidInThePaneAndAtTheDial)
{
    const QStringList offers{"Offer GV Direct Dial", "Offer GV Call Back", "Offer GV Offline Dial", "Offer Carrier"};
    for (const QString &offer : offers)
        phone({"set", offer, "off"});
    const QString pane = phone({"screen"});
    EXPECT_TRUE(pane.contains(QLatin1String("  warning: The ask menu offers no route: a dial that asks shows only Cancel."))) << pane.toStdString();
    const QString dialled = phone({"dial", "2125551212"});
    EXPECT_TRUE(dialled.contains(QLatin1String("the ask menu is up on the phone: [Cancel]; it offers no route"))) << dialled.toStdString();
    EXPECT_TRUE(dialled.contains(QLatin1String("settings set custom_carrier true"))) << dialled.toStdString();
    phone({"tap", "Cancel"});
    for (const QString &offer : offers)
        phone({"set", offer, "on"});
    EXPECT_FALSE(phone({"screen"}).contains(QLatin1String("warning:")));
    EXPECT_TRUE(newNumbers().isEmpty()) << "Cancel places no call";
}

} // namespace

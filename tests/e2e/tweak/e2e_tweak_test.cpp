// The tweak in both hosts of the emulated phone, as the user meets it through the settings pane
// and the reset action: settings re-applied everywhere, their alerts and the credential check on
// the home screen only, and one reset freeing both hosts.
#include "EmulatedPhone.h"

#include "RuleTable.h"
#include "notify/DarwinCenter.h"

#include <gtest/gtest.h>

namespace {

using e2e::alertMessages;
using e2e::EmulatedPhone;
using e2e::waitUntil;

using e2e::kHome;
using e2e::kPhone;
const QString kOwnNumber = QStringLiteral("(415) 555-0142");
const QString kInvalidNumber = QStringLiteral("iPhone number should be a valid US phone number.");
const QString kValid = QStringLiteral("Username and Password are valid");
const QString kInvalid = QStringLiteral(
    "Invalid Username and/or Password Hint: Use application specific password in case of two-step authentication");
const QString kStuck = QStringLiteral("Unrecoverable Error - Please use the activator action to reset");

bool sheetShown(const QJsonObject &screen)
{
    return !screen.value(QStringLiteral("actionSheets")).toArray().isEmpty();
}

class Tweak : public e2e::DeviceSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(deviceStarted());
        d().hangupAll();
        clearScreens();
        d().control("POST", QStringLiteral("/_control/reset"));
        callsBefore_ = d().modemHistory().size();
    }
    void TearDown() override
    {
        if (!deviceStarted())
            return;
        // Back to the device's own settings for the next scenario.
        set({"defaultmode", "4"});
        set({"phoneNumber", kOwnNumber});
        set({"username", "demo@example.com"});
        set({"password", "s3cret"});
        set({"authcheck", "false"});
        d().hangupAll();
        clearScreens();
        d().ringvane({QStringLiteral("device"), QStringLiteral("activator"), QStringLiteral("fire"),
                      QStringLiteral("com.fernhollow.Unsnag")});
    }

    void set(const QStringList &keyAndValue)
    {
        const e2e::Run run = d().ringvane(QStringList{QStringLiteral("settings"), QStringLiteral("set")} + keyAndValue);
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
    }
    void unset(const QString &key)
    {
        const e2e::Run run = d().ringvane({QStringLiteral("settings"), QStringLiteral("unset"), key});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
    }

    void dial(const QString &role, const QString &number)
    {
        QStringList args{QStringLiteral("phone"), QStringLiteral("dial")};
        if (role == kHome)
            args << QStringLiteral("--home");
        const e2e::Run run = d().ringvane(args << number);
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
    }
    QStringList newNumbers() const
    {
        QStringList out;
        for (const QVariantMap &call : d().modemHistory().mid(callsBefore_))
            out << call.value(QStringLiteral("number")).toString();
        return out;
    }

    qsizetype callsBefore_ = 0;
};

TEST_F(Tweak, SettingsChangeIsAppliedInBothHostsWithItsAlertsOnTheHomeScreenOnly)
{
    // Carrier by default now: neither host asks, both dial the number itself.
    set({"defaultmode", "0"});
    dial(kPhone, QStringLiteral("2125550123"));
    ASSERT_TRUE(waitUntil([&] { return newNumbers().size() == 1; }));
    d().hangupAll();
    dial(kHome, QStringLiteral("3105550188"));
    ASSERT_TRUE(waitUntil([&] { return newNumbers().size() == 2; }));
    EXPECT_FALSE(sheetShown(screen(kPhone)));
    EXPECT_FALSE(sheetShown(screen(kHome)));
    ASSERT_EQ(newNumbers().size(), 2);
    EXPECT_TRUE(newNumbers()[0].endsWith(QLatin1String("2125550123"))) << newNumbers()[0].toStdString();
    EXPECT_TRUE(newNumbers()[1].endsWith(QLatin1String("3105550188"))) << newNumbers()[1].toStdString();
    EXPECT_TRUE(d().serviceRequests().isEmpty());
    d().hangupAll();

    // A number that cannot work (stored past the settings pane's check) is applied and reported,
    // on the home screen alone; the report comes again with the next change, whatever it is.
    set({"--force", "phoneNumber", "555"});
    ASSERT_TRUE(waitUntil([&] { return alertMessages(screen(kHome)).contains(kInvalidNumber); }));
    settle(kPhone);
    EXPECT_TRUE(alertMessages(screen(kPhone)).isEmpty());
    ASSERT_TRUE(tap(kHome, QStringLiteral("Dismiss")));
    set({"disableInfoMsgs", "true"});
    EXPECT_TRUE(waitUntil([&] { return alertMessages(screen(kHome)).contains(kInvalidNumber); }));

    // Ask again: both hosts show the menu.
    set({"defaultmode", "4"});
    dial(kHome, QStringLiteral("2125550123"));
    EXPECT_TRUE(waitUntil([&] { return sheetShown(screen(kHome)); }));
    dial(kPhone, QStringLiteral("2125550123"));
    EXPECT_TRUE(waitUntil([&] { return sheetShown(screen(kPhone)); }));
    EXPECT_EQ(newNumbers().size(), 2);
}

struct CredentialCase {
    const char *name;
    const char *password;  // nullptr: the demo account's own
    bool withUserName;
    QString message;
    bool loginSent;
};

TEST_F(Tweak, CredentialCheckAnswersOnTheHomeScreen)
{
    const CredentialCase cases[] = {
        {"valid", nullptr, true, kValid, true},
        {"wrong password", "not-the-password", true, kInvalid, true},
        {"no user name", nullptr, false, kInvalid, false},
    };
    for (const CredentialCase &c : cases) {
        SCOPED_TRACE(c.name);
        set({"authcheck", "false"});
        set({"password", c.password ? QString::fromLatin1(c.password) : QStringLiteral("s3cret")});
        if (c.withUserName)
            set({"username", "demo@example.com"});
        else
            unset(QStringLiteral("username"));
        clearScreens();
        d().control("POST", QStringLiteral("/_control/reset"));

        set({"authcheck", "true"});
        ASSERT_TRUE(waitUntil([&] { return !alertMessages(screen(kHome)).isEmpty(); }));
        const QJsonArray alerts = screen(kHome).value(QStringLiteral("alerts")).toArray();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0][QStringLiteral("title")].toString(), QStringLiteral("GV Authentication"));
        EXPECT_EQ(alerts[0][QStringLiteral("message")].toString(), c.message);
        EXPECT_EQ(alerts[0][QStringLiteral("buttons")].toArray(), QJsonArray{QStringLiteral("Dismiss")});
        EXPECT_EQ(d().serviceRequests().contains(QLatin1String("/accounts/ClientLogin")), c.loginSent)
            << d().serviceRequests().join(' ').toStdString();
        settle(kPhone);
        EXPECT_TRUE(alertMessages(screen(kPhone)).isEmpty());
    }
    // Switching the check off signs out: nothing is shown.
    clearScreens();
    set({"authcheck", "false"});
    settle(kHome);
    EXPECT_TRUE(alertMessages(screen(kHome)).isEmpty());
}

TEST_F(Tweak, OneResetActionFreesAStuckCallInBothHosts)
{
    // The callback goes to a number that is not this phone: it never arrives, so each host's
    // call stays pending and the next dial is refused.
    set({"phoneNumber", "(415) 555-0199"});
    for (const QString &role : {kPhone, kHome}) {
        SCOPED_TRACE(role.toStdString());
        dial(role, QStringLiteral("3105550188"));
        ASSERT_TRUE(waitUntil([&] { return sheetShown(screen(role)); }));
        ASSERT_TRUE(tap(role, QStringLiteral("GV Call Back")));
        ASSERT_TRUE(waitUntil([&] { return !alertMessages(screen(role)).isEmpty(); }));
        clearScreens();
        dial(role, QStringLiteral("2125551212"));
        ASSERT_TRUE(waitUntil([&] { return alertMessages(screen(role)).contains(kStuck); }));
        clearScreens();
    }

    ASSERT_EQ(d().ringvane({QStringLiteral("device"), QStringLiteral("activator"), QStringLiteral("fire"),
                            QStringLiteral("com.fernhollow.Unsnag")}).status, 0);
    for (const QString &role : {kPhone, kHome}) {
        SCOPED_TRACE(role.toStdString());
        dial(role, QStringLiteral("2125551212"));
        EXPECT_TRUE(waitUntil([&] { return sheetShown(screen(role)); })) << "the request is taken again";
        EXPECT_FALSE(alertMessages(screen(role)).contains(kStuck));
        clearScreens();
    }
    EXPECT_TRUE(newNumbers().isEmpty()) << newNumbers().join(' ').toStdString();
}

// The rules editor's save path, run against the device: the notification it posts reaches the
// device's bus through the settings pane's tool, as the app's own post would on the phone.
class DeviceNotifications final : public rv::NotificationCenter {
public:
    explicit DeviceNotifications(const EmulatedPhone &device) : device_(device) {}
    void addObserver(const QString &, Handler) override {}
    void post(const QString &name) override
    {
        posted << name;
        device_.ringvane({QStringLiteral("device"), QStringLiteral("notify"), name});
    }
    QStringList posted;

private:
    const EmulatedPhone &device_;
};

TEST_F(Tweak, RuleSavedInTheEditorDecidesTheNextDial)
{
    DeviceNotifications center(d());
    lanternbook::RuleTable table(d().path("/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist"), &center);
    table.load();
    // Add, open the new row, give it the prefix and "Carrier", take it back: saved and announced.
    table.add();
    ASSERT_TRUE(table.openRow(table.sortedKeys().indexOf(QLatin1String(lanternbook::RuleTable::kNewRuleKey))));
    const std::optional<QString> key = table.takeBack(QStringLiteral("1 (310)"), 0);
    ASSERT_TRUE(key);
    ASSERT_EQ(center.posted, QStringList{QLatin1String(lanternbook::kRulesChangedNotification)});

    dial(kPhone, QStringLiteral("3105550123"));
    ASSERT_TRUE(waitUntil([&] { return newNumbers().size() == 1; }));
    EXPECT_TRUE(newNumbers()[0].endsWith(QLatin1String("3105550123"))) << newNumbers()[0].toStdString();
    EXPECT_FALSE(sheetShown(screen(kPhone))) << "the rule decides: no menu";
    EXPECT_TRUE(d().serviceRequests().isEmpty()) << d().serviceRequests().join(' ').toStdString();
    d().hangupAll();

    // Deleting it in the editor brings the menu back.
    ASSERT_TRUE(table.deleteRow(table.sortedKeys().indexOf(*key)));
    dial(kPhone, QStringLiteral("3105550123"));
    EXPECT_TRUE(waitUntil([&] { return sheetShown(screen(kPhone)); }));
    EXPECT_EQ(newNumbers().size(), 1);
}

} // namespace

// The command line against a running device, as a user meets it: `route` predicts what the
// phone then does, Lanternbook started with --root alone edits the device's rules and tells the
// phone, and `phone dial` reports what followed, or that nothing did.
#include "EmulatedPhone.h"

#include "DialRuleViewController.h"
#include "LanternbookAppDelegate.h"
#include "LanternbookLaunch.h"
#include "NavigationController.h"
#include "RootViewController.h"
#include "addressbook/AddressBook.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace {

using e2e::alertMessages;
using e2e::waitUntil;

using e2e::kHome;
using e2e::kPhone;
constexpr auto kSettingsFile = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist";
constexpr auto kRulesFile = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";
constexpr auto kRecipientsFile = "/var/mobile/Library/Preferences/com.fernhollow.Chirpline.auto-rules.plist";
const QString kSettingsChanged = QStringLiteral("com.fernhollow.RingvaneProSettingsNotification");
const QString kRulesChanged = QStringLiteral("com.fernhollow.RingvaneProRulesChangedNotification");
const QString kRecipientsChanged = QStringLiteral("com.fernhollow.QuillpostRulesChangedNotification");
// The demo account's Google Voice number: offline dials go to it, callbacks come from it.
const QString kGvNumber = QStringLiteral("16465550000");

// Shares one running device among the tests and puts it back into a known state before each. The
// settings are read once per suite and written back by restore(), so a test may change settings,
// rules and recipients freely.
class Cli : public e2e::DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        DeviceSuite::SetUpTestSuite();
        // Read after the base set-up, before a test has changed the file. Without a device
        // settings_ stays null, and the assertion in SetUp() ends the test before restore() would
        // dereference it. An unreadable file counts as empty settings.
        if (deviceStarted())
            settings_ = new QVariantMap(rv::plist::readDictionary(d().path(kSettingsFile)).value_or(QVariantMap()));
    }
    static void TearDownTestSuite()
    {
        delete settings_;
        settings_ = nullptr;
        DeviceSuite::TearDownTestSuite();
    }

    void SetUp() override
    {
        ASSERT_TRUE(deviceStarted());
        restore();
    }

    // The device's own settings, no rules, no recipients, nothing on screen, nothing pending.
    void restore()
    {
        d().hangupAll();
        ASSERT_TRUE(rv::plist::writeFile(d().path(kSettingsFile), *settings_));
        // The result is ignored because a missing file is the normal case here.
        QFile::remove(d().path(kRulesFile));
        QFile::remove(d().path(kRecipientsFile));
        // The files were changed behind the programs' backs, so the notifications come after the
        // writes: a reader told earlier could load the old contents again.
        for (const QString &name : {kSettingsChanged, kRulesChanged, kRecipientsChanged})
            ASSERT_EQ(tool({"device", "notify", name}).status, 0);
        // Each round closes one item per host, trying Cancel only when there is no Dismiss, and
        // the loop ends once neither is found. Two alerts and a menu take three rounds, and the
        // fourth breaks off. Ten rounds bound it.
        for (const QString &role : {kPhone, kHome})
            for (int i = 0; i < 10; ++i)
                if (!tap(role, QStringLiteral("Dismiss")) && !tap(role, QStringLiteral("Cancel")))
                    break;
        // Its listener posts the reset notification, so a pending call left by an earlier case
        // cannot colour the next dial.
        ASSERT_EQ(tool({"device", "activator", "fire", "com.fernhollow.Unsnag"}).status, 0);
        ASSERT_TRUE(waitUntil([&] { return d().phoneScreen().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); }));
        settle();
        // Counted last, after the hang-ups and the wait, so that outcome() skips the calls of
        // earlier cases.
        callsBefore_ = d().modemHistory().size();
    }
    // A host has handled every notification posted before this round trip.
    void settle() const
    {
        for (const QString &role : {kPhone, kHome})
            d().host(role, QStringLiteral("Ping"));
    }
    e2e::Run tool(const QStringList &args) const { return d().ringvane(args); }

    // What the phone did with the dial, judged from the screens and the modem.
    QString outcome(const QString &typed)
    {
        // Stays empty if nothing recognisable happens within 20 seconds. That equals no result of
        // expectedOutcome(), so the comparison fails instead of passing by chance.
        QString seen;
        waitUntil(
            [&] {
                const QJsonObject phone = d().phoneScreen();
                // The assignment sits inside the return: it records the result, and as the text is
                // not empty the condition becomes true and ends the wait. A menu is looked for
                // before alerts and calls.
                if (!phone.value(QStringLiteral("actionSheets")).toArray().isEmpty())
                    return !(seen = QStringLiteral("menu")).isEmpty();
                if (alertMessages(phone).contains(QStringLiteral("Unknown Dial Mode - Should be selected in settings")))
                    return !(seen = QStringLiteral("unknown-mode")).isEmpty();
                // Only calls added since the last restore(). With 4 calls counted then and 5 now,
                // just the fifth is looked at.
                for (const QVariantMap &call : d().modemHistory().mid(callsBefore_)) {
                    const QString number = call.value(QStringLiteral("number")).toString();
                    const bool out = call.value(QStringLiteral("direction")).toString() == QLatin1String("outgoing");
                    // The exact comparisons with kGvNumber must precede the prefix test:
                    // 16465550000 itself begins with 1646555, so an offline dial would otherwise
                    // read as direct.
                    if (!out && number == kGvNumber)
                        seen = QStringLiteral("callback");
                    else if (out && number == kGvNumber)
                        seen = QStringLiteral("offline");
                    else if (out && number.startsWith(QLatin1String("1646555")))
                        seen = QStringLiteral("direct");
                    else if (out && number == typed)
                        seen = QStringLiteral("carrier");
                    // A call that fits no case, such as an incoming one from another number,
                    // leaves the result empty and the scan goes on.
                    if (!seen.isEmpty())
                        return true;
                }
                return false;
            },
            20000);
        return seen;
    }

    // Turns the mode that route prints into the word outcome() gives for what was seen. Both -1
    // and 0 mean a plain carrier call; a number outside the list, such as the 7 in one of the
    // cases, gives the unknown-mode alert.
    static QString expectedOutcome(int mode)
    {
        switch (mode) {
        case -1:
        case 0: return QStringLiteral("carrier");
        case 1: return QStringLiteral("direct");
        case 2: return QStringLiteral("callback");
        case 3: return QStringLiteral("offline");
        case 4: return QStringLiteral("menu");
        default: return QStringLiteral("unknown-mode");
        }
    }

    qsizetype callsBefore_ = 0;
    static inline QVariantMap *settings_ = nullptr;
};

// One device state and one dial. The phone's expected behaviour is not listed: it is derived from
// the mode route reports, so the test checks that the two agree, while decidedBy pins down the
// reason.
struct Agreement {
    const char *name;
    QStringList settings; // key value pairs for `settings set`
    QVariantMap rules;
    QVariantList recipients;
    const char *text;
    const char *decidedBy;
};

TEST_F(Cli, RoutePredictsWhatThePhoneDoes)
{
    // Rules and recipients are written with the leading 1 that the dialled text lacks: rule 1212
    // is expected to catch 2125551212, and recipient 13105551234 to match 3105551234. In the third
    // case the rule's -1 passes the decision on, and the recipient's automode, offline, applies.
    const Agreement cases[] = {
        {"the device's default asks", {}, {}, {}, "2125551212", "default"},
        {"a rule to the carrier", {}, {{"1212", 0}}, {}, "2125551212", "rule"},
        {"a rule without a mode lets a recipient decide", {"automode", "offline"}, {{"1212", -1}}, {"12125551212"}, "2125551212",
         "recipients"},
        {"rules off: the default", {"evalDialRules", "false", "defaultmode", "direct"}, {{"1212", 0}}, {"12125551212"},
         "2125551212", "default"},
        {"a recipient calls back", {"automode", "callback", "defaultmode", "carrier"}, {}, {"13105551234"}, "3105551234",
         "recipients"},
        {"not a recipient", {"automode", "callback", "defaultmode", "carrier"}, {}, {"13105551234"}, "2125550199", "default"},
        {"a rule of no known mode", {}, {{"1212", 7}}, {}, "2125551212", "rule"},
        {"a service number", {"defaultmode", "direct"}, {}, {}, "911", "not-routable"},
    };
    for (const Agreement &c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        // Steps over key and value together; an empty list runs no round and leaves the device's
        // own settings.
        for (qsizetype i = 0; i + 1 < c.settings.size(); i += 2)
            ASSERT_EQ(tool({"settings", "set", c.settings[i], c.settings[i + 1]}).status, 0);
        // With no rules the file stays absent, as restore() left it.
        if (!c.rules.isEmpty()) {
            ASSERT_TRUE(rv::plist::writeFile(d().path(kRulesFile), c.rules));
            ASSERT_EQ(tool({"device", "notify", kRulesChanged}).status, 0);
        }
        if (!c.recipients.isEmpty()) {
            ASSERT_TRUE(rv::plist::writeFile(d().path(kRecipientsFile), c.recipients));
            ASSERT_EQ(tool({"device", "notify", kRecipientsChanged}).status, 0);
        }
        // Without this the dial could still be decided by the previous case's rules or settings.
        settle();

        const e2e::Run route = tool({"route", "--json", QLatin1String(c.text)});
        ASSERT_EQ(route.status, 0) << route.err.toStdString();
        // The output is an array; one number was asked about, so its first element is the answer.
        const QJsonObject predicted = QJsonDocument::fromJson(route.out.toUtf8()).array().first().toObject();
        EXPECT_EQ(predicted.value(QStringLiteral("decidedBy")).toString().toStdString(), c.decidedBy) << route.out.toStdString();

        const e2e::Run dial = tool({"phone", "dial", QLatin1String(c.text)});
        EXPECT_EQ(dial.status, 0) << dial.err.toStdString();
        // A missing mode is read as -9, which no case of expectedOutcome() names, so it does not
        // pass for a carrier call, as a default of 0 would.
        EXPECT_EQ(outcome(QLatin1String(c.text)).toStdString(),
                  expectedOutcome(predicted.value(QStringLiteral("mode")).toInt(-9)).toStdString())
            << route.out.toStdString();
    }
    restore();
}

TEST_F(Cli, DialSaysWhenNothingFollowed)
{
    // A callback to another phone with the informational alerts off: the phone shows nothing.
    for (const QStringList &kv : {QStringList{"defaultmode", "callback"}, QStringList{"callbackNumber", "(415) 555-0199"},
                                  QStringList{"disableInfoMsgs", "true"}})
        ASSERT_EQ(tool(QStringList{"settings", "set"} + kv).status, 0);
    settle();
    // The short wait keeps the test quick, since here the full time has to run out. Status 1
    // stands for a dial that nothing followed.
    const e2e::Run dial = tool({"phone", "dial", "--wait", "3", "2125550123"});
    EXPECT_EQ(dial.status, 1);
    EXPECT_TRUE(dial.err.contains(QLatin1String("nothing followed within 3 s"))) << dial.err.toStdString();
    EXPECT_TRUE(dial.err.contains(QLatin1String("the phone shows: screen keypad"))) << dial.err.toStdString();
    const QJsonArray callbacks = d().control("GET", QStringLiteral("/_control/callbacks")).value(QStringLiteral("callbacks")).toArray();
    EXPECT_FALSE(callbacks.isEmpty()) << "the service was asked all the same";

    // A missing number and a wait that is not a number give 2, which a script can tell from the 1
    // above.
    EXPECT_EQ(tool({"phone", "dial"}).status, 2);
    EXPECT_EQ(tool({"phone", "dial", "--wait", "soon", "2125550123"}).status, 2);
    restore();
}

TEST_F(Cli, AFailedCallIsReportedAndReadsAsFailedInRecents)
{
    // Nothing dialable: the phone shows a failed call, and the recents table says so as its row
    // does. The same text again is a new failed call, though the screen looks as before; on the
    // home screen a failed call is its passing banner.
    for (const QStringList &args : {QStringList{"phone", "dial", "abc"}, QStringList{"phone", "dial", "abc"},
                                    QStringList{"phone", "dial", "--home", "abc"}}) {
        // Status 0 although the call failed: the command reports whether something followed, and a
        // failed call is something.
        const e2e::Run dial = tool(args);
        EXPECT_EQ(dial.status, 0) << args.join(' ').toStdString() << ": " << dial.err.toStdString();
        EXPECT_TRUE(dial.out.contains(QLatin1String("the call failed on the "))) << dial.out.toStdString();
    }
    // Depends on the --home dial being the last of the loop, as its banner does not stay on screen
    // for long.
    EXPECT_TRUE(tool({"phone", "screen", "--home"}).out.contains(QLatin1String("banner: Call Failed")));
    // Polled, because the recents table may lag behind the screen.
    ASSERT_TRUE(waitUntil([&] { return tool({"phone", "recents"}).out.contains(QLatin1String("abc")); }));
    const QStringList rows = tool({"phone", "recents"}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Fatal, because rows[1] is read next; the output's first line is passed over. The row is
    // trimmed so that trailing padding does not hide its last word.
    ASSERT_GE(rows.size(), 2);
    EXPECT_TRUE(rows[1].contains(QLatin1String("abc")) && rows[1].trimmed().endsWith(QLatin1String("failed"))) << rows[1].toStdString();
    restore();
}

TEST_F(Cli, LanternbookFromTheRootAloneDecidesTheNextDial)
{
    // Started as the user starts it: --root and nothing else.
    qunsetenv("RINGVANE_ROOT");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("RINGVANE_GV_BASE_URL");
    const auto started = lanternbook::launch({QStringLiteral("--root"), d().root()});
    // Must hold before std::get, which throws when the variant carries the other alternative.
    ASSERT_TRUE(std::holds_alternative<lanternbook::Launch>(started));
    const lanternbook::Launch &launch = std::get<lanternbook::Launch>(started);
    EXPECT_EQ(launch.rulesPath, d().path(kRulesFile));

    // Declared before the app delegate, which is given their addresses, so that they are destroyed
    // after it.
    rv::AlertCenter alerts;
    rv::AddressBook addressBook(rv::AddressBook::defaultPath());
    lanternbook::LanternbookAppDelegate app(launch.rulesPath, &rv::DBusDarwinCenter::shared(), &alerts, &addressBook);
    ASSERT_TRUE(app.applicationDidFinishLaunching());
    // The result is ignored: tapTitle() just returns false when no alert with such a button is up.
    alerts.tapTitle(QStringLiteral("Dismiss"));
    lanternbook::RootViewController *list = app.rootViewController();
    list->btnClicked_add();
    // The new rule sits under the key "+" until it has a prefix. Its row is looked up by key,
    // since its place depends on the sorting.
    list->openRow(list->table().sortedKeys().indexOf(QStringLiteral("+")));
    list->dialRuleViewController()->setPrefix(QStringLiteral("1 (310)"), 0); // Carrier
    app.navigationController()->popViewControllerAnimated(false);
    // Runs what leaving the view has queued before the file is read.
    QApplication::processEvents();
    // The prefix was typed as "1 (310)" and is stored as its digits, 1310, with mode 0. Comparing
    // the whole map also shows that no "+" entry is left behind.
    EXPECT_EQ(rv::plist::readDictionary(d().path(kRulesFile)).value_or(QVariantMap()), (QVariantMap{{"1310", qint64(0)}}));

    // The save reached the phone over the device's own bus: no menu, the carrier dials.
    ASSERT_TRUE(waitUntil([&] {
        // Asks again until the new rule decides. The match is on raw text, so it relies on the
        // space printed after the colon.
        const e2e::Run route = tool({"route", "--json", "3105550123"});
        return route.out.contains(QLatin1String("\"decidedBy\": \"rule\""));
    }));
    settle();
    const e2e::Run dial = tool({"phone", "dial", "3105550123"});
    EXPECT_EQ(dial.status, 0) << dial.err.toStdString();
    EXPECT_EQ(outcome(QStringLiteral("3105550123")).toStdString(), "carrier");
    restore();
}

TEST_F(Cli, TheRootOptionAloneReachesTheDevice)
{
    // A separate process with a copy of the environment, so the variables are absent for the tool
    // whatever this process has set.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"RINGVANE_ROOT", "DBUS_SESSION_BUS_ADDRESS", "RINGVANE_GV_BASE_URL", "RINGVANE_GV_CA_FILE"})
        env.remove(QLatin1String(name));
    p.setProcessEnvironment(env);
    // The option is tried before the command, and after it in its joined form with an equals sign.
    for (const QStringList &args : {QStringList{"--root", d().root(), "phone", "screen"}, QStringList{"phone", "screen", "--root=" + d().root()},
                                    QStringList{"--root", d().root(), "device", "requests"}}) {
        p.start(e2e::bin("ringvane"), args);
        // Needed before the next round as well, since the same QProcess can start another command
        // only once this one has ended.
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().constData();
        p.readAllStandardOutput();
    }
}

} // namespace

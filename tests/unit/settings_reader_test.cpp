/*
 * Drives SettingsReader with settings files written to a FakePlatform and checks what reaches the
 * logger, the dial handler, the web interface and the automatic rules. readSettings applies the
 * file and returns whether the tweak is active, while settingsChanged also validates the numbers
 * and raises alerts. The reader gets its receivers through closures, so a test can see whether the
 * dial handler was built at all. Alerts collect in the fake platform, where messages() reads them
 * back in order.
 */
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <memory>

using testing_support::FakePlatform;

namespace {

// The settings reader over fresh objects: the dial handler is built on first use only.
struct SettingsHarness {
    explicit SettingsHarness(const char *bundle = "com.apple.springboard")
    {
        // The process identity is set before any object is given the services, since the alerts
        // depend on it.
        p.services.bundleIdentifier = QLatin1String(bundle);
        // The service address is a port on the local machine, so a request sent by mistake would
        // not leave it.
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{QStringLiteral("https://127.0.0.1:9"),
                                                                       QStringLiteral("example.com")});
        autoRules = std::make_unique<AutoRuleHandler>(p.services.autoRulesPath);
        reader = std::make_unique<SettingsReader>(
            p.services, SettingsReader::Receivers{&logger,
                                                  [this]() -> OutgoingCallHandler & {
                                                      if (!handler)
                                                          handler = std::make_unique<OutgoingCallHandler>(p.services, *gv, *autoRules);
                                                      return *handler;
                                                  },
                                                  [this]() -> GVInterface & { return *gv; },
                                                  [this]() -> AutoRuleHandler & { return *autoRules; }});
    }
    // A write replaces the whole file, so a key left out of the map counts as removed at the next
    // read.
    void write(const QVariantMap &settings) { ASSERT_TRUE(rv::plist::writeFile(p.services.settingsPath, settings)); }
    QStringList messages() const
    {
        QStringList out;
        for (const rv::ScreenItem &item : p.alerts.items())
            out << item.message;
        return out;
    }

    // The order of the members matters. They are destroyed from last to first, so the reader and
    // the handler go before the interface, the rules and the platform they were built on.
    FakePlatform p;
    Logger logger{p.root.filePath("log.txt")};
    std::unique_ptr<GVInterface> gv;
    std::unique_ptr<AutoRuleHandler> autoRules;
    std::unique_ptr<OutgoingCallHandler> handler;
    std::unique_ptr<SettingsReader> reader;
};

} // namespace

TEST(SettingsReader, MissingFileKeepsDefaultsAndIsActive)
{
    SettingsHarness h;
    bool omni = true;
    EXPECT_TRUE(h.reader->readSettings(omni));
    // The flag goes in as true and must come out unchanged, since there is no file to take a value
    // from.
    EXPECT_TRUE(omni);
    EXPECT_EQ(h.handler, nullptr);
}

TEST(SettingsReader, TweakOffAppliesOnlyLoggingAndBuildsNothing)
{
    SettingsHarness h;
    // defaultmode is there to show that the off switch wins: applying it would have needed the
    // dial handler, which must stay unbuilt.
    h.write({{"enableLogging", true}, {"thisTweak", false}, {"defaultmode", qint64(0)}});
    bool omni = true;
    EXPECT_FALSE(h.reader->readSettings(omni));
    EXPECT_TRUE(h.logger.enableLogging());
    EXPECT_EQ(h.handler, nullptr);
}

TEST(SettingsReader, AppliesKeysWithTheirTypesAndKeepsAbsentOnes)
{
    SettingsHarness h;
    // Several values are stored in another type than the one applied: 1.9 becomes mode 1, the
    // integer 0 becomes false and the text "0" becomes backup mode 0.
    h.write({{"defaultmode", 1.9}, // a real truncates
             {"evalDialRules", qint64(0)},
             {"custom_gvdd", false},
             {"answerCallback", false},
             {"automode", qint64(2)},
             {"dirdialbackup", QStringLiteral("0")},
             {"omnigv", false},
             {"disableInfoMsgs", false},
             {"useDataforAccessNumbers", false},
             {"username", QStringLiteral("demo@example.com")},
             {"phoneNumber", QStringLiteral("(212) 555-1212")},
             {"offlineGVNumber", QStringLiteral("646 555 0000")},
             {"offlinePinCode", QStringLiteral("1234")}});
    bool omni = true;
    ASSERT_TRUE(h.reader->readSettings(omni));
    ASSERT_NE(h.handler, nullptr);
    EXPECT_FALSE(omni);
    EXPECT_EQ(h.handler->defaultDialMode(), 1);
    EXPECT_FALSE(h.handler->enableDialRules());
    EXPECT_FALSE(h.handler->customGVDirect());
    EXPECT_TRUE(h.handler->customGVCallback()); // absent: kept
    EXPECT_FALSE(h.handler->callHistoryHandler().autoAnswerCallback());
    EXPECT_EQ(h.handler->autoDialMode(), 2);
    // One key feeds two receivers: automode 2 sets the handler's mode and also switches the
    // automatic rules on.
    EXPECT_TRUE(h.autoRules->enableAutoRules());
    EXPECT_EQ(h.handler->directDialBackupMode(), 0);
    EXPECT_FALSE(h.handler->disableInfoMessages());
    EXPECT_FALSE(h.gv->useDataforAccessNumbers());
    EXPECT_EQ(h.gv->userName(), QStringLiteral("demo@example.com"));
    // No callback number: it follows this phone's valid number.
    EXPECT_EQ(h.gv->callbackNumber(), QStringLiteral("12125551212"));
    // Neither this nor the callback number has a key in the file; both results follow from
    // phoneNumber.
    EXPECT_TRUE(h.gv->callThisPhone());
    // Numbers are kept as digits with the US country code in front, so 646 555 0000 becomes
    // 16465550000.
    EXPECT_EQ(h.handler->offlineGVNumber(), QStringLiteral("16465550000"));
    EXPECT_TRUE(h.handler->isOfflineGVNumberValid());

    // automode -1 switches the recipients off; a removed text key clears its value.
    h.write({{"automode", qint64(-1)}});
    ASSERT_TRUE(h.reader->readSettings(omni));
    EXPECT_EQ(h.handler->autoDialMode(), -1);
    EXPECT_FALSE(h.autoRules->enableAutoRules());
    // The cleared value is a null string, not merely an empty one, so it looks as if it had never
    // been set.
    EXPECT_TRUE(h.gv->userName().isNull());
    EXPECT_EQ(h.handler->defaultDialMode(), 1); // integer keys that disappear keep their value
}

TEST(SettingsReader, ValidationAlertsOnlyInTheHomeScreenProcessAndAfterEveryChange)
{
    for (const char *bundle : {"com.apple.springboard", "com.apple.mobilephone"}) {
        SettingsHarness h(bundle);
        const bool springBoard = QLatin1String(bundle) == QLatin1String("com.apple.springboard");
        // Both numbers must fail the US check: the first has only five digits, the second carries
        // country code 44.
        h.write({{"phoneNumber", QStringLiteral("12345")}, {"callbackNumber", QStringLiteral("+44 20 7946 0000")}});
        h.reader->settingsChanged();
        h.reader->settingsChanged(); // nothing changed: the alert comes again
        // One call gives two alerts, the phone number's first and then the callback number's, so
        // two calls give four in the home-screen process and none in the phone application.
        const QStringList expected = springBoard
                                         ? QStringList{"iPhone number should be a valid US phone number.",
                                                       "Callback phone Number should be a valid US phone number.",
                                                       "iPhone number should be a valid US phone number.",
                                                       "Callback phone Number should be a valid US phone number."}
                                         : QStringList{};
        EXPECT_EQ(h.messages(), expected) << bundle;
        for (const rv::ScreenItem &item : h.p.alerts.items()) {
            EXPECT_EQ(item.title, QStringLiteral("Ringvane Pro"));
            EXPECT_EQ(item.buttons, QStringList{"Dismiss"});
        }
    }
}

TEST(SettingsReader, OfflineNumberAlerts)
{
    // The missing-number alert depends on a change: switching data use to false without a number
    // raises it, but a file that already said false does not raise it again. A valid number
    // written together with the switch prevents it, and a foreign number is reported by itself.
    struct Case {
        QVariantMap before;
        QVariantMap after;
        QString alert; // empty: none
    } cases[] = {
        {{}, {{"useDataforAccessNumbers", false}}, "Offline phone Number is needed when data cannot be used to obtain it."},
        {{}, {{"useDataforAccessNumbers", false}, {"offlineGVNumber", QStringLiteral("2125551212")}}, ""},
        {{{"useDataforAccessNumbers", false}}, {{"useDataforAccessNumbers", false}}, ""},
        {{}, {{"offlineGVNumber", QStringLiteral("+44 20 7946 0000")}}, "Offline phone Number should be a valid US phone number."},
    };
    for (const Case &c : cases) {
        SettingsHarness h;
        h.write(c.before);
        bool omni = true;
        // This first read sets the state that settingsChanged compares with. It shows no alert of
        // its own, or the row with false in both files would fail.
        h.reader->readSettings(omni);
        h.write(c.after);
        h.reader->settingsChanged();
        EXPECT_EQ(h.messages(), c.alert.isEmpty() ? QStringList{} : QStringList{c.alert});
    }
}

TEST(SettingsReader, OmniChangeAsksForRespring)
{
    SettingsHarness h;
    // The alert comes without any settings file, so it rests on the notification alone and not on
    // a compared value.
    h.reader->omniGVChanged();
    EXPECT_EQ(h.messages(), QStringList{"Respring is needed before the setting change is effective."});
}

TEST(SettingsReader, CredentialCheckWithoutUserNameSendsNothingAndSaysInvalid)
{
    SettingsHarness h;
    h.reader->authCheck(); // no file: nothing at all
    EXPECT_TRUE(h.messages().isEmpty());
    // A password without a user name is not enough to start a check, so the answer is ready when
    // authCheck returns and nothing has to be waited for.
    h.write({{"authcheck", true}, {"password", QStringLiteral("pw")}});
    h.reader->authCheck();
    // The size is asserted first because the next line indexes the list.
    ASSERT_EQ(h.p.alerts.items().size(), 1u);
    EXPECT_EQ(h.p.alerts.items()[0].title, QStringLiteral("GV Authentication"));
    EXPECT_EQ(h.messages(), QStringList{"Invalid Username and/or Password Hint: Use application specific password in case "
                                        "of two-step authentication"});
    h.write({{"authcheck", false}});
    h.reader->authCheck(); // sign-out shows nothing
    // The list keeps earlier alerts, so a count still at 1 means that signing out added none.
    EXPECT_EQ(h.p.alerts.items().size(), 1u);
}

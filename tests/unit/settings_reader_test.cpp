#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "foundation/PropertyList.h"

#include "http/HttpTransport.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

using testing_support::FakePlatform;

namespace {

// The settings reader over fresh objects: the dial handler is built on first use only.
struct SettingsHarness {
    explicit SettingsHarness(const char *bundle = "com.apple.springboard")
    {
        p.services.bundleIdentifier = QLatin1String(bundle);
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
                                                  [this]() -> AutoRuleHandler & { return *autoRules; },
                                                  [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load())); }});
    }
    std::atomic<qint64> clockSeconds{1000}; // the credential check's clock
    void write(const QVariantMap &settings) { ASSERT_TRUE(rv::plist::writeFile(p.services.settingsPath, settings)); }
    QStringList messages() const
    {
        QStringList out;
        for (const rv::ScreenItem &item : p.alerts.items())
            out << item.message;
        return out;
    }

    // The credential check runs on a worker: true once it has finished.
    bool checkFinished() const
    {
        QDeadlineTimer deadline(30000);
        while (!reader->credentialCheckIdle() && !deadline.hasExpired())
            QThread::msleep(5);
        return reader->credentialCheckIdle();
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

// A service whose answers wait until the test lets them go (or 30 s pass), then refuse.
class StalledService final : public rv::HttpTransport {
public:
    rv::HttpResponse send(const rv::HttpRequest &) override
    {
        std::unique_lock lock(lock_);
        ++requests_;
        mostAtOnce_ = std::max(mostAtOnce_, ++inFlight_);
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        --inFlight_;
        rv::HttpResponse r;
        r.received = true;
        r.status = 403;
        return r;
    }
    QList<rv::HttpCookie> cookies() const override { return {}; }

    bool waitForRequests(int n)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_ >= n; });
    }
    void release()
    {
        std::lock_guard lock(lock_);
        released_ = true;
        changed_.notify_all();
    }
    int requests() const
    {
        std::lock_guard lock(lock_);
        return requests_;
    }
    int mostAtOnce() const
    {
        std::lock_guard lock(lock_);
        return mostAtOnce_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int requests_ = 0, inFlight_ = 0, mostAtOnce_ = 0;
    bool released_ = false;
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

// After every change each alert that applies is on screen once: it comes again once dismissed,
// and a change while it still shows does not stack a second copy.
TEST(SettingsReader, ValidationAlertsOnlyInTheHomeScreenProcessAndAfterEveryChange)
{
    for (const char *bundle : {"com.apple.springboard", "com.apple.mobilephone"}) {
        SettingsHarness h(bundle);
        const bool springBoard = QLatin1String(bundle) == QLatin1String("com.apple.springboard");
        h.write({{"phoneNumber", QStringLiteral("12345")}, {"callbackNumber", QStringLiteral("+44 20 7946 0000")}});
        h.reader->settingsChanged();
        h.reader->settingsChanged(); // nothing changed, both still on screen
        const QStringList expected = springBoard
                                         ? QStringList{"iPhone number should be a valid US phone number.",
                                                       "Callback phone Number should be a valid US phone number."}
                                         : QStringList{};
        EXPECT_EQ(h.messages(), expected) << bundle;
        for (const rv::ScreenItem &item : h.p.alerts.items()) {
            EXPECT_EQ(item.title, QStringLiteral("Ringvane Pro"));
            EXPECT_EQ(item.buttons, QStringList{"Dismiss"});
        }
        // Dismissed, the first comes again with the next change, beside the one still shown.
        if (springBoard) {
            ASSERT_TRUE(h.p.alerts.tap(h.p.alerts.items().front().id, 0));
        }
        h.reader->settingsChanged();
        EXPECT_EQ(h.messages(), (springBoard ? QStringList{expected[1], expected[0]} : QStringList{})) << bundle;
    }
}

// A flood of change notifications leaves one alert per message, not one per notification.
TEST(SettingsReader, FloodOfNotificationsShowsEachAlertOnce)
{
    SettingsHarness h;
    h.write({{"phoneNumber", QStringLiteral("12345")}});
    for (int i = 0; i < 60000; ++i)
        h.reader->omniGVChanged();
    for (int i = 0; i < 1000; ++i)
        h.reader->settingsChanged();
    EXPECT_EQ(h.messages(), (QStringList{"Respring is needed before the setting change is effective.",
                                         "iPhone number should be a valid US phone number."}));
    ASSERT_TRUE(h.p.alerts.tapTitle(QStringLiteral("Dismiss")));
    ASSERT_TRUE(h.p.alerts.tapTitle(QStringLiteral("Dismiss")));
    h.reader->omniGVChanged();
    EXPECT_EQ(h.messages(), QStringList{"Respring is needed before the setting change is effective."});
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
    ASSERT_TRUE(h.checkFinished());
    EXPECT_TRUE(h.messages().isEmpty());
    h.write({{"authcheck", true}, {"password", QStringLiteral("pw")}});
    h.reader->authCheck();
    ASSERT_TRUE(h.checkFinished());
    ASSERT_EQ(h.p.alerts.items().size(), 1u);
    EXPECT_EQ(h.p.alerts.items()[0].title, QStringLiteral("GV Authentication"));
    EXPECT_EQ(h.messages(), QStringList{"Invalid Username and/or Password Hint: Use application specific password in case "
                                        "of two-step authentication"});
    h.write({{"authcheck", false}});
    h.reader->authCheck(); // sign-out shows nothing
    ASSERT_TRUE(h.checkFinished());
    EXPECT_EQ(h.p.alerts.items().size(), 1u);
}

// A login that hangs keeps the main thread free: each notification returns at once, one login
// runs at a time, and the requests that came meanwhile make one more check, whose alert joins
// the one already shown.
TEST(SettingsReader, CredentialCheckRunsOffTheMainThreadOneAtATime)
{
    StalledService service; // outlives the harness and its worker
    SettingsHarness h;
    h.p.services.http = &service;
    h.write({{"authcheck", true}, {"username", QStringLiteral("user")}, {"password", QStringLiteral("pw")}});
    for (int i = 0; i < 4; ++i)
        h.reader->authCheck(); // a blocking check would never get past the first
    EXPECT_TRUE(service.waitForRequests(1));
    EXPECT_FALSE(h.reader->credentialCheckIdle());
    EXPECT_TRUE(h.messages().isEmpty());
    service.release();
    ASSERT_TRUE(h.checkFinished());
    // The check that the requests meanwhile made found nothing changed: it asked nobody.
    EXPECT_EQ(service.requests(), 1);
    EXPECT_EQ(service.mostAtOnce(), 1);
    EXPECT_EQ(h.messages(), QStringList{"Invalid Username and/or Password Hint: Use application specific password in case "
                                        "of two-step authentication"});
}

// Credential-check notifications can come from any peer, and every login counts against the
// account: the service is asked only when the switch, the user name or the password changed
// since the last login, or once the recheck interval has passed; in between the last answer is
// shown again.
TEST(SettingsReader, CredentialCheckLogsInOnlyWhenSomethingChangedOrTheIntervalPassed)
{
    StalledService service;
    service.release(); // answers at once (403)
    SettingsHarness h;
    h.p.services.http = &service;
    const QVariantMap account{{"authcheck", true}, {"username", QStringLiteral("user")}, {"password", QStringLiteral("pw")}};
    auto with = [&](const char *key, const QVariant &value) {
        QVariantMap s = account;
        s.insert(QLatin1String(key), value);
        return s;
    };
    struct Step {
        const char *what;
        QVariantMap settings;
        int notifications;
        qint64 clockSeconds;
        int logins; // in total, after the step
    } steps[] = {
        {"the first check", account, 1, 1000, 1},
        {"a flood, nothing changed", account, 1000, 1010, 1},
        {"another password", with("password", QStringLiteral("pw2")), 1, 1020, 2},
        {"another user name", with("username", QStringLiteral("user2")), 1, 1030, 3},
        {"the switch off", with("authcheck", false), 1, 1040, 3},
        {"and on again", account, 1, 1050, 4},
        {"within the interval", account, 10, 1050 + SettingsReader::kCredentialRecheckSeconds - 1, 4},
        {"once the interval passed", account, 10, 1050 + SettingsReader::kCredentialRecheckSeconds, 5},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        h.write(step.settings);
        h.clockSeconds = step.clockSeconds;
        for (int i = 0; i < step.notifications; ++i)
            h.reader->authCheck();
        ASSERT_TRUE(h.checkFinished());
        EXPECT_EQ(service.requests(), step.logins);
    }
    // Every check that was on showed the answer, the same one.
    EXPECT_EQ(h.messages(), QStringList{"Invalid Username and/or Password Hint: Use application specific password in case "
                                        "of two-step authentication"});
}

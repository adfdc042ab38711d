// Dial request handling: which calls are taken over, the pending flag, the choice of mode,
// the carrier and unknown-mode paths, the remembered alert, offline dialing and the ask menu.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "DialRoute.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

using testing_support::FakePlatform;

namespace {

const QString kTitle = QStringLiteral("Ringvane Pro");
// Expected screen contents are spelled title|message|buttons, with several buttons joined by
// commas, so one string comparison covers the wording, the number of buttons and their order.
const QString kFlagTaken =
    QStringLiteral("Ringvane Pro|Unrecoverable Error - Please use the activator action to reset|Dismiss");
const QString kUnknownMode =
    QStringLiteral("Ringvane Pro|Unknown Dial Mode - Should be selected in settings|Dismiss");
const QString kInvalidNumber = QStringLiteral(
    "Ringvane Pro|Invalid GV Phone Number in settings or phone number could not be obtained for offline dialing. "
    "Enter it in settings.|Dismiss");
const QString kInvalidPin =
    QStringLiteral("Ringvane Pro|Invalid GV Pin Code for offline dialing. Enter it in Settings.|Dismiss");
const QString kAllChoices = QStringLiteral("||GV Direct Dial,GV Call Back,GV Offline Dial,Carrier,Cancel");

// The service as far as offline dialing needs it: login and the billing page. Anything
// else is refused, so an unexpected request shows up as a count and a failure.
class BillingTransport final : public rv::HttpTransport {
public:
    // The path is noted before the answer is chosen, so a refused request is listed as well. Host
    // and query play no part in the choice.
    rv::HttpResponse send(const rv::HttpRequest &request) override
    {
        const QString path = QUrl(request.url).path();
        std::lock_guard guard(lock_);
        paths_ << path;
        if (path == QLatin1String("/accounts/ClientLogin"))
            return {true, 200, "SID=s\nAuth=tok\n", {}};
        if (path == QLatin1String("/voice/b/0/m/billing"))
            return {true, 200, billingBody_, {}};
        return {true, 404, {}, {}};
    }
    QList<rv::HttpCookie> cookies() const override { return {}; }
    // Hands out a copy made under the lock, so a test can keep it and compare it with a later one.
    QStringList paths() const
    {
        std::lock_guard guard(lock_);
        return paths_;
    }
    // The offline dialing test expects this number as 16465550199: punctuation dropped, leading 1
    // added.
    QByteArray billingBody_ = "<b class=\"ms3\">(646) 555-0199</b>";

private:
    mutable std::mutex lock_;
    QStringList paths_;
};

} // namespace

// One set of fake services shared by the GV client, the auto rules and the handler. Members are
// destroyed in reverse order of declaration, so h goes first, before the gv and autoRules it was
// built from and the platform behind them.
class OutgoingCallHandlerTest : public ::testing::Test {
protected:
    OutgoingCallHandlerTest()
    {
        p.services.http = &http;
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{QStringLiteral("https://gv.test"),
                                                                         QStringLiteral("example.com")});
        autoRules = std::make_unique<AutoRuleHandler>(p.services.autoRulesPath);
    }
    ~OutgoingCallHandlerTest() override
    {
        // Waits for the workers while the members still exist. h is null when the test asked for
        // no handler.
        if (h)
            h->waitForWorkers();
    }

    // Built on demand so a test can write the rules files first.
    OutgoingCallHandler &handler()
    {
        if (!h)
            h = std::make_unique<OutgoingCallHandler>(p.services, *gv, *autoRules);
        return *h;
    }
    // Goes through handler(), so it builds the handler on first use too; rules files have to be
    // written before this is called.
    DialMode flag() { return handler().callHistoryHandler().pendingDialMode(); }
    QStringList dialled() const { return p.dialer.dialled(); }
    QStringList screen() const { return p.screen(); }
    // ASSERT_TRUE leaves only this helper when the write fails. The test itself runs on, with the
    // failure recorded.
    void writeRules(const QVariantMap &rules) { ASSERT_TRUE(rv::plist::writeFile(p.services.rulesPath, rules)); }
    void writeRecipients(const QStringList &numbers)
    {
        ASSERT_TRUE(rv::plist::writeFile(p.services.autoRulesPath, QVariant(numbers).toList()));
    }
    // Taps the button with this title on the ask menu on screen.
    bool choose(const QString &title) { return p.alerts.tapTitle(title); }

    FakePlatform p;
    BillingTransport http;
    std::unique_ptr<GVInterface> gv;
    std::unique_ptr<AutoRuleHandler> autoRules;
    std::unique_ptr<OutgoingCallHandler> h;
};

// ---- Which calls are taken over ----

TEST_F(OutgoingCallHandlerTest, NumbersNotTakenOverGoToTheCarrierUntouchedAndLogged)
{
    // The redirected root must be in place before logging starts and stay until the log has been
    // opened, because it decides where the log is written and where devicePath() looks for it.
    qputenv("RINGVANE_ROOT", p.root.path().toUtf8());
    Logger::sharedInstance().setEnableLogging(true);
    // Offline dialing is the default here, so a number wrongly taken over would show up as a tone
    // string or a notice instead of the plain number.
    handler().setDefaultDialMode(kDialModeGVOffline);

    const QStringList natives{QStringLiteral("911"), QStringLiteral("411"), QStringLiteral("555-1212"),
                              QStringLiteral("*#06#")};
    // These calls must not take the flag: testAndSetPendingGVCall() after the loop reports the
    // earlier state and has to return false.
    for (const QString &n : natives)
        EXPECT_EQ(handler().CTCallDial(n), 0);
    // A taken flag is not looked at either.
    ASSERT_FALSE(handler().callHistoryHandler().testAndSetPendingGVCall());
    handler().CTCallDial(QStringLiteral("911"));

    // The logger is shared by the whole process, so it is switched off before this test's
    // directory goes away.
    Logger::sharedInstance().setEnableLogging(false);
    QFile log(rv::devicePath(QLatin1String(rv::paths::kLog)));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    qunsetenv("RINGVANE_ROOT");

    EXPECT_EQ(dialled(), natives + QStringList{QStringLiteral("911")});
    EXPECT_EQ(flag(), kDialModeReserved);
    EXPECT_TRUE(screen().isEmpty());
    EXPECT_TRUE(handler().originalPhoneNumber().isNull());
    for (const QString &n : natives)
        EXPECT_TRUE(text.contains(("Native method for the number: " + n + "\n").toUtf8())) << qPrintable(n);
}

TEST_F(OutgoingCallHandlerTest, TakenFlagRefusesEveryRequestAndKeepsTheEarlierNumbers)
{
    handler().setDefaultDialMode(kDialModeCarrier);
    handler().CTCallDial(QStringLiteral("(212) 555-1212"));
    ASSERT_EQ(flag(), kDialModeReserved); // the carrier path leaves it for the call-history side

    handler().CTCallDial(QStringLiteral("+44 20 7946 0000"));
    handler().CTCallDial(QStringLiteral("646-555-0100"));

    EXPECT_EQ(dialled(), QStringList{QStringLiteral("(212) 555-1212")});
    EXPECT_EQ(screen(), (QStringList{kFlagTaken, kFlagTaken}));
    EXPECT_EQ(handler().originalPhoneNumber(), QStringLiteral("(212) 555-1212"));
    // The standard form drops punctuation and puts 1 before a ten-digit number: (212) 555-1212
    // becomes 12125551212. The refused numbers would have overwritten both fields had they been
    // stored before the flag was tested.
    EXPECT_EQ(handler().standardPhoneNumber(), QStringLiteral("12125551212"));
    EXPECT_EQ(flag(), kDialModeReserved);

    handler().callHistoryHandler().removePendingGVCall();
    handler().CTCallDial(QStringLiteral("646-555-0100"));
    EXPECT_EQ(dialled().last(), QStringLiteral("646-555-0100"));
}

// ---- Choice of mode: rules, the auto-dial set, the default ----

struct ModeCase {
    const char *name;
    // Switches the prefix rules and, as the first case shows, the auto-dial set along with them.
    bool enableRules;
    QVariantMap rules;
    bool autoSetOn;
    bool inSet; // the dialled number is one of the recipients
    DialMode autoMode;
    DialMode defaultMode;
    // What the user sees: the number dialled by carrier, or the screen.
    QStringList dialled;
    QStringList screen;
    // None after the unknown-mode notice; reserved after a carrier call and while the menu is
    // open.
    DialMode flagAfter;
};

class ModeChoice : public OutgoingCallHandlerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeChoice, DecidesAsRulesThenAutoSetThenDefault)
{
    const ModeCase &c = GetParam();
    // Must come before the first handler() call, which builds the object that uses these rules.
    writeRules(c.rules);
    // The set is matched against the standard number: 212 555 1212 is looked up as 12125551212.
    // The other entry leaves the set non-empty without matching.
    writeRecipients({c.inSet ? QStringLiteral("12125551212") : QStringLiteral("16465550100")});
    autoRules->setEnableAutoDialRules(c.autoSetOn);
    handler().setEnableDialRules(c.enableRules);
    handler().setAutoDialMode(c.autoMode);
    handler().setDefaultDialMode(c.defaultMode);

    EXPECT_EQ(handler().CTCallDial(QStringLiteral("212 555 1212")), 0);

    EXPECT_EQ(dialled(), c.dialled);
    EXPECT_EQ(screen(), c.screen);
    EXPECT_EQ(flag(), c.flagAfter);
}

// A carrier call gets the text as typed, spaces included, not the standard number that rules and
// recipients are matched against.
const QStringList kTyped{QStringLiteral("212 555 1212")};
const QVariantMap kNoRules{};
// A rules file with one entry. In the cases below 0 dials by carrier, 4 brings up the menu, -1
// counts as no rule and 7 lies outside the modes.
QVariantMap kRule(const char *prefix, int mode) { return {{QLatin1String(prefix), mode}}; }

// Mode 7 is given to a source to make its use visible as the unknown-mode notice. In the first
// case both the rule and the auto-dial set would have dialled by carrier, so the notice proves
// that the default was used. A rule of 7 is taken as the decision and ends in the notice although
// the set and the default say carrier, whereas a rule of -1 is passed over and the set decides.
INSTANTIATE_TEST_SUITE_P(
    All, ModeChoice,
    ::testing::Values(
        ModeCase{"RulesOffIgnoreTheAutoSet", false, kRule("1212", 0), true, true, kDialModeCarrier, 7, {}, {kUnknownMode},
                 kDialModeNone},
        ModeCase{"RuleBeatsAutoSet", true, kRule("1212", 0), true, true, 7, 7, kTyped, {}, kDialModeReserved},
        ModeCase{"AutoSetWhenNoRuleMatches", true, kRule("1646", 7), true, true, kDialModeCarrier, 7, kTyped, {},
                 kDialModeReserved},
        ModeCase{"AutoSetOffLeavesItToTheDefault", true, kNoRules, false, true, kDialModeCarrier, 7, {}, {kUnknownMode},
                 kDialModeNone},
        ModeCase{"DefaultWhenNothingMatches", true, kNoRules, true, false, 7, kDialModeCarrier, kTyped, {},
                 kDialModeReserved},
        ModeCase{"RuleOutsideTheModesIsUnknown", true, kRule("1", 7), true, true, kDialModeCarrier, kDialModeCarrier, {},
                 {kUnknownMode}, kDialModeNone},
        ModeCase{"RuleOfNoneFallsThrough", true, kRule("1212", -1), true, true, kDialModeCarrier, 7, kTyped, {},
                 kDialModeReserved},
        ModeCase{"RuleYieldingAskShowsTheMenu", true, kRule("12125551212", 4), false, true, 7, kDialModeCarrier, {},
                 {kAllChoices}, kDialModeReserved},
        ModeCase{"DefaultAskShowsTheMenu", true, kNoRules, false, true, 7, kDialModeAsk, {}, {kAllChoices},
                 kDialModeReserved}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(ModeChoice, TheRoutingDecisionToolsReadIsTheOneTheDialFollows)
{
    const ModeCase &c = GetParam();
    writeRules(c.rules);
    writeRecipients({c.inSet ? QStringLiteral("12125551212") : QStringLiteral("16465550100")});
    autoRules->setEnableAutoDialRules(c.autoSetOn);
    handler().setEnableDialRules(c.enableRules);
    handler().setAutoDialMode(c.autoMode);
    handler().setDefaultDialMode(c.defaultMode);

    const DialRoute route = handler().routeFor(QStringLiteral("212 555 1212"));
    EXPECT_EQ(handler().callHistoryHandler().pendingDialMode(), kDialModeNone) << "deciding changes nothing";
    EXPECT_TRUE(dialled().isEmpty());
    EXPECT_TRUE(screen().isEmpty());
    EXPECT_EQ(route.canonical, QStringLiteral("12125551212"));

    handler().CTCallDial(QStringLiteral("212 555 1212"));
    // The carrier dials exactly when the decision says carrier; its notice is the one shown.
    EXPECT_EQ(route.mode == kDialModeCarrier, dialled() == kTyped);
    EXPECT_EQ(route.mode == kDialModeAsk, screen() == QStringList{kAllChoices});
    if (!route.notice.isNull())
        EXPECT_EQ(screen(), QStringList{QStringLiteral("Ringvane Pro|%1|Dismiss").arg(route.notice)});
    else
        EXPECT_NE(screen(), QStringList{kUnknownMode});
}

// Calls the last step directly, without CTCallDial(), so the test has to take the flag itself. Ask
// is refused here as well, because the menu is shown earlier, before a mode is passed on.
TEST_F(OutgoingCallHandlerTest, PerformDialingOutsideTheModesFreesTheFlagWithTheNotice)
{
    const DialMode modes[] = {kDialModeAsk, kDialModeNone, kDialModeReserved, 5, 7, 0x7fffffff};
    for (DialMode mode : modes) {
        // From the second round on, this also checks that the round before really freed the flag.
        ASSERT_FALSE(handler().callHistoryHandler().testAndSetPendingGVCall());
        EXPECT_EQ(handler().performDialing(mode), 0);
        EXPECT_EQ(flag(), kDialModeNone) << mode;
        EXPECT_EQ(screen().size(), 1) << mode;
        EXPECT_EQ(screen().value(0), kUnknownMode) << mode;
        // Clears the screen so that the next round again expects exactly one alert.
        p.alerts.tapTitle(QStringLiteral("Dismiss"));
    }
    EXPECT_TRUE(dialled().isEmpty());
}

// With nothing configured the mode is ask. The call back choice then shows that a worker which
// gives up frees the flag by itself.
TEST_F(OutgoingCallHandlerTest, WithoutSettingsTheMenuOffersAllFourAndGVCallsShowNoSettingUpAlert)
{
    handler().CTCallDial(QStringLiteral("1-212-555-1212"));
    ASSERT_EQ(screen(), QStringList{kAllChoices});

    // No callback destination configured: the worker gives up with its notice only.
    ASSERT_TRUE(choose(QStringLiteral("GV Call Back")));
    // The notice comes from the worker, so the screen is read after it has ended.
    handler().waitForWorkers();
    EXPECT_EQ(screen(), QStringList{QStringLiteral(
                            "Ringvane Pro|Valid iPhone number or call back number is needed for call back dialing "
                            "method|Dismiss")});
    EXPECT_TRUE(p.clock.sleeps().empty());
    EXPECT_EQ(flag(), kDialModeNone);
}

// ---- The remembered alert ----

namespace {
// The screen, with each close by code written down.
class RecordingAlerts final : public rv::AlertService {
public:
    explicit RecordingAlerts(rv::AlertCenter &screen) : screen_(screen) {}
    rv::AlertId showAlert(rv::AlertSpec spec) override { return screen_.showAlert(std::move(spec)); }
    rv::AlertId showActionSheet(rv::ActionSheetSpec spec) override { return screen_.showActionSheet(std::move(spec)); }
    // A tap made by a test goes straight to the center and is not listed. A close is listed even
    // when its alert has already left the screen.
    void dismiss(rv::AlertId id, qint64 buttonIndex, bool animated) override
    {
        std::lock_guard guard(lock_);
        closes_.push_back({id, buttonIndex, animated});
        screen_.dismiss(id, buttonIndex, animated);
    }
    struct Close {
        rv::AlertId id;
        qint64 button;
        bool animated;
        bool operator==(const Close &) const = default;
    };
    std::vector<Close> closes() const
    {
        std::lock_guard guard(lock_);
        return closes_;
    }

private:
    rv::AlertCenter &screen_;
    mutable std::mutex lock_;
    std::vector<Close> closes_;
};
} // namespace

class RememberedAlertTest : public OutgoingCallHandlerTest {
protected:
    // The recorder takes the screen's place before any handler is built, so the handler's alerts
    // and closes pass through it.
    RememberedAlertTest() { p.services.alerts = &recorder; }

    // A direct dial without data use that falls back to offline dialing: the setting-up alert
    // is closed by the worker, the trying-offline alert stays up and remembered.
    rv::AlertId dialLeavingTryingOfflineAlert()
    {
        // Informational alerts are off by default; without this line there would be no alert to
        // remember.
        handler().setDisableInfoMessages(false);
        handler().setDefaultDialMode(kDialModeGVDirect);
        handler().setDirectDialBackupMode(kDialModeGVOffline);
        // The number and the PIN make the fallback succeed. Otherwise it would end in a notice
        // about the missing one.
        handler().setOfflineGVNumber(QStringLiteral("2125550000"));
        handler().setOfflinePinCode(QStringLiteral("1234"));
        // Without data use no access number can be fetched, which sends the direct dial to its
        // backup mode.
        gv->setUseDataforAccessNumbers(false);
        // The offline call placed by an earlier use of this helper leaves the flag taken, and the
        // next request would be refused.
        handler().callHistoryHandler().removePendingGVCall();
        handler().CTCallDial(QStringLiteral("2125551212"));
        handler().waitForWorkers();
        return handler().currentAlert();
    }
    // An alert the handler knows nothing about, put up directly on the screen; it must survive
    // each dismissal.
    rv::AlertId showOther()
    {
        rv::AlertSpec spec;
        spec.title = QStringLiteral("other");
        spec.cancelButtonTitle = QStringLiteral("OK");
        return p.alerts.showAlert(std::move(spec));
    }

    RecordingAlerts recorder{p.alerts};
};

TEST_F(RememberedAlertTest, DismissClosesTheRememberedAlertOnceAsButtonZeroWithoutAnimation)
{
    const rv::AlertId other = showOther();
    handler().dismissCurrentAlert(); // nothing remembered yet
    EXPECT_TRUE(recorder.closes().empty());

    const rv::AlertId offline = dialLeavingTryingOfflineAlert();
    ASSERT_NE(offline, 0u);
    ASSERT_EQ(screen(), (QStringList{QStringLiteral("other||OK"),
                                     QStringLiteral("Ringvane Pro|GV Direct Dial Access Number could not be "
                                                    "obtained, trying offline dialing|Dismiss")}));
    const size_t before = recorder.closes().size(); // the setting-up alert's close

    handler().dismissCurrentAlert();
    handler().dismissCurrentAlert();

    const auto closes = recorder.closes();
    ASSERT_EQ(closes.size(), before + 1);
    EXPECT_EQ(closes.back(), (RecordingAlerts::Close{offline, 0, false}));
    EXPECT_EQ(handler().currentAlert(), 0u);
    ASSERT_EQ(p.alerts.items().size(), 1u);
    EXPECT_EQ(p.alerts.items()[0].id, other);
}

TEST_F(RememberedAlertTest, AlertClosedByTheUserStaysHarmlessAndResetForgetsWithoutClosing)
{
    const rv::AlertId offline = dialLeavingTryingOfflineAlert();
    ASSERT_TRUE(p.alerts.tap(offline, 0)); // no listener: still remembered
    const rv::AlertId other = showOther();
    // The remembered id is of an alert already gone; asking to close it must not hit the other
    // one, which is now the one on screen.
    handler().dismissCurrentAlert();
    ASSERT_EQ(p.alerts.items().size(), 1u);
    EXPECT_EQ(p.alerts.items()[0].id, other);

    const rv::AlertId again = dialLeavingTryingOfflineAlert();
    ASSERT_NE(again, 0u);
    const size_t before = recorder.closes().size();
    // An id that differs from the remembered one changes nothing; again + 100 belongs to no alert
    // shown in this test.
    handler().resetCurrentAlert(again + 100); // a late tap of some older alert forgets nothing
    EXPECT_EQ(handler().currentAlert(), again);
    handler().resetCurrentAlert();
    handler().dismissCurrentAlert();
    EXPECT_EQ(recorder.closes().size(), before);
    EXPECT_EQ(p.alerts.items().size(), 2u);
}

// ---- Offline dialing ----

struct OfflineNumberCase {
    const char *input;
    const char *stored; // nullptr: absent
    bool valid;
};

class OfflineNumber : public OutgoingCallHandlerTest, public ::testing::WithParamInterface<OfflineNumberCase> {};

TEST_P(OfflineNumber, IsStoredCanonicalAndValidOnlyForUSNumbers)
{
    const auto &c = GetParam();
    handler().setOfflineGVNumber(QStringLiteral("2125559999")); // an earlier value is dropped
    handler().setOfflineGVNumber(c.input ? QString::fromUtf8(c.input) : QString());
    if (c.stored)
        EXPECT_EQ(handler().offlineGVNumber(), QString::fromUtf8(c.stored));
    else
        EXPECT_TRUE(handler().offlineGVNumber().isNull()) << qPrintable(handler().offlineGVNumber());
    // Being stored and being valid are separate: 411 and the +44 number are kept, yet cannot be
    // used for offline dialing.
    EXPECT_EQ(handler().isOfflineGVNumberValid(), c.valid);
}

// A ten-digit number gains a leading 1 and +1 loses its plus. For other countries the plus becomes
// 011, so +44 20 7946 0000 is stored as 011442079460000. Blank input is stored as a null string,
// not as an empty one.
INSTANTIATE_TEST_SUITE_P(All, OfflineNumber,
                         ::testing::Values(OfflineNumberCase{"(212) 555-1212", "12125551212", true},
                                           OfflineNumberCase{"+1 212 555 1212", "12125551212", true},
                                           OfflineNumberCase{"+44 20 7946 0000", "011442079460000", false},
                                           OfflineNumberCase{"411", "411", false},
                                           OfflineNumberCase{"   ", nullptr, false},
                                           OfflineNumberCase{"", nullptr, false},
                                           OfflineNumberCase{nullptr, nullptr, false}));

TEST_F(OutgoingCallHandlerTest, OfflinePinIsAbsentWhenBlankAndOtherwiseKeptAsEntered)
{
    handler().setOfflinePinCode(QStringLiteral(" 12 3a "));
    EXPECT_EQ(handler().offlinePinCode(), QStringLiteral(" 12 3a "));
    handler().setOfflinePinCode(QStringLiteral("   "));
    EXPECT_TRUE(handler().offlinePinCode().isNull());
}

TEST_F(OutgoingCallHandlerTest, OfflineDialSendsNumberPinMenuChoiceAndCanonicalTargetAsTones)
{
    handler().setDefaultDialMode(kDialModeGVOffline);
    handler().setOfflineGVNumber(QStringLiteral("(212) 555-0000"));
    // If the tone string were built with chained arg() calls, the %1 inside the PIN would be taken
    // for a placeholder and replaced by the target number.
    handler().setOfflinePinCode(QStringLiteral("%1 9a")); // taken literally, inner space and all

    handler().CTCallDial(QStringLiteral("1-212-555-1212"));

    // The parts are the GV number, the PIN closed by #, the menu choice 2, and the target closed
    // by #. Commas separate them.
    const QString tones = QStringLiteral("12125550000,%1 9a#,2,12125551212#");
    EXPECT_EQ(dialled(), QStringList{tones});
    EXPECT_TRUE(screen().isEmpty());
    EXPECT_TRUE(p.clock.sleeps().empty());
    // Offline dialing registers its call with mode and numbers, so the flag moves on from reserved
    // to the mode itself.
    EXPECT_EQ(flag(), kDialModeGVOffline);
    EXPECT_EQ(handler().callHistoryHandler().pendingTargetNumber(), QStringLiteral("12125551212"));
    EXPECT_EQ(handler().callHistoryHandler().pendingAccessNumber(), tones);
    EXPECT_EQ(handler().runningWorkers(), 0); // on the dialling thread, no worker

    // International targets stand in their canonical form too.
    handler().callHistoryHandler().removePendingGVCall();
    handler().CTCallDial(QStringLiteral("+44 20 7946 0000"));
    EXPECT_EQ(dialled().last(), QStringLiteral("12125550000,%1 9a#,2,011442079460000#"));
}

struct OfflineFailureCase {
    const char *name;
    const char *number; // nullptr: not set
    const char *pin;
    bool dataUse;
    QString notice;
};

class OfflineFailure : public OutgoingCallHandlerTest, public ::testing::WithParamInterface<OfflineFailureCase> {};

TEST_P(OfflineFailure, PausesFreesTheFlagAndTellsWhatIsMissing)
{
    const auto &c = GetParam();
    gv->setUseDataforAccessNumbers(c.dataUse);
    handler().setDefaultDialMode(kDialModeGVOffline);
    handler().setOfflineGVNumber(c.number ? QString::fromUtf8(c.number) : QString());
    handler().setOfflinePinCode(c.pin ? QString::fromUtf8(c.pin) : QString());
    // Informational alerts stay off (the default): the pause is made all the same.
    handler().CTCallDial(QStringLiteral("2125551212"));

    EXPECT_TRUE(dialled().isEmpty());
    EXPECT_EQ(screen(), QStringList{c.notice});
    // A single pause of half a second; a successful offline call makes none.
    EXPECT_EQ(p.clock.sleeps(), std::vector<double>{0.5});
    EXPECT_EQ(flag(), kDialModeNone);
}

// The number is checked first: with both missing, the notice is about the number. A foreign number
// is refused even with data use on. A blank PIN is stored as absent and ends like a missing one.
INSTANTIATE_TEST_SUITE_P(
    All, OfflineFailure,
    ::testing::Values(OfflineFailureCase{"NoNumberNoDataUse", nullptr, "1234", false, kInvalidNumber},
                      OfflineFailureCase{"InternationalNumber", "+44 20 7946 0000", "1234", true, kInvalidNumber},
                      OfflineFailureCase{"NumberCheckedBeforePin", nullptr, nullptr, false, kInvalidNumber},
                      OfflineFailureCase{"BlankPin", "2125550000", "   ", true, kInvalidPin},
                      OfflineFailureCase{"NoPin", "2125550000", nullptr, true, kInvalidPin}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OutgoingCallHandlerTest, BlankOfflineNumberIsFetchedFromTheClientAndKept)
{
    gv->setUserName(QStringLiteral("user@example.com"));
    gv->setPassword(QStringLiteral("secret"));
    handler().setDefaultDialMode(kDialModeGVOffline);
    handler().setOfflineGVNumber(QStringLiteral("   "));
    handler().setOfflinePinCode(QStringLiteral("1234"));

    // The checks follow without waitForWorkers() because an offline call runs on the calling
    // thread, the lookup included.
    handler().CTCallDial(QStringLiteral("2125551212"));

    EXPECT_EQ(dialled(), QStringList{QStringLiteral("16465550199,1234#,2,12125551212#")});
    EXPECT_EQ(handler().offlineGVNumber(), QStringLiteral("16465550199"));
    EXPECT_TRUE(handler().isOfflineGVNumberValid());
    // Known from now on: the next offline call asks the service nothing.
    const QStringList asked = http.paths();
    handler().callHistoryHandler().removePendingGVCall();
    handler().CTCallDial(QStringLiteral("2125551213"));
    EXPECT_EQ(http.paths(), asked);
    EXPECT_EQ(dialled().size(), 2);
}

// ---- Ask menu ----

struct MenuCase {
    const char *name;
    bool direct, callback, offline, carrier;
    QStringList buttons;
};

class AskMenu : public OutgoingCallHandlerTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(AskMenu, OffersTheAllowedModesInOrderWithCancelLast)
{
    const auto &c = GetParam();
    handler().setCustomGVDirect(c.direct);
    handler().setCustomGVCallback(c.callback);
    handler().setCustomGVOfflineDial(c.offline);
    handler().setCustomCarrier(c.carrier);

    handler().CTCallDial(QStringLiteral("(212) 555-1212"));

    const auto items = p.alerts.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, rv::ScreenItem::Kind::ActionSheet);
    EXPECT_TRUE(items[0].title.isEmpty());
    EXPECT_EQ(items[0].buttons, c.buttons);
    // Indices shift with the number of choices: with only Carrier offered, Carrier is 0 and Cancel
    // is 1.
    EXPECT_EQ(items[0].cancelButtonIndex, c.buttons.size() - 1);
    // The flag stays taken while the menu is open, so a second request would be refused in the
    // meantime.
    EXPECT_EQ(flag(), kDialModeReserved);

    // Cancel frees the flag and places nothing.
    ASSERT_TRUE(p.alerts.tap(items[0].id, items[0].cancelButtonIndex));
    EXPECT_EQ(flag(), kDialModeNone);
    EXPECT_TRUE(dialled().isEmpty());
    EXPECT_TRUE(screen().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    All, AskMenu,
    ::testing::Values(MenuCase{"All", true, true, true, true,
                               {"GV Direct Dial", "GV Call Back", "GV Offline Dial", "Carrier", "Cancel"}},
                      MenuCase{"None", false, false, false, false, {"Cancel"}},
                      MenuCase{"OnlyCarrier", false, false, false, true, {"Carrier", "Cancel"}},
                      MenuCase{"DirectAndOffline", true, false, true, false,
                               {"GV Direct Dial", "GV Offline Dial", "Cancel"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OutgoingCallHandlerTest, MenuCarrierDialsAsTypedAndNoStaleMappingSurvivesTheNextMenu)
{
    handler().CTCallDial(QStringLiteral("(212) 555-1212"));
    ASSERT_TRUE(choose(QStringLiteral("Cancel")));

    // Fewer choices now: index 0 is Carrier, no longer GV Direct Dial.
    handler().setCustomGVDirect(false);
    handler().setCustomGVCallback(false);
    handler().setCustomGVOfflineDial(false);
    handler().CTCallDial(QStringLiteral("(212) 555-1212"));
    const rv::AlertId menu = p.alerts.items().at(0).id;
    // If direct dialing still held index 0 from the first menu, it would win here, because the GV
    // modes are compared before the carrier.
    ASSERT_TRUE(p.alerts.tap(menu, 0));

    EXPECT_EQ(dialled(), QStringList{QStringLiteral("(212) 555-1212")});
    EXPECT_EQ(flag(), kDialModeReserved);
    EXPECT_EQ(handler().runningWorkers(), 0);
}

TEST_F(OutgoingCallHandlerTest, MenuOfflineChoiceWithoutNumberFreesTheFlagWithItsNotice)
{
    gv->setUseDataforAccessNumbers(false);
    handler().CTCallDial(QStringLiteral("2125551212"));
    ASSERT_TRUE(choose(QStringLiteral("GV Offline Dial")));
    EXPECT_EQ(screen(), QStringList{kInvalidNumber});
    EXPECT_EQ(flag(), kDialModeNone);
}

// Works on a delegate of its own, whose index table is separate from the menu's, while flag and
// numbers are shared through the handler.
TEST_F(OutgoingCallHandlerTest, MenuChoiceMapsBackInModeOrderAndIgnoresOtherModes)
{
    CallMethodUIActionSheetDelegate delegate(handler());
    for (DialMode m = 0; m <= 3; ++m)
        EXPECT_EQ(delegate.buttonIndex(m), -1);
    delegate.setButtonIndex(5, kDialModeAsk);  // ignored
    delegate.setButtonIndex(5, kDialModeNone); // ignored
    for (DialMode m = 0; m <= 3; ++m)
        EXPECT_EQ(delegate.buttonIndex(m), -1);

    // Two modes on one index: the GV modes are compared before the carrier.
    handler().setOfflineGVNumber(QStringLiteral("2125550000"));
    handler().setOfflinePinCode(QStringLiteral("1"));
    handler().CTCallDial(QStringLiteral("2125551212")); // stores the numbers, shows the menu
    delegate.setButtonIndex(2, kDialModeCarrier);
    delegate.setButtonIndex(2, kDialModeGVOffline);
    // Called directly, not through a tap, so the menu shown above stays on screen; the last screen
    // check depends on that.
    delegate.actionSheetClickedButtonAtIndex(2);
    EXPECT_EQ(dialled(), QStringList{QStringLiteral("12125550000,1#,2,12125551212#")});
    EXPECT_EQ(flag(), kDialModeGVOffline);

    // An index that no mode holds frees the flag and shows nothing more.
    delegate.actionSheetClickedButtonAtIndex(99);
    EXPECT_EQ(flag(), kDialModeNone);
    EXPECT_EQ(screen(), QStringList{kAllChoices});
    delegate.resetAllButtons();
    EXPECT_EQ(delegate.buttonIndex(kDialModeGVOffline), -1);
}

// The two ways that need the service, on their worker: GV Direct Dial with its fallbacks and
// GV Call Back with its retry, wait alert and cancellation. The service is a scripted
// in-memory transport answering by path.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "OutgoingCallHandler.h"
#include "coretelephony/TelephonyBackend.h"

#include <QUrl>

#include <deque>
#include <map>
#include <thread>

#include "foundation/PropertyList.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using testing_support::FakePlatform;

namespace {

// Request paths as QUrl::path() returns them, without host or query. ScriptedService looks answers
// up by these exact strings, so the trailing slashes matter.
const QString kConnect = QStringLiteral("/voice/call/connect/");
const QString kCancel = QStringLiteral("/voice/call/cancel/");
const QString kLogin = QStringLiteral("/accounts/ClientLogin");
const QString kUnread = QStringLiteral("/voice/request/unread");
const QString kBilling = QStringLiteral("/voice/b/0/m/billing");
const QString kGvxPage = QStringLiteral("/voice/m");
const QString kAccess = QStringLiteral("/voice/m/x");

// Alerts as FakePlatform::screen() writes them: title, message and button titles separated by
// bars, with commas between buttons. Comparing the full list also shows that no other alert is up.
const QString kSettingUp = QStringLiteral("Ringvane Pro|Setting up GV Call ...|Dismiss");
const QString kTryingOffline =
    QStringLiteral("Ringvane Pro|GV Direct Dial Access Number could not be obtained, trying offline dialing|Dismiss");
const QString kNoAccess = QStringLiteral("Ringvane Pro|GV Direct Dial Access Number could not be obtained|Dismiss");
const QString kInvalidPin =
    QStringLiteral("Ringvane Pro|Invalid GV Pin Code for offline dialing. Enter it in Settings.|Dismiss");
const QString kWaiting = QStringLiteral("Ringvane Pro|Waiting for GV Call Back call ...|Dismiss,Cancel Call");
const QString kSetupFailed = QStringLiteral("Ringvane Pro|GV callback setup failed|Dismiss");
const QString kNoCallback = QStringLiteral(
    "Ringvane Pro|Valid iPhone number or call back number is needed for call back dialing method|Dismiss");
const QString kFlagTaken =
    QStringLiteral("Ringvane Pro|Unrecoverable Error - Please use the activator action to reset|Dismiss");

// The web service by path: a standing answer per path, answers queued ahead of it, and a
// gvx cookie in the store once its page was fetched.
class ScriptedService final : public rv::HttpTransport {
public:
    // Sets the answer that a path keeps giving; a second call for the same path replaces the
    // first. Tests use this to override one of the defaults set in the fixture's constructor.
    void answer(const QString &path, int status, const QByteArray &body)
    {
        std::lock_guard guard(lock_);
        standing_[path] = {true, status, body, {}};
    }
    // Queued answers go out first, in order, and are used up one by one. With 403 queued and 200
    // standing for a path, its first request gets 403 and the later ones 200.
    void answerOnce(const QString &path, int status, const QByteArray &body)
    {
        std::lock_guard guard(lock_);
        queued_[path].push_back({true, status, body, {}});
    }
    // Runs on the handler's worker while the test thread may be scripting or reading, so all
    // shared state is touched under the lock. The path is noted before an answer is looked up, so
    // requests that end in 404 are counted too.
    rv::HttpResponse send(const rv::HttpRequest &request) override
    {
        const QString path = QUrl(request.url).path();
        std::lock_guard guard(lock_);
        paths_ << path;
        if (path == kGvxPage)
            gvxSet_ = true;
        auto q = queued_.find(path);
        if (q != queued_.end() && !q->second.empty()) {
            rv::HttpResponse r = q->second.front();
            q->second.pop_front();
            return r;
        }
        auto s = standing_.find(path);
        // A path without a script gets an HTTP 404, so an unexpected request shows up as a refused
        // one and in paths().
        return s != standing_.end() ? s->second : rv::HttpResponse{true, 404, {}, {}};
    }
    // The store stays empty until the page at kGvxPage has been requested. The cookie's domain is
    // the host of the service address given to GVInterface, so a lookup by host can find it.
    QList<rv::HttpCookie> cookies() const override
    {
        std::lock_guard guard(lock_);
        if (!gvxSet_)
            return {};
        rv::HttpCookie c;
        c.domain = QStringLiteral("gv.test");
        c.path = QStringLiteral("/");
        c.name = QStringLiteral("gvx");
        c.value = QStringLiteral("gvx-value");
        return {c};
    }
    // Returns a copy taken under the lock, so the caller can compare it while a worker goes on
    // sending. count() goes through here and must not lock as well, because std::mutex is not
    // recursive.
    QStringList paths() const
    {
        std::lock_guard guard(lock_);
        return paths_;
    }
    int count(const QString &path) const { return static_cast<int>(paths().count(path)); }

private:
    // Mutable because the const readers lock it too. It guards all the members below.
    mutable std::mutex lock_;
    std::map<QString, rv::HttpResponse> standing_;
    std::map<QString, std::deque<rv::HttpResponse>> queued_;
    QStringList paths_;
    bool gvxSet_ = false;
};

} // namespace

// Joins a real GVInterface, AutoRuleHandler and OutgoingCallHandler to the scripted service and
// the fake platform. A test sets modes and answers, calls dial(), then reads what was dialled,
// what is on screen, how long the worker paused and which pending-call flag is left.
class DialPathsTest : public ::testing::Test {
protected:
    DialPathsTest()
    {
        p.services.http = &service;
        // The dial function also notes the thread it was called on.
        p.services.dial = [this](const QString &n) {
            // Direct dial calls this from a worker thread, so the records are made under dialLock.
            // The test reads dialThreads and cacheFileAtDial without it, which is fine once dial()
            // has waited for the workers.
            std::lock_guard guard(dialLock);
            dialThreads.push_back(std::this_thread::get_id());
            dialledNumbers << n;
            cacheFileAtDial.push_back(QFileInfo::exists(p.services.accessNumberCachePath));
        };
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{QStringLiteral("https://gv.test"),
                                                                         QStringLiteral("example.com")});
        autoRules = std::make_unique<AutoRuleHandler>(p.services.autoRulesPath);
        h = std::make_unique<OutgoingCallHandler>(p.services, *gv, *autoRules);

        gv->setUserName(QStringLiteral("user@example.com"));
        gv->setPassword(QStringLiteral("secret"));
        gv->setiPhoneNumber(QStringLiteral("(212) 555-0000"));
        gv->setCallbackNumber(QString()); // this phone
        // By default the steps of a call succeed. The numbers come formatted, as on a web page,
        // and must be normalised: (646) 555-0123 is dialled as 16465550123, and (917) 555-0199 is
        // recorded as 19175550199 for a call back.
        service.answer(kLogin, 200, "SID=s\nLSID=l\nAuth=token\n");
        service.answer(kUnread, 200, "{\"r\":\"rnr-token\"}");
        service.answer(kGvxPage, 200, "<html></html>");
        service.answer(kAccess, 200, "{\"access_number\":\"(646) 555-0123\",\"formatted_balance\":\"$4.20\"}");
        service.answer(kBilling, 200, "<b class=\"ms3\">(917) 555-0199</b>");
        service.answer(kConnect, 200, "{\"ok\":true,\"data\":{}}");
        service.answer(kCancel, 200, "{\"ok\" : true}");
    }
    // A worker may still be using the service, the fake platform or the dial lambda, which
    // captures this. It has to finish before the members are destroyed.
    ~DialPathsTest() override { h->waitForWorkers(); }

    // Dials as the host would, then waits for the worker it may have started.
    void dial(const QString &number)
    {
        // CTCallDial() can return while its worker is still running. Without the wait, the checks
        // that follow would race with it.
        h->CTCallDial(number);
        h->waitForWorkers();
    }
    QStringList dialled()
    {
        std::lock_guard guard(dialLock);
        return dialledNumbers;
    }
    DialMode flag() const { return h->callHistoryHandler().pendingDialMode(); }
    QStringList screen() const { return p.screen(); }
    std::vector<double> sleeps() const { return p.clock.sleeps(); }

    // Declaration order matters: members are destroyed in reverse, so the handler goes before the
    // rules and the GVInterface it was given by reference, and those go before the service and
    // platform they work with.
    FakePlatform p;
    ScriptedService service;
    std::mutex dialLock;
    QStringList dialledNumbers;
    std::vector<std::thread::id> dialThreads;
    std::vector<bool> cacheFileAtDial;
    std::unique_ptr<GVInterface> gv;
    std::unique_ptr<AutoRuleHandler> autoRules;
    std::unique_ptr<OutgoingCallHandler> h;
};

// ---- GV Direct Dial ----

TEST_F(DialPathsTest, DirectDialFromTheServiceRecordsThenDialsOnTheWorkerAndLeavesTheAlertUp)
{
    h->setDefaultDialMode(kDialModeGVDirect);
    h->setDisableInfoMessages(false);
    gv->accessNumberCache().setEnableAccessNumberCache(true);

    dial(QStringLiteral("(212) 555-1212"));

    EXPECT_EQ(dialled(), QStringList{QStringLiteral("16465550123")});
    ASSERT_EQ(dialThreads.size(), 1u);
    // The dial has to come from the worker and not from the thread that called CTCallDial(), which
    // would otherwise be held up by the service requests.
    EXPECT_NE(dialThreads[0], std::this_thread::get_id());
    EXPECT_EQ(flag(), kDialModeGVDirect);
    EXPECT_EQ(h->callHistoryHandler().pendingTargetNumber(), QStringLiteral("12125551212"));
    EXPECT_EQ(h->callHistoryHandler().pendingAccessNumber(), QStringLiteral("16465550123"));
    // The setting-up alert stays until the call shows up; no pause on success.
    EXPECT_EQ(screen(), QStringList{kSettingUp});
    EXPECT_NE(h->currentAlert(), 0u);
    EXPECT_TRUE(sleeps().empty());
    // The cache is keyed by the normalised target and gives the access number that reaches it.
    EXPECT_EQ(gv->accessNumberCache().accessNumber(QStringLiteral("12125551212")), QStringLiteral("16465550123"));
    EXPECT_EQ(h->runningWorkers(), 0);
}

// Nothing that can wait comes before the call: the new access number is written to the cache
// file, whole, once the carrier has been asked to dial.
TEST_F(DialPathsTest, DirectDialPlacesTheCallBeforeWritingTheCacheFile)
{
    h->setDefaultDialMode(kDialModeGVDirect);
    gv->accessNumberCache().setEnableAccessNumberCache(true);

    dial(QStringLiteral("(212) 555-1212"));

    EXPECT_EQ(dialled(), QStringList{QStringLiteral("16465550123")});
    // One entry means one dial, and false means that the cache file did not exist at that moment.
    // The next check finds it written, with the target as key and the access number as value.
    EXPECT_EQ(cacheFileAtDial, std::vector<bool>{false});
    EXPECT_EQ(rv::plist::readDictionary(p.services.accessNumberCachePath),
              std::optional<QVariantMap>(QVariantMap{{"12125551212", "16465550123"}}));
}

TEST_F(DialPathsTest, DirectDialFromTheCacheAsksNothingAndShowsNothingWithInfoMessagesOff)
{
    h->setDefaultDialMode(kDialModeGVDirect);
    gv->setUseDataforAccessNumbers(false);
    gv->accessNumberCache().setEnableAccessNumberCache(true);
    // The access number comes first and the target second. The target is stored in normalised
    // form, so the differently typed 212-555-1212 below still has to find it as 12125551212.
    gv->accessNumberCache().addAccessNumber(QStringLiteral("16465550777"), QStringLiteral("12125551212"));

    dial(QStringLiteral("212-555-1212"));

    EXPECT_EQ(dialled(), QStringList{QStringLiteral("16465550777")});
    EXPECT_TRUE(service.paths().isEmpty());
    EXPECT_TRUE(screen().isEmpty());
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(flag(), kDialModeGVDirect);
    EXPECT_EQ(h->callHistoryHandler().pendingTargetNumber(), QStringLiteral("12125551212"));
    EXPECT_EQ(h->callHistoryHandler().pendingAccessNumber(), QStringLiteral("16465550777"));
}

// One backup mode together with the outcome expected once direct dial has failed.
// offlineConfigured sets both the offline number and the PIN; sleeps lists the worker's pauses in
// order, in seconds.
struct FallbackCase {
    const char *name;
    DialMode backup;
    bool infoMessages;
    bool offlineConfigured;
    QStringList dialled;
    QStringList screen;
    std::vector<double> sleeps;
    DialMode flagAfter;
};

class DirectDialFallback : public DialPathsTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DirectDialFallback, FollowsTheBackupMode)
{
    const FallbackCase &c = GetParam();
    h->setDefaultDialMode(kDialModeGVDirect);
    h->setDirectDialBackupMode(c.backup);
    h->setDisableInfoMessages(!c.infoMessages);
    if (c.offlineConfigured) {
        h->setOfflineGVNumber(QStringLiteral("2125559999"));
        h->setOfflinePinCode(QStringLiteral("4321"));
    }
    // The service never hands out an access number, so all three attempts fail.
    service.answer(kAccess, 200, "{\"formatted_balance\":\"$1.00\"}");

    dial(QStringLiteral("(212) 555-1212"));

    EXPECT_EQ(dialled(), c.dialled);
    EXPECT_EQ(screen(), c.screen);
    EXPECT_EQ(sleeps(), c.sleeps);
    EXPECT_EQ(flag(), c.flagAfter);
    // The first attempt holds no credential yet and goes unsent; the two after renewals go out.
    EXPECT_EQ(service.count(kAccess), 2);
}

// The carrier fallback must pass the number on exactly as typed. The offline one dials a tone
// string built from the settings: 2125559999 becomes 12125559999, then come the PIN 4321 and the
// normalised target, each closed by #. Commas are dialling pauses.
const QStringList kTyped{QStringLiteral("(212) 555-1212")};
const QStringList kTones{QStringLiteral("12125559999,4321#,2,12125551212#")};

// With info messages on, the setting-up alert is closed first, which costs a 0.5 second pause;
// offline dialling that fails as well costs a second one. The failure notice appears even with
// info messages off. A failed dial leaves kDialModeNone, while a carrier dial leaves
// kDialModeReserved.
INSTANTIATE_TEST_SUITE_P(
    All, DirectDialFallback,
    ::testing::Values(
        FallbackCase{"CarrierAsTyped", kDialModeCarrier, false, false, kTyped, {}, {}, kDialModeReserved},
        FallbackCase{"CarrierAfterClosingSettingUp", kDialModeCarrier, true, false, kTyped, {}, {0.5},
                     kDialModeReserved},
        FallbackCase{"OfflineSilently", kDialModeGVOffline, false, true, kTones, {}, {}, kDialModeGVOffline},
        FallbackCase{"OfflineAnnounced", kDialModeGVOffline, true, true, kTones, {kTryingOffline}, {0.5},
                     kDialModeGVOffline},
        // The own number comes from the service, but no PIN is set.
        FallbackCase{"OfflineFailsTooAndReplacesTheAlert", kDialModeGVOffline, true, false, {}, {kInvalidPin},
                     {0.5, 0.5}, kDialModeNone},
        FallbackCase{"DirectIsNoFallback", kDialModeGVDirect, true, true, {}, {kNoAccess}, {0.5}, kDialModeNone},
        FallbackCase{"CallbackIsNoFallback", kDialModeGVCallback, false, true, {}, {kNoAccess}, {}, kDialModeNone},
        FallbackCase{"AskIsNoFallback", kDialModeAsk, false, true, {}, {kNoAccess}, {}, kDialModeNone},
        FallbackCase{"UnknownIsNoFallback", 9, false, true, {}, {kNoAccess}, {}, kDialModeNone}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- GV Call Back ----

TEST_F(DialPathsTest, CallbackToThisPhoneRecordsBeforeTheRequestAndWaitsWithCancelButton)
{
    h->setDefaultDialMode(kDialModeGVCallback);
    h->setDisableInfoMessages(false);
    // The record must be in place when the service is asked to call back.
    DialMode flagAtConnect = kDialModeNone;
    QString accessAtConnect;
    service.answer(kConnect, 200, "{\"ok\":true,\"data\":{}}");
    // Reads the pending record at the moment the connect request is sent, then passes the request
    // on, so the scripted answers and recorded paths still apply. It writes to locals of the test
    // from the worker; they are read after dial() has waited.
    struct Spy final : rv::HttpTransport {
        ScriptedService &inner;
        OutgoingCallHandler &h;
        DialMode &flag;
        QString &access;
        Spy(ScriptedService &i, OutgoingCallHandler &o, DialMode &f, QString &a) : inner(i), h(o), flag(f), access(a) {}
        rv::HttpResponse send(const rv::HttpRequest &r) override
        {
            if (QUrl(r.url).path() == kConnect) {
                flag = h.callHistoryHandler().pendingDialMode();
                access = h.callHistoryHandler().pendingAccessNumber();
            }
            return inner.send(r);
        }
        QList<rv::HttpCookie> cookies() const override { return inner.cookies(); }
    } spy(service, *h, flagAtConnect, accessAtConnect);
    // Swapped in after the GVInterface and the handler were built. The checks below rely on
    // requests going through whatever transport the services hold at the time of sending.
    p.services.http = &spy;

    dial(QStringLiteral("1 (212) 555-1212"));

    EXPECT_EQ(flagAtConnect, kDialModeGVCallback);
    // For a call back, the access number on record is the account's own number, because the
    // incoming call will show that one and be recognised by it.
    EXPECT_EQ(accessAtConnect, QStringLiteral("19175550199"));
    EXPECT_EQ(flag(), kDialModeGVCallback);
    EXPECT_EQ(h->callHistoryHandler().pendingTargetNumber(), QStringLiteral("12125551212"));
    EXPECT_TRUE(dialled().isEmpty());
    EXPECT_EQ(screen(), QStringList{kWaiting}); // the setting-up alert closed first
    EXPECT_EQ(sleeps(), std::vector<double>{0.5});
    EXPECT_EQ(h->currentAlert(), p.alerts.items().at(0).id);
    // No token at first: the set-up is refused unsent, then one login and one token fetch.
    EXPECT_EQ(service.paths(), (QStringList{kLogin, kBilling, kUnread, kConnect}));
}

TEST_F(DialPathsTest, CallbackToAnotherPhoneRecordsNothingAndFreesTheFlag)
{
    gv->setCallbackNumber(QStringLiteral("646-555-0100"));
    ASSERT_FALSE(gv->callThisPhone());
    h->setDefaultDialMode(kDialModeGVCallback);

    dial(QStringLiteral("2125551212"));

    EXPECT_EQ(flag(), kDialModeNone);
    EXPECT_TRUE(h->callHistoryHandler().pendingTargetNumber().isNull());
    EXPECT_TRUE(screen().isEmpty());
    EXPECT_EQ(service.count(kConnect), 1);
    // The account's number is needed to recognise a call back on this phone. When another phone
    // rings there is nothing to recognise, so it must not be fetched.
    EXPECT_EQ(service.count(kBilling), 0);
}

// With neither an iPhone number nor a call back number there is nowhere to call. That is found out
// before anything is sent, and the notice replaces the setting-up alert at once, without the usual
// 0.5 second pause.
TEST_F(DialPathsTest, InvalidCallbackDestinationGivesUpAtOnceWithoutPause)
{
    gv->setiPhoneNumber(QString());
    gv->setCallbackNumber(QString());
    ASSERT_FALSE(gv->isCallbackNumberValid());
    h->setDefaultDialMode(kDialModeGVCallback);
    h->setDisableInfoMessages(false);

    dial(QStringLiteral("2125551212"));

    EXPECT_EQ(screen(), QStringList{kNoCallback}); // the setting-up alert was closed
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(flag(), kDialModeNone);
    EXPECT_TRUE(service.paths().isEmpty());
}

// One script of service answers and the traffic it should cause. Both answer lists need at least
// one entry, because their last one becomes the standing answer.
struct RetryCase {
    const char *name;
    QList<QByteArray> connectAnswers; // in order; later requests get the last one
    QList<int> unreadStatuses;        // token fetches after the first failure, in order; the last stands
    int loginStatus;
    int connects;
    int logins;
    QStringList screen;
    DialMode flagAfter;
};

class CallbackRetry : public DialPathsTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(CallbackRetry, RetriesOnceAfterRenewingTheToken)
{
    const RetryCase &c = GetParam();
    // Logged in with a token already, as after an earlier call.
    ASSERT_TRUE(gv->getAuthToken());
    ASSERT_TRUE(gv->getRNRSE());
    ASSERT_FALSE(gv->gvPhoneNumber().isNull());
    const int loginsBefore = service.count(kLogin);
    // All but the last answer are queued and the last one stands. {kNotOk, kOk} refuses the first
    // connect and accepts later ones; a single kNotOk refuses them all.
    for (int i = 0; i + 1 < c.connectAnswers.size(); ++i)
        service.answerOnce(kConnect, 200, c.connectAnswers[i]);
    service.answer(kConnect, 200, c.connectAnswers.last());
    for (int i = 0; i + 1 < c.unreadStatuses.size(); ++i)
        service.answerOnce(kUnread, c.unreadStatuses[i], "{\"r\":\"fresh\"}");
    service.answer(kUnread, c.unreadStatuses.last(), "{\"r\":\"fresh\"}");
    service.answer(kLogin, c.loginStatus, "Auth=again\n");
    h->setDefaultDialMode(kDialModeGVCallback);

    dial(QStringLiteral("2125551212"));

    EXPECT_EQ(service.count(kConnect), c.connects);
    EXPECT_EQ(service.count(kLogin) - loginsBefore, c.logins);
    EXPECT_EQ(screen(), c.screen);
    EXPECT_EQ(flag(), c.flagAfter);
}

const QByteArray kOk = "{\"ok\":true,\"data\":{}}";
const QByteArray kNotOk = "{\"ok\":false,\"error\":\"x\"}";

// A refused connect leads to a token fetch, and a login follows only if that fetch is refused.
// With token statuses {403, 200} the order is connect, 403, login, 200, connect: two connects and
// one login. If the token stays refused, there is no second connect. The refusals come with status
// 200, so the body decides.
INSTANTIATE_TEST_SUITE_P(
    All, CallbackRetry,
    ::testing::Values(
        RetryCase{"FirstAttemptWorks", {kOk}, {200}, 200, 1, 0, {kWaiting}, kDialModeGVCallback},
        RetryCase{"FreshTokenThenSecondAttemptWithoutLogin", {kNotOk, kOk}, {200}, 200, 2, 0, {kWaiting},
                  kDialModeGVCallback},
        RetryCase{"TokenRefusedThenLoginAndSecondAttempt", {kNotOk, kOk}, {403, 200}, 200, 2, 1, {kWaiting},
                  kDialModeGVCallback},
        RetryCase{"TokenRefusedEvenAfterLogin", {kNotOk, kOk}, {403}, 200, 1, 1, {kSetupFailed}, kDialModeNone},
        RetryCase{"TokenAndLoginRefusedNoSecondAttempt", {kNotOk, kOk}, {403}, 403, 1, 1, {kSetupFailed},
                  kDialModeNone},
        RetryCase{"SecondAttemptFailsTooNoThird", {kNotOk}, {200}, 200, 2, 0, {kSetupFailed}, kDialModeNone}),
    [](const auto &info) { return std::string(info.param.name); });

// Dismiss puts the alert away but does not call off the call back. The record stays so that the
// incoming call can still be recognised, and for as long as it does, a new dial is turned down
// with the reset notice.
TEST_F(DialPathsTest, DismissOnTheWaitAlertKeepsTheFlagAndRefusesNewRequests)
{
    h->setDefaultDialMode(kDialModeGVCallback);
    dial(QStringLiteral("2125551212"));
    ASSERT_EQ(screen(), QStringList{kWaiting});

    ASSERT_TRUE(p.alerts.tapTitle(QStringLiteral("Dismiss")));
    h->waitForWorkers();
    EXPECT_EQ(h->currentAlert(), 0u);
    EXPECT_EQ(flag(), kDialModeGVCallback);
    EXPECT_EQ(service.count(kCancel), 0);

    dial(QStringLiteral("6465550100"));
    EXPECT_EQ(screen(), QStringList{kFlagTaken});
}

// What the service says to a cancel request, the notice the user should then see, and whether the
// pending record survives.
struct CancelCase {
    const char *name;
    QByteArray answer;
    int status;
    QString notice;
    DialMode flagAfter;
};

class CallbackCancel : public DialPathsTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CallbackCancel, NoticeFollowsTheServiceAnswer)
{
    const CancelCase &c = GetParam();
    service.answer(kCancel, c.status, c.answer);
    h->setDefaultDialMode(kDialModeGVCallback);
    dial(QStringLiteral("2125551212"));
    ASSERT_EQ(screen(), QStringList{kWaiting});

    ASSERT_TRUE(p.alerts.tapTitle(QStringLiteral("Cancel Call")));
    // The tap may hand the cancel request to a worker, so the test waits again before it looks at
    // the result.
    h->waitForWorkers();

    EXPECT_EQ(service.count(kCancel), 1);
    EXPECT_EQ(screen(), QStringList{c.notice});
    EXPECT_EQ(flag(), c.flagAfter);
    EXPECT_EQ(h->currentAlert(), 0u);
}

// Only a confirmed cancellation frees the record. After a refusal or a 503 the call back may still
// come, so the record has to stay for it to be recognised.
INSTANTIATE_TEST_SUITE_P(
    All, CallbackCancel,
    ::testing::Values(CancelCase{"Confirmed", "{\"ok\" : true}", 200,
                                 QStringLiteral("Ringvane Pro|GV Call was cancelled.|Dismiss"), kDialModeNone},
                      CancelCase{"Refused", "{\"ok\" : false}", 200,
                                 QStringLiteral("Ringvane Pro|Failed cancelling the GV call.|Dismiss"),
                                 kDialModeGVCallback},
                      CancelCase{"ServiceDown", "", 503,
                                 QStringLiteral("Ringvane Pro|Failed cancelling the GV call.|Dismiss"),
                                 kDialModeGVCallback}),
    [](const auto &info) { return std::string(info.param.name); });

// Taking the alert down must not count as cancelling: no request goes out, and the record stays in
// place for the call that is arriving.
TEST_F(DialPathsTest, ClosingTheWaitAlertByCodeIsLikeDismiss)
{
    h->setDefaultDialMode(kDialModeGVCallback);
    dial(QStringLiteral("2125551212"));
    ASSERT_EQ(screen(), QStringList{kWaiting});

    h->dismissCurrentAlert(); // as the call-history side does when the callback rings

    EXPECT_TRUE(screen().isEmpty());
    EXPECT_EQ(h->currentAlert(), 0u);
    EXPECT_EQ(flag(), kDialModeGVCallback);
    EXPECT_EQ(service.count(kCancel), 0);
}

TEST_F(DialPathsTest, CallbackToThisPhoneWithoutTheGVNumberAsksForNothingAndFreesTheFlag)
{
    // The account's number cannot be had: a call back from it could never be recognised.
    service.answer(kBilling, 200, "<html>maintenance</html>");
    h->setDefaultDialMode(kDialModeGVCallback);
    h->setDisableInfoMessages(false);

    dial(QStringLiteral("2125551212"));

    // The connect request must not be sent at all, since the phone would then ring with a call
    // that has no record to match. The flag is freed so that the next dial is accepted.
    EXPECT_EQ(service.count(kConnect), 0);
    EXPECT_EQ(screen(), QStringList{kSetupFailed}); // the setting-up alert closed first
    EXPECT_EQ(flag(), kDialModeNone);
    EXPECT_EQ(h->currentAlert(), 0u);
}

// ---- The home screen's callback, handed to the phone application ----

struct HandOverCase {
    const char *name;
    bool thisPhone;
    const char *tap; // on the wait alert; null: none
    QByteArray connectAnswer;
    QByteArray cancelAnswer;
    QStringList handedOver; // "mode target access" per message
    QStringList voided;
    DialMode flagAfter;
};

class HomeScreenCallback : public DialPathsTest, public ::testing::WithParamInterface<HandOverCase> {};

// On the home screen the pending record is also handed to the phone application. If the call back
// is not going to come, the same record must be sent again as void, or that copy would go on
// waiting.
TEST_P(HomeScreenCallback, PhoneApplicationsCopyIsVoidedWhenTheCallBackWillNotCome)
{
    const HandOverCase &c = GetParam();
    p.services.bundleIdentifier = QStringLiteral("com.apple.springboard");
    h = std::make_unique<OutgoingCallHandler>(p.services, *gv, *autoRules); // its role is fixed when built
    QStringList handedOver, voided;
    // The first arg() fills in the mode as a number. The second fills target and access in one
    // pass, so text inserted for one cannot be taken for a placeholder of the other.
    auto line = [](DialMode mode, const QString &target, const QString &access) {
        return QStringLiteral("%1 %2 %3").arg(mode).arg(target, access);
    };
    // Both hooks only note what they are given, possibly on a worker. The lists are read after the
    // last wait, so they need no lock.
    h->callHistoryHandler().setPendingCallForwarder(
        [&](DialMode m, const QString &t, const QString &a) { handedOver << line(m, t, a); });
    h->callHistoryHandler().setPendingCallVoider([&](DialMode m, const QString &t, const QString &a) { voided << line(m, t, a); });
    if (!c.thisPhone)
        gv->setCallbackNumber(QStringLiteral("646-555-0100"));
    service.answer(kConnect, 200, c.connectAnswer);
    service.answer(kCancel, 200, c.cancelAnswer);
    h->setDefaultDialMode(kDialModeGVCallback);

    dial(QStringLiteral("2125551212"));
    if (c.tap) {
        ASSERT_TRUE(p.alerts.tapTitle(QLatin1String(c.tap)));
        h->waitForWorkers();
    }

    EXPECT_EQ(handedOver, c.handedOver);
    EXPECT_EQ(voided, c.voided);
    EXPECT_EQ(flag(), c.flagAfter);
}

// The record as line() writes it: the mode's number, then 2125551212 and (917) 555-0199 in
// normalised form.
const QString kHandedOver = QStringLiteral("2 12125551212 19175550199");

// A failed set-up and a confirmed cancellation void exactly the record that was handed over. A
// refused cancellation voids nothing, since the call may still come. With another phone ringing,
// nothing is handed over in the first place.
INSTANTIATE_TEST_SUITE_P(
    All, HomeScreenCallback,
    ::testing::Values(
        HandOverCase{"SetUpAndAwaited", true, nullptr, kOk, "{\"ok\" : true}", {kHandedOver}, {}, kDialModeGVCallback},
        HandOverCase{"SetUpFailed", true, nullptr, kNotOk, "{\"ok\" : true}", {kHandedOver}, {kHandedOver},
                     kDialModeNone},
        HandOverCase{"CancelConfirmed", true, "Cancel Call", kOk, "{\"ok\" : true}", {kHandedOver}, {kHandedOver},
                     kDialModeNone},
        HandOverCase{"CancelRefused", true, "Cancel Call", kOk, "{\"ok\" : false}", {kHandedOver}, {},
                     kDialModeGVCallback},
        HandOverCase{"AnotherPhoneRings", false, nullptr, kOk, "{\"ok\" : true}", {}, {}, kDialModeNone}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The wait alert and the call back racing it ----

// The worker's pauses are where it waits for the user to read an alert; the call back may come
// and be recognised right there.
class PausingClock final : public rv::Clock {
public:
    // Returns at once and runs the hook on the thread that asked to sleep, here the worker. This
    // puts an event at a fixed point in the worker's sequence without depending on timing.
    void sleepForTimeInterval(double) override
    {
        if (onPause)
            onPause();
    }
    std::function<void()> onPause;
};

// Says whether the call back arrives while the worker pauses, before the wait alert exists, or
// after the alert is up.
struct RaceCase {
    const char *name;
    bool callbackDuringPause;
};

class WaitAlertRace : public DialPathsTest, public ::testing::WithParamInterface<RaceCase> {};

// If the call back is recognised during the pause, the worker must notice on resuming and not put
// up a wait alert that nothing would close. If it comes later, recognising it has to take down the
// alert already shown. Both orders must end in the same state.
TEST_P(WaitAlertRace, NoWaitAlertOutlivesTheCallBackItWaitsFor)
{
    PausingClock clock;
    p.services.clock = &clock;
    auto phone = std::make_shared<rv::InMemoryTelephonyBackend>();
    GVNoteView note{&p.alerts, [] { return QStringLiteral("$4.20"); }, [](QObject *, const char *) {}};
    CallHistoryCollaborators with;
    with.telephony = phone;
    with.note = &note;
    // A handler of its own, because the telephony and note collaborators are passed in at
    // construction. The clock, phone and note are declared before it and so outlive it.
    OutgoingCallHandler handler(p.services, *gv, *autoRules, with);
    handler.setDefaultDialMode(kDialModeGVCallback);
    // Info messages must be on: the worker's pause follows the closing of the setting-up alert,
    // and without that pause the hook would not run.
    handler.setDisableInfoMessages(false);
    // The service calls back from the account's number and the call-history side sees it.
    CTCallRef ring;
    // The incoming number is formatted differently from the recorded 19175550199 and must still
    // match. Depending on the case this runs on the worker or on the test thread.
    auto callBack = [&] {
        ring = phone->receiveCall(QStringLiteral("(917) 555-0199"));
        handler.callHistoryHandler().answerGVCallback({{QLatin1String(kCTCall), QVariant::fromValue(ring)}});
    };
    if (GetParam().callbackDuringPause)
        clock.onPause = callBack;

    handler.CTCallDial(QStringLiteral("2125551212"));
    handler.waitForWorkers();
    if (!GetParam().callbackDuringPause) {
        ASSERT_EQ(screen(), QStringList{kWaiting});
        callBack();
    }

    // Fails if the hook never ran, and keeps the checks below from dereferencing a null call.
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->state(), CTCallStateConnected) << "answered on its own";
    // The call comes in from the account's number, but its display entry must hold the number the
    // user dialled.
    EXPECT_EQ(handler.callHistoryHandler().displayCache().value(ring->callID()), QStringLiteral("12125551212"));
    EXPECT_TRUE(screen().isEmpty()) << screen().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(handler.currentAlert(), 0u);
    EXPECT_EQ(handler.callHistoryHandler().pendingDialMode(), kDialModeNone);
}

INSTANTIATE_TEST_SUITE_P(All, WaitAlertRace,
                         ::testing::Values(RaceCase{"CallBackWhileTheWorkerPauses", true},
                                           RaceCase{"CallBackOnceTheAlertIsUp", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another phone rings: the record is free before the setting-up alert goes, so a dial made the
// moment the alert goes is taken, not refused as stuck.
TEST_F(DialPathsTest, CallbackToAnotherPhoneFreesTheFlagBeforeTheAlertGoes)
{
    PausingClock clock;
    p.services.clock = &clock;
    gv->setCallbackNumber(QStringLiteral("646-555-0100"));
    ASSERT_FALSE(gv->callThisPhone());
    OutgoingCallHandler handler(p.services, *gv, *autoRules);
    handler.setDefaultDialMode(kDialModeGVCallback);
    handler.setDisableInfoMessages(false);
    // Starts as the value that must not be seen, so the later check for kDialModeNone cannot pass
    // unless the hook ran and found the flag already free.
    DialMode atPause = kDialModeGVCallback;
    QStringList shownAtPause;
    // Looks at the flag and the screen together, in the middle of closing the setting-up alert.
    // After the worker has finished, both are clear in either order, so a check there could not
    // tell which went first.
    clock.onPause = [&] {
        atPause = handler.callHistoryHandler().pendingDialMode();
        shownAtPause = screen();
    };

    handler.CTCallDial(QStringLiteral("2125551212"));
    handler.waitForWorkers();

    EXPECT_FALSE(shownAtPause.isEmpty()) << "the setting-up alert is up while the worker pauses";
    EXPECT_EQ(atPause, kDialModeNone);
    EXPECT_TRUE(screen().isEmpty()) << screen().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(handler.callHistoryHandler().pendingDialMode(), kDialModeNone);
}

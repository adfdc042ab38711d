#include "FakeHttp.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "Logger.h"
#include "foundation/DeviceRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using testing_support::FakeHttp;

namespace {

// These constants have the form of the entries in http.trail(): method and path without host. Most
// parameters are dropped, so the cookie request ending in ?initialauth&pli=1 appears as GET
// /voice/m. The m parameter stays for /voice/m/x, since call and sms share that path.
const QString kLogin = QStringLiteral("POST /accounts/ClientLogin");
const QString kSignOut = QStringLiteral("GET /voice/account/signout");
const QString kGvxPage = QStringLiteral("GET /voice/m");
const QString kCall = QStringLiteral("POST /voice/m/x?m=call");
const QString kBilling = QStringLiteral("GET /voice/b/0/m/billing");
const QString kUnread = QStringLiteral("GET /voice/request/unread");
const QString kConnect = QStringLiteral("POST /voice/call/connect/");
const QString kCancel = QStringLiteral("POST /voice/call/cancel/");
const QString kSms = QStringLiteral("POST /voice/m/x?m=sms");
const QByteArray kAgent = "Mozilla/5.0 (iPhone; U; CPU iPhone OS 3_0 like Mac OS X; en-us) AppleWebKit/528.18 "
                          "(KHTML, like Gecko) Version/4.0 Mobile/7A341 Safari/528.16";

using Headers = QList<QPair<QByteArray, QByteArray>>;
// Tests compare the whole header list with this one, so an additional header or a different order
// fails as well as a wrong token.
Headers authOnly(const QByteArray &token) { return {{"Authorization", "GoogleLogin auth=" + token}}; }
// Expected on the /voice/m page and on the /voice/m/x requests. The unread, connect, cancel,
// billing and SMS inbox requests carry Authorization alone.
Headers authAndAgent(const QByteArray &token) { return {{"Authorization", "GoogleLogin auth=" + token}, {"User-Agent", kAgent}}; }

// Gives a test its own temporary device root, fake HTTP and GVInterface, so tokens, requests and
// log text do not carry over from one test to the next.
class GVInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before logging is switched on, so that log lines land under this fixture's root,
        // where log() looks for them.
        qputenv("RINGVANE_ROOT", p.root.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
        p.services.http = &http;
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{QStringLiteral("https://gv.test"), QStringLiteral("example.org")});
        gv->setUserName(QStringLiteral("jane"));
        gv->setPassword(QStringLiteral("pw-secret"));
        gv->setiPhoneNumber(QStringLiteral("(646) 555-0000"));
        // With no callback number set, calls come back to the phone's own number, here
        // 16465550000. Several expected URLs and bodies rest on that.
        gv->setCallbackNumber(QString());
        // An always answer holds for its path until replaced. A script list is used up one answer
        // per request, after which the always answer applies again. The SID and LSID values are
        // there for the masking test; only the Auth value is sent on.
        http.always("/accounts/ClientLogin", FakeHttp::ok("SID=sid-secret\nLSID=lsid-secret\nAuth=tok-secret\n"));
        http.always("/voice/account/signout", FakeHttp::ok(""));
        http.always("/voice/m", FakeHttp::ok("<html/>", {FakeHttp::cookie("gvx", "gvx-secret")}));
        // The slash and plus in the token make its escaping visible: in a form body it has to
        // appear as rnr%2Fse%2Btok.
        http.always("/voice/request/unread", FakeHttp::ok("{\"unreadCounts\":{},\"r\":\"rnr/se+tok\"}"));
        // The punctuated number has to come back as plain digits, 12125550100.
        http.always("/voice/m/x?m=call", FakeHttp::ok("{\"access_number\":\"+1 (212) 555-0100\",\"formatted_balance\":\"$1.23\"}"));
    }
    void TearDown() override
    {
        // Logging stops while the root is still in place; the temporary directory itself goes only
        // when the members are destroyed, after TearDown.
        Logger::sharedInstance().setEnableLogging(false);
        qunsetenv("RINGVANE_ROOT");
    }
    // A log file that cannot be opened reads as no text, so checks that something was not logged
    // also hold before the first line is written.
    QString log() const
    {
        QFile f(rv::devicePath(QLatin1String(rv::paths::kLog)));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Login token and gvx cookie held, the requests that got them forgotten.
    void prime()
    {
        // The order matters, because getGVXCookie refuses without a login token. A failed ASSERT
        // returns from this helper only, and the calling test carries on.
        ASSERT_TRUE(gv->getAuthToken());
        ASSERT_TRUE(gv->getGVXCookie());
        http.clearRequests();
    }
    // Same idea as prime() for the requests that need the rnr_se token; the gvx cookie is not
    // fetched here.
    void primeWithRnrse()
    {
        ASSERT_TRUE(gv->getAuthToken());
        ASSERT_TRUE(gv->getRNRSE());
        http.clearRequests();
    }
    // At least one request must have been recorded since the last clearRequests(), as back() on an
    // empty container is undefined. The copy stays usable after further requests.
    rv::HttpRequest last() const { return http.requests().back(); }

    // Members are destroyed in reverse order, so gv goes first, while the HTTP fake and platform
    // it was given still exist.
    testing_support::FakePlatform p;
    FakeHttp http;
    std::unique_ptr<GVInterface> gv;
};

// ---- settings ----

TEST_F(GVInterfaceTest, PhoneAndCallbackNumbers)
{
    struct Case {
        bool googleTalk;
        QString user;
        QString phone;
        QString callback;
        QString wantCallback; // null: nothing
        bool valid;
        bool thisPhone;
        QString type;
    };
    const QString none;
    // Ten digits gain a leading 1: 212 555 1212 becomes 12125551212. A null or blank callback
    // falls back to the phone's own number, if that is valid; 123 is returned as it stands but
    // counts as invalid. Google Talk ignores both numbers and builds an escaped address from the
    // user name. jane gains the configured domain and gives jane%40example.org, while a name that
    // already has an at sign keeps its own domain.
    const Case cases[] = {
        {false, "jane", "(646) 555-0000", none, "16465550000", true, true, ""},
        {false, "jane", "(646) 555-0000", "   ", "16465550000", true, true, ""},
        {false, "jane", "(646) 555-0000", "212 555 1212", "12125551212", true, false, ""},
        {false, "jane", "+1 646 555 0000", "646.555.0000", "16465550000", true, true, ""},
        {false, "jane", "12", "", none, false, false, ""},
        {false, "jane", "", "123", "123", false, false, ""},
        {true, "jane", "(646) 555-0000", "212 555 1212", "jane%40example.org", true, false, "9"},
        {true, "jane.doe+gv@mail.test", "", "", "jane.doe%2Bgv%40mail.test", true, false, "9"},
        {true, none, "(646) 555-0000", "", none, false, false, "9"},
    };
    for (const Case &c : cases) {
        // One object serves all rows, so each pass sets all four settings; otherwise a value from
        // the row before would leak in.
        gv->setUseGoogleTalk(c.googleTalk);
        gv->setUserName(c.user);
        gv->setiPhoneNumber(c.phone);
        gv->setCallbackNumber(c.callback);
        const std::string label = (c.user + "|" + c.phone + "|" + c.callback).toStdString();
        EXPECT_EQ(gv->callbackNumber(), c.wantCallback) << label;
        // QString treats null and empty as equal, so the null check is needed to tell no number
        // from an empty one.
        EXPECT_EQ(gv->callbackNumber().isNull(), c.wantCallback.isNull()) << label;
        EXPECT_EQ(gv->isCallbackNumberValid(), c.valid) << label;
        EXPECT_EQ(gv->callThisPhone(), c.thisPhone) << label;
        EXPECT_EQ(gv->phoneType(), c.type) << label;
    }
    // A phone number of blanks alone is stored as null rather than as an empty string.
    gv->setiPhoneNumber(QStringLiteral("  "));
    EXPECT_TRUE(gv->iPhoneNumber().isNull());
    EXPECT_FALSE(gv->isiPhoneNumberValid());
    // N/A is the balance reported before any answer or setter has supplied one.
    EXPECT_EQ(gv->gvBalance(), QStringLiteral("N/A"));
}

// ---- login ----

TEST_F(GVInterfaceTest, LoginFormEscapesUserNameAndPasswordOnEveryLogin)
{
    // The characters are those that would break a form body: the plus becomes %2B, the ampersand
    // %26, the percent sign %25 and the trailing space %20 rather than a plus.
    gv->setUserName(QStringLiteral("a+b&c@x.com"));
    gv->setPassword(QStringLiteral("p@ss%&= "));
    // Logging in repeatedly shows that the stored values stay unescaped. If the escaped form were
    // kept, the second login would turn %40 into %2540.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(gv->getAuthToken());
    ASSERT_EQ(http.requests().size(), 3u);
    for (const rv::HttpRequest &r : http.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, QStringLiteral("https://gv.test/accounts/ClientLogin"));
        EXPECT_TRUE(r.headers.isEmpty());
        EXPECT_EQ(r.body, "Email=a%2Bb%26c%40x.com&Passwd=p%40ss%25%26%3D%20&service=grandcentral&source=Tidekit");
    }
}

// Whitespace after Auth= is skipped, then the token runs up to the first line break, less-than
// sign or zero byte. In the second row that skips a line break and two spaces and stops before the
// tag, leaving abc.
TEST_F(GVInterfaceTest, LoginTokenIsTakenUpToLineBreakLtOrZero)
{
    struct Case {
        QByteArray body;
        QByteArray token; // empty: none held
    };
    // The zero byte row passes its length, 9, because a QByteArray built from a plain literal
    // would end at the zero and the c after it would never be tested.
    const Case cases[] = {
        {"Auth=abc\n", "abc"},
        {"SID=x\nLSID=y\nAuth=\r\n  abc<b>", "abc"},
        {"Auth=abc\rdef", "abc"},
        {QByteArray("Auth=ab\0c", 9), "ab"},
        {"Error=BadAuthentication\n", ""},
    };
    for (const Case &c : cases) {
        http.script("/accounts/ClientLogin", {FakeHttp::ok(c.body)});
        http.clearRequests();
        EXPECT_TRUE(gv->getAuthToken()) << c.body.toStdString();
        // The token shows in the next request that needs it; without one nothing is sent.
        const bool sent = gv->getRNRSE();
        // getAuthToken() reports that the request was answered, not that a token was found, so
        // this login returned true as well. hasAuthToken() tells the difference, and the token
        // from the row before must be gone.
        if (c.token.isEmpty()) {
            EXPECT_FALSE(gv->hasAuthToken());
            EXPECT_FALSE(sent);
            EXPECT_EQ(http.trail(), QStringList{kLogin});
        } else {
            EXPECT_EQ(http.trail(), (QStringList{kLogin, kUnread}));
            EXPECT_EQ(last().headers, authOnly(c.token)) << c.body.toStdString();
        }
    }
}

TEST_F(GVInterfaceTest, LoginFailures)
{
    ASSERT_TRUE(gv->getAuthToken());
    // A null password stops the login before anything is sent or cleared, unlike the refused
    // logins below.
    gv->setPassword(QString());
    http.clearRequests();
    EXPECT_FALSE(gv->getAuthToken()); // nothing to log in with: the held token stays
    EXPECT_TRUE(gv->hasAuthToken());
    EXPECT_TRUE(http.requests().empty());

    gv->setPassword(QStringLiteral("pw-secret"));
    // An HTTP error and a missing answer have to end the same way. Each pass logs in first, so
    // that there is a token to lose.
    for (const FakeHttp::Answer &answer : {FakeHttp::status(403), FakeHttp::noAnswer()}) {
        ASSERT_TRUE(gv->getAuthToken());
        http.script("/accounts/ClientLogin", {answer});
        EXPECT_FALSE(gv->getAuthToken());
        EXPECT_FALSE(gv->hasAuthToken()); // cleared before sending
    }
}

TEST_F(GVInterfaceTest, LogOut)
{
    gv->logOut(); // no token: nothing sent, nothing logged
    EXPECT_TRUE(http.requests().empty());
    EXPECT_FALSE(log().contains(QStringLiteral("Logout finished.")));

    prime();
    // Now the login token, the gvx cookie and the rnr_se token are all held, which lets the checks
    // below show which of them logOut() drops.
    ASSERT_TRUE(gv->getRNRSE());
    // Even a sign-out that the service answers with 500 must drop the login token and log that it
    // finished.
    http.always("/voice/account/signout", FakeHttp::status(500));
    http.clearRequests();
    gv->logOut();
    EXPECT_EQ(http.trail(), QStringList{kSignOut});
    // Signing out sends the agent string but no Authorization header.
    EXPECT_EQ(last().headers, (Headers{{"User-Agent", kAgent}}));
    EXPECT_FALSE(gv->hasAuthToken());
    EXPECT_TRUE(gv->hasRNRSE());
    EXPECT_TRUE(gv->hasGVXCookie());
    EXPECT_TRUE(log().contains(QStringLiteral("Logout finished.")));
}

// ---- rnr_se token, gvx cookie ----

TEST_F(GVInterfaceTest, RnrseToken)
{
    EXPECT_FALSE(gv->getRNRSE()); // no login token: no request, no log
    EXPECT_TRUE(http.requests().empty());
    EXPECT_FALSE(log().contains(QStringLiteral("rnrse")));

    struct Case {
        FakeHttp::Answer answer;
        bool ok;
        QByteArray inConnectBody; // how the token travels
    };
    // An empty r value still counts as a token and travels as an empty field. An answer without r,
    // or a failed request, leaves no token, even though the rows before had set one.
    const Case cases[] = {
        {FakeHttp::ok("{\"r\":\"a/b+c\"}"), true, "&_rnr_se=a%2Fb%2Bc"},
        {FakeHttp::ok("{\"r\":\"\"}"), true, "&_rnr_se="},
        {FakeHttp::ok("{\"x\":1}"), false, {}},
        {FakeHttp::status(500), false, {}},
    };
    ASSERT_TRUE(gv->getAuthToken());
    for (const Case &c : cases) {
        http.script("/voice/request/unread", {c.answer});
        // The comma after true is needed for setupGVCallback() to accept the answer, so its result
        // depends here only on whether a token is held.
        http.script("/voice/call/connect/", {FakeHttp::ok("{\"ok\":true,}")});
        http.clearRequests();
        EXPECT_EQ(gv->getRNRSE(), c.ok);
        EXPECT_EQ(gv->hasRNRSE(), c.ok);
        EXPECT_EQ(http.requests().front().headers, authOnly("tok-secret"));
        EXPECT_EQ(gv->setupGVCallback(QStringLiteral("12125551212")), c.ok);
        if (c.ok) {
            EXPECT_TRUE(last().body.endsWith(c.inConnectBody)) << last().body.toStdString();
        } else {
            // Without a token the callback sends nothing, so the one request is the token fetch
            // itself.
            EXPECT_EQ(http.requests().size(), 1u);
        }
    }
    // Two rows find a token, the empty one included, and two do not. The 500 is logged as not
    // found too, whereas a failed cookie request leaves no entry.
    EXPECT_EQ(log().count(QStringLiteral("rnrse token not found")), 2);
    EXPECT_EQ(log().count(QStringLiteral("rnrse token: <hidden>")), 2);
}

TEST_F(GVInterfaceTest, GvxCookieIsTheFirstExactlyNamedOneInStoreOrder)
{
    EXPECT_FALSE(gv->getGVXCookie());
    EXPECT_TRUE(http.requests().empty());
    ASSERT_TRUE(gv->getAuthToken());

    // The first request gets the 403 and the second a page that sets no cookie, which separates a
    // failed request from a missing cookie.
    http.script("/voice/m", {FakeHttp::status(403), FakeHttp::ok("<html/>")});
    EXPECT_FALSE(gv->getGVXCookie()); // failed request: no log entry
    EXPECT_FALSE(log().contains(QStringLiteral("GVX")));
    EXPECT_FALSE(gv->getGVXCookie()); // empty store
    EXPECT_TRUE(log().contains(QStringLiteral("GVX response obtained, looking for the cookie")));
    EXPECT_TRUE(log().contains(QStringLiteral("GVX cookie not found")));

    // GVX is passed over because the name is matched by case. Of the two named gvx the earlier
    // wins, although it belongs to another domain.
    http.script("/voice/m", {FakeHttp::ok("<html/>", {FakeHttp::cookie("GVX", "upper"), FakeHttp::cookie("gvx", "first", "other.test"),
                                                      FakeHttp::cookie("gvx", "second")})});
    http.clearRequests();
    EXPECT_TRUE(gv->getGVXCookie());
    EXPECT_EQ(last().url, QStringLiteral("https://gv.test/voice/m?initialauth&pli=1"));
    EXPECT_EQ(last().headers, authAndAgent("tok-secret"));
    // The cookie value becomes visible only in a request that sends it, so a call request is made
    // to read it back from the body.
    EXPECT_FALSE(gv->getGVDirectAccessNumber(QStringLiteral("12125551212")).isNull());
    EXPECT_EQ(last().body, "{\"gvx\":\"first\"}");
    EXPECT_TRUE(log().contains(QStringLiteral("GVX cookie found: <hidden>")));
}

// ---- access numbers ----

TEST_F(GVInterfaceTest, DirectAccessNumberRequestAndAnswers)
{
    EXPECT_TRUE(gv->getGVDirectAccessNumber(QStringLiteral("12125551212")).isNull());
    EXPECT_TRUE(http.requests().empty());
    prime();

    struct Case {
        FakeHttp::Answer answer;
        QString access;  // null: nothing
        QString balance; // null: nothing
    };
    const Case cases[] = {
        {FakeHttp::ok("{\"access_number\":\"+1 (212) 555-0100\",\"formatted_balance\":\"$1.23\"}"), "12125550100", "$1.23"},
        {FakeHttp::ok("{\"formatted_balance\":\"$4.56\"}"), QString(), "$4.56"},
        {FakeHttp::ok("{\"access_number\":\"2125550101\"}"), "12125550101", QString()},
        {FakeHttp::status(500), QString(), "unchanged"},
        // A balance is a short currency text: 200 KB of one is none (it would swell the
        // hand-over message past its bound); 32 characters still are one.
        {FakeHttp::ok("{\"access_number\":\"2125550102\",\"formatted_balance\":\"" + QByteArray(200 * 1024, '9') + "\"}"),
         "12125550102", QString()},
        {FakeHttp::ok("{\"formatted_balance\":\"" + QByteArray(32, '7') + "\"}"), QString(), QString(32, QLatin1Char('7'))},
        {FakeHttp::ok("{\"formatted_balance\":\"" + QByteArray(33, '7') + "\"}"), QString(), QString()},
    };
    for (const Case &c : cases) {
        gv->setGVBalance(QStringLiteral("unchanged"));
        http.script("/voice/m/x?m=call", {c.answer});
        const QString access = gv->getGVDirectAccessNumber(QStringLiteral("12125551212"));
        EXPECT_EQ(access, c.access);
        EXPECT_EQ(access.isNull(), c.access.isNull());
        EXPECT_EQ(gv->gvBalance(), c.balance);
        EXPECT_EQ(gv->gvBalance().isNull(), c.balance.isNull());
    }
    const rv::HttpRequest r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, QStringLiteral("https://gv.test/voice/m/x?m=call&n=12125551212&f=16465550000&v=6"));
    EXPECT_EQ(r.headers, authAndAgent("tok-secret"));
    EXPECT_EQ(r.body, "{\"gvx\":\"gvx-secret\"}");
    EXPECT_TRUE(log().contains(QStringLiteral("Access number: 12125550100 Balance: $1.23")));
}

// One row of the retry table: the starting state, the faults to install, the exact requests
// expected and the resulting access number.
struct RetryCase {
    // Also the last part of the gtest name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    bool primed;
    std::function<void(FakeHttp &)> faults;
    QStringList trail;
    const char *access; // nullptr: nothing
};

// Lets gtest print a row by its name; it finds this overload because it lives in the same
// namespace as RetryCase.
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class GVInterfaceRetry : public GVInterfaceTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(GVInterfaceRetry, RequestSequence)
{
    const RetryCase &c = GetParam();
    // Switched on so that the checks below can see that a number obtained is stored and that a
    // failure stores nothing.
    gv->accessNumberCache().setEnableAccessNumberCache(true);
    if (c.primed)
        prime();
    // Installed after prime(), which would otherwise use up the scripted answers or fail on them.
    c.faults(http);
    const QString access = gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212"));
    EXPECT_EQ(http.trail(), c.trail);
    const bool failed = log().contains(QStringLiteral("Could not obtain GV access number for the phone number: 12125551212"));
    if (c.access) {
        EXPECT_EQ(access, QLatin1String(c.access));
        EXPECT_EQ(gv->accessNumberCache().accessNumber(QStringLiteral("12125551212")), QLatin1String(c.access));
        EXPECT_FALSE(failed);
    } else {
        EXPECT_TRUE(access.isNull());
        EXPECT_TRUE(gv->accessNumberCache().snapshot().isEmpty());
        EXPECT_TRUE(failed);
    }
}

const auto kNoFaults = [](FakeHttp &) {};
// The request succeeds and brings a balance but no access number, which the retry logic has to
// treat as a failure.
const auto kNoAccessNumber = [](FakeHttp &h) { h.always("/voice/m/x?m=call", FakeHttp::ok("{\"formatted_balance\":\"$0\"}")); };

// Up to three call attempts are made. After the first failure the cookie is renewed; after the
// second come sign-out, login and a new cookie. In second_renewal two empty answers use up the
// first two attempts and the third succeeds. When login is refused it is tried twice, and with no
// token held there is no cookie request, call or sign-out.
INSTANTIATE_TEST_SUITE_P(
    Cases, GVInterfaceRetry,
    ::testing::Values(
        RetryCase{"cold_start", false, kNoFaults, {kLogin, kGvxPage, kCall}, "12125550100"},
        RetryCase{"tokens_held", true, kNoFaults, {kCall}, "12125550100"},
        RetryCase{"stale_cookie_renewed", true,
                  [](FakeHttp &h) { h.script("/voice/m/x?m=call", {FakeHttp::status(401)}); },
                  {kCall, kGvxPage, kCall}, "12125550100"},
        RetryCase{"cookie_refused_then_login", true,
                  [](FakeHttp &h) {
                      // The 401 leads to a cookie renewal, the 403 refuses that renewal, and so a
                      // login comes before the cookie is requested again. Both faults last for one
                      // request.
                      h.script("/voice/m/x?m=call", {FakeHttp::status(401)});
                      h.script("/voice/m", {FakeHttp::status(403)});
                  },
                  {kCall, kGvxPage, kLogin, kGvxPage, kCall}, "12125550100"},
        RetryCase{"second_renewal", true,
                  [](FakeHttp &h) { h.script("/voice/m/x?m=call", {FakeHttp::ok("{}"), FakeHttp::ok("{}")}); },
                  {kCall, kGvxPage, kCall, kSignOut, kLogin, kGvxPage, kCall}, "12125550100"},
        RetryCase{"all_nine_fail", true,
                  [](FakeHttp &h) {
                      // Call requests go on failing while the cookie page refuses only once, which
                      // gives the longest path: three calls, three cookie requests, two logins and
                      // one sign-out, nine in all.
                      kNoAccessNumber(h);
                      h.script("/voice/m", {FakeHttp::status(403)});
                  },
                  {kCall, kGvxPage, kLogin, kGvxPage, kCall, kSignOut, kLogin, kGvxPage, kCall}, nullptr},
        RetryCase{"login_refused", false,
                  [](FakeHttp &h) { h.always("/accounts/ClientLogin", FakeHttp::status(403)); }, {kLogin, kLogin}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GVInterfaceTest, CacheAnswersFirstAndSilentRefusals)
{
    AccessNumberCache &cache = gv->accessNumberCache();
    cache.setEnableAccessNumberCache(true);
    // The access number comes first and the dialled number second; the lookup below uses the
    // second.
    cache.addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    // Data use is off and the phone number is invalid, so an answer can come only from the cache,
    // which is therefore consulted before either check.
    gv->setUseDataforAccessNumbers(false);
    gv->setiPhoneNumber(QStringLiteral("12"));
    EXPECT_EQ(gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212")), QStringLiteral("16465550100"));

    // Both refusals must be silent, so the whole log text is compared instead of looking for one
    // message.
    const QString before = log();
    EXPECT_TRUE(gv->getGVAccessNumberwithRetry(QStringLiteral("13105551234")).isNull()); // data use off
    // Data use is back on, which leaves the phone number 12 as the reason for the second refusal.
    gv->setUseDataforAccessNumbers(true);
    EXPECT_TRUE(gv->getGVAccessNumberwithRetry(QStringLiteral("13105551234")).isNull()); // phone number invalid
    EXPECT_TRUE(http.requests().empty());
    EXPECT_EQ(log(), before);
}

// ---- own number ----

TEST_F(GVInterfaceTest, OwnNumberFetchedOnceAfterLoggingIn)
{
    // The number is taken from the bold element and the balance from the styled span, so the two
    // can be found independently.
    const QByteArray page = "<div><b class=\"ms3\">(212) 555-0199</b></div>"
                            "<span style=\"color: #17A245; font-size: 16px; font-weight: bold;\">$4.56</span>";
    http.always("/voice/b/0/m/billing", FakeHttp::ok(page));
    EXPECT_EQ(gv->gvPhoneNumber(), QStringLiteral("12125550199"));
    // With no login token the first attempt sends nothing; the login follows and then the page is
    // fetched.
    EXPECT_EQ(http.trail(), (QStringList{kLogin, kBilling}));
    EXPECT_EQ(last().headers, authOnly("tok-secret"));
    EXPECT_EQ(gv->gvBalance(), QStringLiteral("$4.56"));
    EXPECT_TRUE(log().contains(QStringLiteral("GV Phone number found: 12125550199 balance $4.56")));
    // The number is now held, so asking again sends nothing and the request count below stays at
    // two.
    EXPECT_EQ(gv->gvPhoneNumber(), QStringLiteral("12125550199"));
    EXPECT_EQ(gv->offlineGVPhoneNumber(), QStringLiteral("12125550199"));
    EXPECT_EQ(http.requests().size(), 2u);
    // Turning data use off hides the number from the offline getter although it was fetched
    // before.
    gv->setUseDataforAccessNumbers(false);
    EXPECT_TRUE(gv->offlineGVPhoneNumber().isNull());
}

TEST_F(GVInterfaceTest, BillingPageWithoutNumberStillSetsBalance)
{
    ASSERT_TRUE(gv->getAuthToken());
    // The page has a balance but no number. The line break after $7.00 must not become part of the
    // balance.
    http.always("/voice/b/0/m/billing",
                FakeHttp::ok("<span style=\"color: #17A245; font-size: 16px; font-weight: bold;\">$7.00\n</span>"));
    EXPECT_FALSE(gv->getGVNumberOnline());
    EXPECT_EQ(gv->gvBalance(), QStringLiteral("$7.00"));
    http.clearRequests();
    EXPECT_TRUE(gv->gvPhoneNumber().isNull()); // online, login, online again
    // A login token is held this time, so the page is tried at once, then again after a fresh
    // login, before giving up with null.
    EXPECT_EQ(http.trail(), (QStringList{kBilling, kLogin, kBilling}));
}

// ---- callbacks ----

TEST_F(GVInterfaceTest, CallbackBodiesAndAnswers)
{
    ASSERT_TRUE(gv->getAuthToken());
    EXPECT_FALSE(gv->setupGVCallback(QStringLiteral("12125551212"))); // no rnr_se token: nothing sent
    EXPECT_FALSE(gv->cancelGVCallback());
    // The one request is the login; neither callback method fetches a missing rnr_se token itself.
    EXPECT_EQ(http.requests().size(), 1u);
    primeWithRnrse();

    http.always("/voice/call/connect/", FakeHttp::ok("{\"ok\":true,\"data\":{}}"));
    // The dialled number is escaped as typed, not reduced to digits: the plus becomes %2B, the
    // brackets %28 and %29, the hash %23. The forwarding number is sent as plain digits.
    EXPECT_TRUE(gv->setupGVCallback(QStringLiteral("+1 (212) 555-1212#")));
    EXPECT_EQ(last().url, QStringLiteral("https://gv.test/voice/call/connect/"));
    EXPECT_EQ(last().headers, authOnly("tok-secret"));
    EXPECT_EQ(last().body, "outgoingNumber=%2B1%20%28212%29%20555-1212%23&forwardingNumber=16465550000&subscriberNumber=undefined"
                           "&phoneType=&remember=0&_rnr_se=rnr%2Fse%2Btok");

    // Forwarding now goes to the Google Talk address with phone type 9. The address is already
    // escaped by callbackNumber(), and a second pass would turn %40 into %2540.
    gv->setUseGoogleTalk(true);
    gv->setCallbackNumber(QString());
    EXPECT_TRUE(gv->setupGVCallback(QStringLiteral("12125551212")));
    EXPECT_EQ(last().body, "outgoingNumber=12125551212&forwardingNumber=jane%40example.org&subscriberNumber=undefined"
                           "&phoneType=9&remember=0&_rnr_se=rnr%2Fse%2Btok");

    // The answer is matched as text, not parsed as JSON: true has to be followed by a comma, while
    // whitespace before it does not matter. So the malformed third body passes and the well-formed
    // second one does not.
    const std::pair<QByteArray, bool> connect[] = {
        {"{\"ok\":true,\"data\":1}", true},      {"{\"ok\":true}", false},  {"{\"ok\": \ntrue,}", true},
        {"{\"ok\":false,\"error\":1}", false}, {"{\"error\":1}", false},
    };
    for (const auto &[body, ok] : connect) {
        http.script("/voice/call/connect/", {FakeHttp::ok(body)});
        EXPECT_EQ(gv->setupGVCallback(QStringLiteral("12125551212")), ok) << body.toStdString();
    }
    http.script("/voice/call/connect/", {FakeHttp::status(500)});
    EXPECT_FALSE(gv->setupGVCallback(QStringLiteral("12125551212")));

    // Cancelling expects a different text, with spaces around the colon and the closing brace
    // right after true. An answer in the connect form is refused.
    const std::pair<QByteArray, bool> cancel[] = {
        {"{\"ok\" : true}", true}, {"{\"ok\" : true, \"data\" : 1}", false}, {"{\"ok\":true}", false}, {"{\"ok\" : false}", false},
    };
    for (const auto &[body, ok] : cancel) {
        http.script("/voice/call/cancel/", {FakeHttp::ok(body)});
        EXPECT_EQ(gv->cancelGVCallback(), ok) << body.toStdString();
    }
    EXPECT_EQ(last().headers, authOnly("tok-secret"));
    EXPECT_EQ(last().body, "outgoingNumber=undefined&forwardingNumber=undefined&cancelType=C2C&_rnr_se=rnr%2Fse%2Btok");
    // The body is logged with its numbers readable and only the token replaced.
    EXPECT_TRUE(log().contains(QStringLiteral("Call back request body: outgoingNumber=12125551212&forwardingNumber="
                                              "jane%40example.org&subscriberNumber=undefined&phoneType=9&remember=0&_rnr_se=<hidden>")));
}

// ---- SMS, voicemail ----

TEST_F(GVInterfaceTest, SmsTravelsEscapedInTheQuery)
{
    EXPECT_FALSE(gv->sendSMS(QStringLiteral("hi"), QStringLiteral("12125551212")));
    EXPECT_TRUE(http.requests().empty());
    prime();
    // Success needs a zero followed by a comma, so the last body fails although its value is 0.
    const std::pair<QByteArray, bool> answers[] = {
        {"{\"send_sms_response\":0,\"x\":1}", true},
        {"{\"send_sms_response\": 1,\"x\":1}", false},
        {"{\"send_sms_response\":0}", false},
    };
    for (const auto &[body, ok] : answers) {
        http.script("/voice/m/x?m=sms", {FakeHttp::ok(body)});
        // The accented letter is given as its two UTF-8 bytes and has to travel as %C3%A9, next to
        // an escaped ampersand and spaces as %20.
        EXPECT_EQ(gv->sendSMS(QString::fromUtf8("hi & bye \xc3\xa9"), QStringLiteral("+12125551212")), ok) << body.toStdString();
    }
    EXPECT_EQ(last().url, QStringLiteral("https://gv.test/voice/m/x?m=sms&n=%2B12125551212&txt=hi%20%26%20bye%20%C3%A9"));
    EXPECT_EQ(last().headers, authAndAgent("tok-secret"));
    EXPECT_EQ(last().body, "{\"gvx\":\"gvx-secret\"}");
}

TEST_F(GVInterfaceTest, SmsRetryEndsSignedOutAndLoggedIn)
{
    prime();
    // Sending fails for good, so the full sequence is run: three sends, with a cookie renewal
    // before the second and sign-out, login and cookie before the third.
    http.always("/voice/m/x?m=sms", FakeHttp::status(500));
    EXPECT_FALSE(gv->sendSMSwithRetry(QStringLiteral("hi"), QStringLiteral("+12125551212")));
    EXPECT_EQ(http.trail(), (QStringList{kSms, kGvxPage, kSms, kSignOut, kLogin, kGvxPage, kSms}));
    EXPECT_TRUE(gv->hasAuthToken());
    EXPECT_TRUE(log().contains(QStringLiteral("Could not send SMS to +12125551212 using GV")));

    http.clearRequests();
    // The tokens left by the failed run are still good, so a single request is enough.
    http.script("/voice/m/x?m=sms", {FakeHttp::ok("{\"send_sms_response\":0,}")});
    EXPECT_TRUE(gv->sendSMSwithRetry(QStringLiteral("hi"), QStringLiteral("+12125551212")));
    EXPECT_EQ(http.trail(), QStringList{kSms});
}

TEST_F(GVInterfaceTest, InboxAndVoicemail)
{
    EXPECT_FALSE(gv->recvSMS().has_value());
    gv->getVoiceMailList();
    EXPECT_TRUE(http.requests().empty());
    EXPECT_FALSE(log().contains(QStringLiteral("Voice")));

    prime();
    http.always("/voice/inbox/recent/sms", FakeHttp::ok(""));
    // An empty page is a valid result and differs from the missing value returned without a login
    // token.
    const auto page = gv->recvSMS();
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->isEmpty());
    EXPECT_EQ(last().headers, authOnly("tok-secret"));

    // One failure and then one success, for the two calls below.
    http.script("/voice/m/x?m=list", {FakeHttp::status(500), FakeHttp::ok("{\"messages\":[]}")});
    gv->getVoiceMailList();
    EXPECT_TRUE(log().contains(QStringLiteral("Getting Voice Mail failed")));
    gv->getVoiceMailList();
    EXPECT_TRUE(log().contains(QStringLiteral("Voice mail response: {\"messages\":[]}")));
    EXPECT_EQ(last().url, QStringLiteral("https://gv.test/voice/m/x?m=list&l=voicemail&o=0&lm=10"));
    EXPECT_EQ(last().headers, authAndAgent("tok-secret"));
    EXPECT_EQ(last().body, "{\"gvx\":\"gvx-secret\"}");
}

TEST_F(GVInterfaceTest, EmptyResponseBodyIsLoggedAsEmptyText)
{
    prime();
    for (const QByteArray &body : {QByteArray(), QByteArray("")}) {
        http.always("/voice/inbox/recent/sms", FakeHttp::ok(body));
        ASSERT_TRUE(gv->recvSMS().has_value());
    }
    EXPECT_EQ(log().count(QStringLiteral("recv sms:\n\n")), 2) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("(null)")));
}

// ---- secrets ----

TEST_F(GVInterfaceTest, NoSecretReachesTheLog)
{
    // A service that echoes secrets back wherever it can.
    http.always("/voice/m/x?m=list", FakeHttp::ok("{\"gvx\":\"gvx-secret\",\"auth\":\"tok-secret\",\"p\":\"pw-secret\"}"));
    http.always("/voice/call/connect/", FakeHttp::ok("{\"ok\":true,\"_rnr_se\":\"rnr/se+tok\"}"));
    http.always("/voice/call/cancel/", FakeHttp::ok("{\"ok\" : true}"));
    http.always("/voice/m/x?m=sms", FakeHttp::ok("{\"send_sms_response\":0,}"));
    // The order follows the dependencies: the rnr_se token needs the login, the callbacks need the
    // rnr_se token, and the access number call fetches the gvx cookie along the way.
    ASSERT_TRUE(gv->getAuthToken());
    ASSERT_TRUE(gv->getRNRSE());
    ASSERT_FALSE(gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212")).isNull());
    ASSERT_TRUE(gv->setupGVCallback(QStringLiteral("12125551212")));
    ASSERT_TRUE(gv->cancelGVCallback());
    ASSERT_TRUE(gv->sendSMSwithRetry(QStringLiteral("hi"), QStringLiteral("12125551212")));
    gv->getVoiceMailList();
    gv->logOut();

    const QString text = log();
    // The rnr_se token is searched for both raw and percent-encoded, because it arrives in an
    // answer in one form and leaves in a body in the other.
    for (const char *secret : {"tok-secret", "sid-secret", "lsid-secret", "rnr/se+tok", "rnr%2Fse%2Btok", "gvx-secret", "pw-secret"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
    // These masked lines prove that the places where secrets pass were really logged; an empty log
    // would satisfy the loop above too.
    for (const char *line : {"get auth token\nSID=<hidden>\nLSID=<hidden>\nAuth=<hidden>\n", "rnrse token: <hidden>",
                             "GVX cookie found: <hidden>", "&_rnr_se=<hidden>", "Voice mail response: {\"gvx\":\"<hidden>\""})
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
}

// ---- threads ----

TEST_F(GVInterfaceTest, SettingsChangeWhileAWorkerDials)
{
    // Tokens are fetched before the worker starts, so it begins with dialling rather than with a
    // login.
    prime();
    std::atomic<int> got{0};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            if (gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212")) == QLatin1String("12125550100"))
                ++got;
    });
    // Both phone numbers are valid at every step. A dial that met an invalid one would return null
    // and lower the count.
    for (int i = 0; i < 50; ++i) {
        gv->setUserName(i % 2 ? QStringLiteral("jane") : QStringLiteral("john"));
        gv->setiPhoneNumber(i % 2 ? QStringLiteral("6465550000") : QStringLiteral("6465550001"));
        gv->setCallbackNumber(QString());
        gv->setGVBalance(QStringLiteral("$0"));
        (void)gv->callbackNumber();
    }
    // The worker uses gv and got by reference, so it must end before the count is read and before
    // the fixture is torn down.
    worker.join();
    EXPECT_EQ(got.load(), 50);
}

} // namespace

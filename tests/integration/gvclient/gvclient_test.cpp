// The Google Voice client over the real transport against the real gv-service.
#include "Fakes.h"
#include "GVInterface.h"
#include "GVResponseScanner.h"
#include "GvServiceProcess.h"
#include "Logger.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"
#include "http/CurlTransport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using testing_support::GvServiceProcess;

namespace {

// The service's whole world for these tests, and the source of the expected values below. The
// password holds a space, '+', '&' and '%' so that a missed form escape breaks the login, and the
// inbox has an apostrophe and "x & y <z>" so that a missed unescape shows in the output.
// 12125551212 has an access number of its own; 13105550123 has none and gets one starting with
// defaultAccessPrefix.
const char kConfig[] = R"({
  "mailDomain": "example.com",
  "accounts": [{
    "email": "ann+gv@example.com",
    "password": "p@ss w+rd&%",
    "gvNumber": "16465550000",
    "balance": "$4.20",
    "accessNumbers": {"12125551212": "16465550100"},
    "defaultAccessPrefix": "1646555",
    "inbox": [{"name": "Ann O'Neil", "number": "+12125551212", "text": "hi"},
              {"name": "Bo", "number": "+13105551234", "text": "x & y <z>"}],
    "voicemails": [{"name": "Bob", "number": "+13105550123", "transcript": "call me", "durationSeconds": 7}]
  }]
})";
// Must stay equal to the email and password in kConfig, or the logins below are refused.
const QString kUser = QStringLiteral("ann+gv@example.com");
const QString kPassword = QStringLiteral("p@ss w+rd&%");

// Expected trail() entries, "METHOD endpoint". The endpoint keeps the m= part of the query, which
// is what tells a call from an SMS on /voice/m/x, and leaves out the other parameters.
const QString kLogin = QStringLiteral("POST /accounts/ClientLogin");
const QString kSignOut = QStringLiteral("GET /voice/account/signout");
const QString kGvxPage = QStringLiteral("GET /voice/m");
const QString kCall = QStringLiteral("POST /voice/m/x?m=call");
const QString kUnread = QStringLiteral("GET /voice/request/unread");
const QString kConnect = QStringLiteral("POST /voice/call/connect/");
const QString kSms = QStringLiteral("POST /voice/m/x?m=sms");

// One service process serves the whole suite because starting it is slow (a first CA may take many
// seconds). Isolation comes from SetUp(), which resets the service and builds a new client, so
// tests may run in any order.
class GvClientTest : public ::testing::Test {
protected:
    // Runs once per suite, and so again for GvClientRetry, which inherits it and reuses the same
    // static pointers after the previous suite has torn them down.
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        service_ = new GvServiceProcess;
        // On failure service_ stays non-null but has an empty base URL, which is why SetUp()
        // checks both.
        ASSERT_TRUE(service_->startWithAccounts(QStringLiteral(GV_SERVICE_PATH), dir_->path(), kConfig));
    }
    static void TearDownTestSuite()
    {
        // The service goes first: its destructor stops the process, which keeps its state inside
        // the directory that dir_ then removes.
        delete service_;
        delete dir_;
        service_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(service_, nullptr);
        ASSERT_FALSE(service_->baseUrl().isEmpty());
        // Empties the request journal, so trails and connection counts start from nothing in each
        // test.
        service_->reset();
        client(rv::CurlTransport::Options{});
    }

    // A fresh client (no credentials) over a fresh transport trusting the service's CA.
    void client(rv::CurlTransport::Options options)
    {
        // The old client is destroyed before the transport it was built on is replaced.
        gv.reset();
        if (options.caFile.isEmpty())
            options.caFile = service_->caFile();
        // The fixture owns the transport and the services hold only a raw pointer to it, so the
        // pointer has to be set before the client is built from them.
        transport = std::make_unique<rv::CurlTransport>(options);
        p.services.http = transport.get();
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{service_->baseUrl(), QStringLiteral("example.com")});
        gv->setUserName(kUser);
        gv->setPassword(kPassword);
        // Deliberately in display form: requests are expected to carry it as 16465550000, the same
        // digits as gvNumber in kConfig.
        gv->setiPhoneNumber(QStringLiteral("(646) 555-0000"));
        gv->setCallbackNumber(QString());
    }

    // Gives the client a login token and a gvx cookie, then clears the journal. The reset leaves
    // the issued credentials valid, so a following access number request starts directly with its
    // call and the trail shows only what the test itself caused.
    void primeAccessTokens()
    {
        ASSERT_TRUE(gv->getAuthToken());
        ASSERT_TRUE(gv->getGVXCookie());
        service_->reset();
    }

    // Needs at least one client request since the last reset, as last() on an empty array is not
    // allowed. Control requests do not appear in the journal, so asking for it does not change the
    // answer.
    QJsonObject lastRequest() const { return service_->requests().last().toObject(); }

    static GvServiceProcess *service_;
    static QTemporaryDir *dir_;
    // Declared in order of dependence: members are destroyed in reverse, so the client goes before
    // the transport and the transport before the services pointing at it.
    testing_support::FakePlatform p;
    std::unique_ptr<rv::CurlTransport> transport;
    std::unique_ptr<GVInterface> gv;
};

GvServiceProcess *GvClientTest::service_ = nullptr;
QTemporaryDir *GvClientTest::dir_ = nullptr;

// Follows the cost of a lookup through three states: no credentials (login, gvx page, call), a
// cached number (nothing), and an uncached number with credentials in hand (the call alone).
TEST_F(GvClientTest, ColdDirectDialIsThreeRequestsOnOneConnectionThenCacheThenOne)
{
    gv->accessNumberCache().setEnableAccessNumberCache(true);
    EXPECT_EQ(gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212")), QStringLiteral("16465550100"));
    EXPECT_EQ(service_->trail(), (QStringList{kLogin, kGvxPage, kCall}));
    // A count of 1 shows the three requests shared a kept-alive connection instead of opening one
    // apiece.
    EXPECT_EQ(service_->connections(), 1);
    // The balance is already known here: no separate billing request appears, and the last request
    // is still the call examined below.
    EXPECT_EQ(gv->gvBalance(), QStringLiteral("$4.20"));

    // Only the named headers, plus what HTTP itself needs and the stored cookie.
    const QJsonObject call = lastRequest();
    EXPECT_EQ(call[QStringLiteral("query")].toString(), QStringLiteral("m=call&n=12125551212&f=16465550000&v=6"));
    QStringList names = call[QStringLiteral("headers")].toObject().keys();
    names.sort();
    // An exact match, so a header that libcurl adds by default, such as Accept or a form
    // Content-Type on a POST, fails the test.
    EXPECT_EQ(names, (QStringList{"authorization", "content-length", "cookie", "host", "user-agent"}));
    EXPECT_TRUE(call[QStringLiteral("headers")][QStringLiteral("cookie")].toString().startsWith(QStringLiteral("gvx=")));
    EXPECT_TRUE(call[QStringLiteral("body")].toString().startsWith(QStringLiteral("{\"gvx\":\"")));

    // Clears only the service's journal; the client keeps its cache and credentials.
    service_->reset();
    EXPECT_EQ(gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212")), QStringLiteral("16465550100"));
    EXPECT_TRUE(service_->trail().isEmpty()) << "a cache hit sends nothing";

    // Not in the cache, so it must be asked for, but the stored token and cookie spare the login
    // and the page.
    const QString other = gv->getGVAccessNumberwithRetry(QStringLiteral("13105550123"));
    EXPECT_TRUE(other.startsWith(QStringLiteral("1646555"))) << other.toStdString();
    EXPECT_EQ(service_->trail(), QStringList{kCall});
}

TEST_F(GvClientTest, LoginTokensAndCookie)
{
    gv->setPassword(QStringLiteral("wrong"));
    EXPECT_FALSE(gv->getAuthToken());
    EXPECT_FALSE(gv->hasAuthToken());
    gv->setPassword(kPassword);
    ASSERT_TRUE(gv->getAuthToken());
    // Both escaped: unescaped, the '+' would arrive as a space and '&' would split the form, and
    // the service would refuse the password. Its journal keeps the field, never the password.
    EXPECT_EQ(lastRequest()[QStringLiteral("body")].toString(),
              QStringLiteral("Email=ann%2Bgv%40example.com&Passwd=********&service=grandcentral&source=Tidekit"));
    // libcurl gives a POST body a form Content-Type unless told otherwise, so its absence has to
    // be arranged by the client.
    EXPECT_FALSE(lastRequest()[QStringLiteral("headers")].toObject().contains(QStringLiteral("content-type")));
    EXPECT_TRUE(gv->getRNRSE());
    EXPECT_TRUE(gv->getGVXCookie());
    EXPECT_EQ(gv->gvPhoneNumber(), QStringLiteral("16465550000"));
    gv->logOut();
    EXPECT_FALSE(gv->hasAuthToken());
    // In call order: the refused login, the good one, the unread page for the rnrse value, the
    // page for the gvx cookie, the billing page for the phone number, and the sign-out.
    EXPECT_EQ(service_->trail(), (QStringList{kLogin, kLogin, kUnread, kGvxPage, QStringLiteral("GET /voice/b/0/m/billing"), kSignOut}));
    EXPECT_EQ(service_->connections(), 1);
}

// One row of the retry table: the faults to plant once the client is primed, the exact requests
// expected afterwards, and whether a number comes out in the end.
struct RetryCase {
    const char *name;
    std::function<void(const GvServiceProcess &)> faults;
    QStringList trail;
    bool found;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of the
// struct's raw bytes.
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

// A suite of its own to GoogleTest, so it gets its own service process through the inherited
// SetUpTestSuite().
class GvClientRetry : public GvClientTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(GvClientRetry, AccessNumberRequestSequence)
{
    const RetryCase &c = GetParam();
    primeAccessTokens();
    // Planted after priming, so that the login and page fetch there cannot use up a fault meant
    // for the sequence under test.
    c.faults(*service_);
    const QString access = gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212"));
    // A null string is how the client reports that every attempt failed.
    EXPECT_EQ(access.isNull(), !c.found);
    if (c.found) {
        EXPECT_EQ(access, QStringLiteral("16465550100"));
    }
    const QStringList trail = service_->trail();
    EXPECT_EQ(trail, c.trail);
    // Three attempts cost nine requests at most: call, page, login, page, call, sign-out, login,
    // page, call.
    EXPECT_LE(trail.size(), 9);
}

// The client climbs in steps. A failed call renews the gvx cookie and calls again. If the page
// fails too, it logs in and fetches the page once more before the second call. If that call fails,
// it signs out, logs in afresh, fetches the page and makes the third and last call. The
// single-fault cases stop at the first step; expired_login needs the second.
INSTANTIATE_TEST_SUITE_P(
    Faults, GvClientRetry,
    ::testing::Values(
        RetryCase{"server_error_once", [](const GvServiceProcess &s) { s.fault("/voice/m/x?m=call", "status", 1, 500); },
                  {kCall, kGvxPage, kCall}, true},
        RetryCase{"stale_gvx",
                  [](const GvServiceProcess &s) { s.post(QStringLiteral("/_control/expire"), {{"credential", "gvx"}}); },
                  {kCall, kGvxPage, kCall}, true},
        RetryCase{"dropped_connection", [](const GvServiceProcess &s) { s.fault("/voice/m/x?m=call", "drop"); },
                  {kCall, kGvxPage, kCall}, true},
        RetryCase{"truncated_answer", [](const GvServiceProcess &s) { s.fault("/voice/m/x?m=call", "truncate"); },
                  {kCall, kGvxPage, kCall}, true},
        RetryCase{"redirect_not_followed", [](const GvServiceProcess &s) { s.fault("/voice/m/x?m=call", "redirect"); },
                  {kCall, kGvxPage, kCall}, true},
        RetryCase{"undecodable_value", [](const GvServiceProcess &s) { s.fault("/voice/m/x?m=call", "non-utf8"); },
                  {kCall, kGvxPage, kCall}, true},
        RetryCase{"expired_login",
                  [](const GvServiceProcess &s) { s.post(QStringLiteral("/_control/expire"), {{"credential", "all"}}); },
                  {kCall, kGvxPage, kLogin, kGvxPage, kCall}, true},
        RetryCase{"third_attempt",
                  [](const GvServiceProcess &s) {
                      // Trace: call 1 is garbage, the page answers 403 and so forces a login, the
                      // next page works, call 2 uses up the second garbage answer, and after
                      // sign-out, login and page call 3 succeeds.
                      s.fault("/voice/m", "status", 1, 403);
                      s.fault("/voice/m/x?m=call", "garbage", 2);
                  },
                  {kCall, kGvxPage, kLogin, kGvxPage, kCall, kSignOut, kLogin, kGvxPage, kCall}, true},
        RetryCase{"all_nine_fail",
                  [](const GvServiceProcess &s) {
                      // Same path as third_attempt, but a count of -1 keeps the call fault in
                      // force through the third call, so the sequence ends without a number and
                      // without a tenth request.
                      s.fault("/voice/m", "status", 1, 403);
                      s.fault("/voice/m/x?m=call", "missing-keys", -1);
                  },
                  {kCall, kGvxPage, kLogin, kGvxPage, kCall, kSignOut, kLogin, kGvxPage, kCall}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// An SMS recovers from an expired login by the same steps as an access number request, with the
// SMS in place of the call.
TEST_F(GvClientTest, SmsRetryAndEscapingSeenByTheService)
{
    primeAccessTokens();
    service_->post(QStringLiteral("/_control/expire"), {{"credential", "all"}});
    // The last two bytes are UTF-8 for an accented e, expected in the query as %C3%A9. The '&'
    // would cut the txt parameter short if it were not escaped.
    const QString text = QString::fromUtf8("hi & bye \xc3\xa9");
    EXPECT_TRUE(gv->sendSMSwithRetry(text, QStringLiteral("+12125551212")));
    EXPECT_EQ(service_->trail(), (QStringList{kSms, kGvxPage, kLogin, kGvxPage, kSms}));
    EXPECT_EQ(lastRequest()[QStringLiteral("query")].toString(),
              QStringLiteral("m=sms&n=%2B12125551212&txt=hi%20%26%20bye%20%C3%A9"));
    // Checks the other direction: what the service decoded and stored equals the text and number
    // before escaping.
    const QJsonArray sms = service_->get(QStringLiteral("/_control/sms"))[QStringLiteral("sms")].toArray();
    ASSERT_FALSE(sms.isEmpty());
    EXPECT_EQ(sms.last()[QStringLiteral("recipient")].toString(), QStringLiteral("+12125551212"));
    EXPECT_EQ(sms.last()[QStringLiteral("text")].toString(), text);
}

// setupGVCallback() does not renew a stale rnrse value itself; it fails after one request, and the
// caller renews and tries once more. The test plays that caller.
TEST_F(GvClientTest, CallbackWithItsSingleRenewalThenCancel)
{
    ASSERT_TRUE(gv->getAuthToken());
    ASSERT_TRUE(gv->getRNRSE());
    service_->reset();
    service_->post(QStringLiteral("/_control/expire"), {{"credential", "rnrse"}});
    const QString target = QStringLiteral("+1 212 555 1212");
    bool ok = gv->setupGVCallback(target);
    EXPECT_FALSE(ok);
    // The cheap renewal comes first, and a login is made only if it fails. Here the login token is
    // still good, so the trail has a single unread page between the two connects.
    bool token = gv->getRNRSE();
    if (!token && gv->getAuthToken())
        token = gv->getRNRSE();
    ASSERT_TRUE(token);
    EXPECT_TRUE(gv->setupGVCallback(target));
    EXPECT_EQ(service_->trail(), (QStringList{kConnect, kUnread, kConnect}));
    // Read from the journal in encoded form, since decoding would hide whether the '+' and the
    // spaces were escaped. The number travels as typed, without being reduced to digits.
    const QUrlQuery form(lastRequest()[QStringLiteral("body")].toString());
    EXPECT_EQ(form.queryItemValue(QStringLiteral("outgoingNumber"), QUrl::FullyEncoded), QStringLiteral("%2B1%20212%20555%201212"));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("forwardingNumber")), QStringLiteral("16465550000"));
    const QJsonArray callbacks = service_->get(QStringLiteral("/_control/callbacks"))[QStringLiteral("callbacks")].toArray();
    ASSERT_FALSE(callbacks.isEmpty());
    EXPECT_EQ(callbacks.last()[QStringLiteral("target")].toString(), target);
    EXPECT_EQ(callbacks.last()[QStringLiteral("state")].toString(), QStringLiteral("pending"));

    // Cancelling changes the state of the existing record, which stays last in the service's list.
    EXPECT_TRUE(gv->cancelGVCallback());
    const QJsonArray after = service_->get(QStringLiteral("/_control/callbacks"))[QStringLiteral("callbacks")].toArray();
    EXPECT_EQ(after.last()[QStringLiteral("state")].toString(), QStringLiteral("cancelled"));
}

// The name in the inbox has an apostrophe, so the scanner must match it in whatever form the page
// carries it to find the number beside it.
TEST_F(GvClientTest, InboxPageFindsTheSendersNumber)
{
    ASSERT_TRUE(gv->getAuthToken());
    const auto page = gv->recvSMS();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(GVResponseScanner::parseSMSData(*page, QStringLiteral("Ann O'Neil")), QStringLiteral("+12125551212"));
}

// A certificate signed by a different CA must stop the connection before a request gets through,
// so the service's journal has to stay empty.
TEST_F(GvClientTest, WrongCaIsRefused)
{
    QTemporaryDir otherDir;
    QString otherCa;
    {
        // A second service runs only long enough to create its own CA. The block's end stops it,
        // while the CA file lives on in otherDir.
        GvServiceProcess other;
        ASSERT_TRUE(other.start(QStringLiteral(GV_SERVICE_PATH), otherDir.filePath(QStringLiteral("state"))));
        otherCa = other.caFile();
    }
    rv::CurlTransport::Options options;
    options.caFile = otherCa;
    // client() fills in the running service's CA only when caFile is empty, so this one is kept.
    client(options);
    EXPECT_FALSE(gv->getAuthToken());
    // getAuthToken() is false for a bad password too. Sending directly shows the cause: no
    // response was received and the transport reports an error.
    rv::HttpRequest probe;
    probe.url = service_->baseUrl() + QStringLiteral("/accounts/ServiceLogin");
    const rv::HttpResponse r = transport->send(probe);
    EXPECT_FALSE(r.received);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_TRUE(service_->trail().isEmpty());

    // The CA can also come from the environment.
    qputenv("RINGVANE_GV_CA_FILE", service_->caFile().toUtf8());
    client(rv::CurlTransport::Options{});
    qputenv("RINGVANE_GV_CA_FILE", otherCa.toUtf8());
    {
        // Built directly and not through client(), which would put a CA file in the options and
        // leave the environment out of play.
        rv::CurlTransport fromEnvironment;
        p.services.http = &fromEnvironment;
        EXPECT_FALSE(gv->getAuthToken());
        // Put back before the block ends, or the services would point at a destroyed transport.
        p.services.http = transport.get();
    }
    // The environment belongs to the whole test process, so later tests would inherit the
    // variable.
    qunsetenv("RINGVANE_GV_CA_FILE");
    EXPECT_TRUE(service_->trail().isEmpty());
}

// The answer is delayed by 20000 ms against a limit of 1000 ms. The fault has a count of 1, so
// only the first login meets it.
TEST_F(GvClientTest, SlowServiceIsCutOffByTheTimeLimit)
{
    rv::CurlTransport::Options options;
    options.totalTimeoutMs = 1000;
    client(options);
    ASSERT_TRUE(service_->fault("/accounts/ClientLogin", "slow", 1, 0, 20000));
    EXPECT_FALSE(gv->getAuthToken());
    service_->reset(); // cuts the slow answer short
    EXPECT_TRUE(gv->getAuthToken()) << "the transport recovers after a cut-off request";
}

// Uses the password, login token, gvx and rnrse values in one logged session, then takes the
// values the service received and searches the log file for them.
TEST_F(GvClientTest, NoSecretInTheLogAfterAFullRun)
{
    QTemporaryDir root;
    // Sends the log below a temporary root, where the test can read it; set before logging is
    // switched on.
    qputenv("RINGVANE_ROOT", root.path().toUtf8());
    Logger::sharedInstance().setEnableLogging(true);
    gv->accessNumberCache().setEnableAccessNumberCache(true);

    EXPECT_FALSE(gv->getGVAccessNumberwithRetry(QStringLiteral("12125551212")).isNull());
    EXPECT_TRUE(gv->getRNRSE());
    EXPECT_TRUE(gv->setupGVCallback(QStringLiteral("12125551212")));
    EXPECT_TRUE(gv->cancelGVCallback());
    EXPECT_TRUE(gv->sendSMSwithRetry(QStringLiteral("hello"), QStringLiteral("12125551212")));
    EXPECT_TRUE(gv->recvSMS().has_value());
    gv->getVoiceMailList();
    EXPECT_FALSE(gv->gvPhoneNumber().isNull());
    gv->logOut();
    Logger::sharedInstance().setEnableLogging(false);
    qunsetenv("RINGVANE_ROOT");

    // Every secret value as the service saw it.
    QStringList secrets{kPassword, GVInterface::escape(kPassword)};
    for (const QJsonValue &r : service_->requests()) {
        // The token is what follows the first '='. Without one, indexOf() gives -1 and the whole
        // header value is taken.
        const QString auth = r[QStringLiteral("headers")][QStringLiteral("authorization")].toString();
        if (!auth.isEmpty())
            secrets << auth.mid(auth.indexOf(QLatin1Char('=')) + 1);
        const QString body = r[QStringLiteral("body")].toString();
        // Cuts the value out of the JSON: the prefix is 8 characters and the closing quote and
        // brace are 2. For {"gvx":"abc"}, 13 characters long, that is mid(8, 3), "abc".
        if (body.startsWith(QStringLiteral("{\"gvx\":\"")))
            secrets << body.mid(8, body.size() - 10);
        // Kept both as sent and decoded, because a log line could hold either form.
        const QString rnrse = QUrlQuery(body).queryItemValue(QStringLiteral("_rnr_se"), QUrl::FullyEncoded);
        if (!rnrse.isEmpty())
            secrets << rnrse << QUrl::fromPercentEncoding(rnrse.toUtf8());
    }
    secrets.removeDuplicates();
    // Guards against a search that finds nothing because it looked for nothing: password, escaped
    // password, login token, gvx and rnrse make five.
    ASSERT_GE(secrets.size(), 5);

    QFile file(root.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    // A failure reports only the secret's length, so the test output does not leak it in turn.
    for (const QString &secret : secrets)
        EXPECT_FALSE(log.contains(secret)) << "secret in the log: " << secret.size() << " characters";
    // An empty log would pass the search above, so these lines prove that the session was
    // recorded, with the login answer's values masked.
    EXPECT_TRUE(log.contains(QStringLiteral("get auth token\nSID=<hidden>\nLSID=<hidden>\nAuth=<hidden>\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("Access number: 16465550100 Balance: $4.20")));
    EXPECT_TRUE(log.contains(QStringLiteral("Logout finished.")));
}

// `ringvane gv ...` as a person runs it: account from the settings file under the device root.
TEST_F(GvClientTest, CommandLineExitStatusesAndNoSecretsPrinted)
{
    QTemporaryDir root;
    const QString settings = root.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"));
    // Rewrites the whole settings file; the next run of the tool reads it, which is how the test
    // changes the password between runs.
    auto writeSettings = [&](const QString &password) {
        ASSERT_TRUE(rv::plist::writeFile(settings, QVariantMap{{"username", kUser}, {"password", password},
                                                               {"phoneNumber", "(646) 555-0000"}, {"cacheAccessNumbers", true}}));
    };
    // The tool inherits the normal environment, with its root, service address and CA pointed at
    // the test's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
    env.insert(QStringLiteral("RINGVANE_GV_BASE_URL"), service_->baseUrl());
    env.insert(QStringLiteral("RINGVANE_GV_CA_FILE"), service_->caFile());
    QString printed;
    // Runs the tool as a separate process and returns its exit status and standard output. Both
    // output streams are also added to `printed`, as a secret could slip out on either.
    auto ringvane = [&](const QStringList &args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(RINGVANE_BIN_DIR "/ringvane"), QStringList{QStringLiteral("gv")} + args);
        EXPECT_TRUE(p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        printed += out + QString::fromUtf8(p.readAllStandardError());
        return std::make_pair(p.exitCode(), out);
    };

    writeSettings(kPassword);
    // The statuses told apart here are 0 for success and 2 for unusable arguments: a number too
    // short, a message without text, an unknown command. A refused login, tested further down,
    // gives 1.
    struct Case {
        QStringList args;
        int status;
        QString shows;
    };
    const Case cases[] = {
        {{"login"}, 0, "credentials valid"},
        {{"access-number", "(212) 555-1212"}, 0, "access number:  16465550100"},
        {{"number"}, 0, "Google Voice number:  (646) 555-0000"},
        {{"sms", "send", "+12125551212", "hello there"}, 0, "sent to +12125551212"},
        // Each sender with the text of its own conversation, unescaped.
        {{"sms", "inbox"}, 0, "Ann O'Neil  (212) 555-1212  hi\nBo          (310) 555-1234  x & y <z>\n"},
        {{"voicemail"}, 0, "call me"},
        {{"callback", "212-555-1212"}, 0, "callback requested"},
        // The service's answer says nothing of whether one was pending, and neither does the tool.
        {{"cancel"}, 0, "asked the service to cancel any pending callback (it does not say whether one was pending)"},
        {{"access-number", "12"}, 2, ""},
        {{"sms", "send", "+12125551212"}, 2, ""},
        {{"frobnicate"}, 2, ""},
    };
    for (const Case &c : cases) {
        const auto [status, out] = ringvane(c.args);
        EXPECT_EQ(status, c.status) << c.args.join(' ').toStdString();
        EXPECT_TRUE(out.contains(c.shows)) << c.args.join(' ').toStdString() << ": " << out.toStdString();
    }
    // The access number came from the cache file the first run wrote: nothing sent.
    service_->reset();
    // Written differently from the first run's "(212) 555-1212" but the same number, so it must
    // hit the same cache entry. Being a new process, it can know the number only from disk, and it
    // does not even log in.
    EXPECT_EQ(ringvane({QStringLiteral("access-number"), QStringLiteral("2125551212")}).first, 0);
    EXPECT_TRUE(service_->trail().isEmpty()) << service_->trail().join(QLatin1String(", ")).toStdString();

    writeSettings(QStringLiteral("wrong"));
    EXPECT_EQ(ringvane({QStringLiteral("login")}).first, 1);

    QStringList secrets{kPassword, GVInterface::escape(kPassword)};
    // Limits the journal to the callback run below, whose login token and rnrse value are then
    // collected. The right password must be restored first, or there would be neither.
    service_->reset();
    writeSettings(kPassword);
    ringvane({QStringLiteral("callback"), QStringLiteral("2125551212")});
    for (const QJsonValue &r : service_->requests()) {
        const QString auth = r[QStringLiteral("headers")][QStringLiteral("authorization")].toString();
        if (!auth.isEmpty())
            secrets << auth.mid(auth.indexOf(QLatin1Char('=')) + 1);
        const QString rnrse = QUrlQuery(r[QStringLiteral("body")].toString()).queryItemValue(QStringLiteral("_rnr_se"), QUrl::FullyEncoded);
        if (!rnrse.isEmpty())
            secrets << rnrse << QUrl::fromPercentEncoding(rnrse.toUtf8());
    }
    // One fewer than in the log test, since a callback sends no gvx value: password, escaped
    // password, login token and rnrse.
    ASSERT_GE(secrets.size(), 4);
    for (const QString &secret : secrets)
        EXPECT_FALSE(printed.contains(secret)) << "a secret was printed (" << secret.size() << " characters)";
}

} // namespace

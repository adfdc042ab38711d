// Every request the Google Voice client makes, meeting every fault the service can show, over
// the real transport with a short time limit: the operation ends in its promised result, and the
// dial path built on it ends in its promised notice, fallback and pending-flag state, with the
// access-number cache file untouched. The tables below are also the tables of
// docs/robustness.md; FaultMatrixDoc keeps the two in step.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "GVResponseScanner.h"
#include "GvServiceProcess.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"
#include "http/CurlTransport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>

using testing_support::FakePlatform;
using testing_support::GvServiceProcess;

namespace {

// Crosses client operations, and then whole dial paths, with one list of service faults and
// compares each outcome with a table. For every pair the test resets the shared service, builds a
// new client, brings it to the state the operation needs, sets the fault and only then runs the
// operation, so the fault meets just the request under test. The dial-path test does the same
// through the dial handler and reads the screen, dialler and flag. Both tables are also rendered
// as Markdown and compared with the document, so a changed expectation has to be changed there
// too.
const char kConfig[] = R"({
  "mailDomain": "example.com",
  "accounts": [{
    "email": "ann@example.com",
    "password": "s3cret pw",
    "gvNumber": "16465550000",
    "balance": "$4.20",
    "accessNumbers": {"12125551212": "16465550100"},
    "inbox": [{"name": "Ann O'Neil", "number": "+12125551212", "text": "hi"}],
    "voicemails": [{"name": "Bob", "number": "+13105550123", "transcript": "call me", "durationSeconds": 7}]
  }]
})";

// The time limit of a request that meets a slow answer: short enough to keep the slow rows
// cheap. Only that request runs on it; it times out however slow the machine is.
constexpr long kTimeLimitMs = 1500;
// Every other request (a case's setup, the dial path's steps before and after the faulted one,
// the faulted request meeting a fault that is not about time) must not time out on a loaded
// machine: its TLS handshake under a sanitizer may take seconds there.
constexpr long kPatientLimitMs = 60000;
// Far past the limit: a client that waited for it would see a whole, good answer.
constexpr int kSlowMs = 30000;

// One way the service can misbehave. `name` is for traces and output, `kind` is what the service
// is told, and `status` matters only for the "status" kind; the others leave it 0.
struct Fault {
    const char *name;
    const char *kind;
    int status;
    bool spoilsContent; // a whole 200 answer whose content is bad, rather than no usable answer
};

// The first six leave the client without a usable answer and share one expected result per
// operation. The last two arrive as complete 200 answers and have a column each.
const Fault kFaults[] = {
    {"403", "status", 403, false},        {"500", "status", 500, false},
    {"redirect", "redirect", 0, false},   {"slow", "slow", 0, false},
    {"drop", "drop", 0, false},           {"truncate", "truncate", 0, false},
    {"non-UTF-8", "non-utf8", 0, true},   {"missing keys", "missing-keys", 0, true},
};

// Bit flags, so each value has to stay a power of two. prepare() adds what a flag depends on:
// kCallback alone also signs in and fetches the rnr_se token.
enum Need { kNothing = 0, kLogin = 1, kRnrse = 2, kGvx = 4, kCallback = 8 };

// Declared early because Operation's run function takes a Client before the class is defined.
class Client;

// One table row: how to run an operation and the text its outcome must produce under each group of
// faults. Results are compared as strings, so the same words serve the test and the document.
struct Operation {
    const char *request;
    const char *endpoint; // as the service's fault selector names it
    const char *call;     // the client operation, for the table
    int needs;            // credentials fetched before the fault is set
    std::function<QString(Client &)> run;
    QString broken;      // no usable answer: status, redirect, time limit, dropped, truncated
    QString nonUtf8;     // 200, values not UTF-8
    QString missingKeys; // 200, the keys the client looks for absent
    QString expected(const Fault &f) const
    {
        // All faults without a usable answer are held to the same result, whether it was a status,
        // a redirect, a timeout or a broken connection.
        if (!f.spoilsContent)
            return broken;
        // Whatever isn't "non-utf8" is taken as missing keys, so another content-spoiling fault
        // would need its own branch and column.
        return QLatin1String(f.kind) == QLatin1String("non-utf8") ? nonUtf8 : missingKeys;
    }
};

// The real transport, remembering what went wrong with the last request that failed, so a
// setup step that fails says why. The requests to the endpoint that answers slowly go over a
// transport of their own with the short time limit; every other request has a generous one.
class RecordingTransport final : public rv::HttpTransport {
public:
    explicit RecordingTransport(const QString &caFile)
        : patient_(options(caFile, kPatientLimitMs)), hasty_(options(caFile, kTimeLimitMs))
    {
    }
    rv::HttpResponse send(const rv::HttpRequest &request) override
    {
        rv::CurlTransport &inner = !slowEndpoint.isEmpty() && endpointOf(request.url) == slowEndpoint ? hasty_ : patient_;
        rv::HttpResponse r = inner.send(request);
        if (!r.received || r.status != 200)
            lastFailure = QStringLiteral("%1 %2: %3").arg(QLatin1String(request.method), request.url,
                                                          r.received ? QString::number(r.status) : r.error);
        return r;
    }
    // The client looks a cookie up right after the request that set it, whichever carried it.
    QList<rv::HttpCookie> cookies() const override { return patient_.cookies() + hasty_.cookies(); }
    // Opens the short-limit transport's connection ahead of the slow request, so that request
    // goes out at once on it instead of spending its limit on a TLS handshake; tried again
    // until it works, as a handshake on a loaded machine may take longer than that limit.
    bool warmUp(const QString &baseUrl)
    {
        rv::HttpRequest page;
        page.url = baseUrl + QStringLiteral("/accounts/ServiceLogin");
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kPatientLimitMs) {
            const rv::HttpResponse r = hasty_.send(page);
            if (r.received)
                return true;
            lastFailure = QStringLiteral("GET %1: %2").arg(page.url, r.error);
        }
        return false;
    }
    QString lastFailure;
    // The endpoint, as the service's fault selector names it, that answers slowly; empty: none.
    QString slowEndpoint;

private:
    static rv::CurlTransport::Options options(const QString &caFile, long limitMs)
    {
        rv::CurlTransport::Options o;
        o.caFile = caFile;
        o.connectTimeoutMs = limitMs;
        o.totalTimeoutMs = limitMs;
        return o;
    }
    static QString endpointOf(const QString &url)
    {
        const QUrl u(url);
        const QString m = QUrlQuery(u).queryItemValue(QStringLiteral("m"));
        return m.isEmpty() ? u.path() : u.path() + QStringLiteral("?m=") + m;
    }

    rv::CurlTransport patient_;
    rv::CurlTransport hasty_;
};

// The pieces one case needs: a fresh transport (empty cookie store) and a fresh client.
class Client {
public:
    Client(FakePlatform &p, const GvServiceProcess &service) : p_(p), baseUrl_(service.baseUrl())
    {
        transport_ = std::make_unique<RecordingTransport>(service.caFile());
        p.services.http = transport_.get();
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{service.baseUrl(), QStringLiteral("example.com")});
        gv->setUserName(QStringLiteral("ann@example.com"));
        gv->setPassword(QStringLiteral("s3cret pw"));
        gv->setiPhoneNumber(QStringLiteral("(310) 555-9999"));
        gv->setCallbackNumber(QString());
        gv->accessNumberCache().setEnableAccessNumberCache(true);
    }
    ~Client() { p_.services.http = nullptr; }

    // Fetches the credentials an operation needs while the service still answers properly. Once a
    // step fails, `ok` stops the later ones from sending requests. With kGvx it signs in and gets
    // the cookie; with kCallback it signs in, gets the token and places a callback that can be
    // cancelled; with kNothing it sends nothing and returns true.
    bool prepare(int needs)
    {
        bool ok = true;
        // Every need includes the login. getAuthToken() can return true without having found a
        // token, as the login row shows, so the token itself is checked as well.
        if (needs & (kLogin | kRnrse | kGvx | kCallback))
            ok = ok && gv->getAuthToken() && gv->hasAuthToken();
        if (needs & (kRnrse | kCallback))
            ok = ok && gv->getRNRSE();
        if (needs & kGvx)
            ok = ok && gv->getGVXCookie();
        // Comes last because setting up the callback uses the token fetched above.
        if (needs & kCallback)
            ok = ok && gv->setupGVCallback(QStringLiteral("12125551212"));
        return ok;
    }

    // The last failed request and why; empty when none failed.
    QString lastFailure() const { return transport_->lastFailure; }
    // From now on the requests to `endpoint` run on the short time limit, when `f` is slow.
    // Sends a request of its own (before the fault is set, and before the log is cleared).
    bool meet(const char *endpoint, const Fault &f)
    {
        if (QLatin1String(f.kind) != QLatin1String("slow")) {
            transport_->slowEndpoint.clear();
            return true;
        }
        transport_->slowEndpoint = QLatin1String(endpoint);
        return transport_->warmUp(baseUrl_);
    }

    std::unique_ptr<GVInterface> gv;

private:
    FakePlatform &p_;
    QString baseUrl_;
    std::unique_ptr<RecordingTransport> transport_;
};

QString flagged(bool result, const char *yes, const char *no)
{
    return QLatin1String(result ? yes : no);
}

// The text the log gained while `work` ran.
QString logDuring(const std::function<void()> &work)
{
    // The path is looked up on each call because SetUp() sets RINGVANE_ROOT anew for each test.
    QFile log(rv::devicePath(QLatin1String(rv::paths::kLog)));
    // Remembers the old length, so that entries from earlier faults in the same file aren't taken
    // for this one's. A log that doesn't exist yet counts as empty.
    const qint64 before = log.exists() ? log.size() : 0;
    Logger::sharedInstance().setEnableLogging(true);
    work();
    Logger::sharedInstance().setEnableLogging(false);
    // No log file gives empty text, which the voicemail row reports as "no log entry".
    if (!log.open(QIODevice::ReadOnly))
        return {};
    log.seek(before);
    return QString::fromUtf8(log.readAll());
}

const std::vector<Operation> &operations()
{
    static const std::vector<Operation> table{
        {"login", "/accounts/ClientLogin", "getAuthToken", kNothing,
         [](Client &c) {
             const bool r = c.gv->getAuthToken();
             return flagged(r, "true", "false") + flagged(c.gv->hasAuthToken(), ", token", ", no token");
         },
         "false, no token", "true, no token", "true, no token"},
        {"rnr_se page", "/voice/request/unread", "getRNRSE", kLogin,
         [](Client &c) { return flagged(c.gv->getRNRSE(), "true", "false") + flagged(c.gv->hasRNRSE(), ", token", ", no token"); },
         "false, no token", "false, no token", "false, no token"},
        {"gvx page", "/voice/m", "getGVXCookie", kLogin,
         [](Client &c) {
             const bool r = c.gv->getGVXCookie();
             QString out = flagged(r, "true", "false") + flagged(c.gv->hasGVXCookie(), ", cookie", ", no cookie");
             // A cookie taken must be the one the service accepts.
             if (c.gv->hasGVXCookie() && c.gv->getGVDirectAccessNumber(QStringLiteral("12125551212")).isNull())
                 out += QStringLiteral(" (refused by the service)");
             return out;
         },
         // Not UTF-8: the transport hands the value on with replacement characters, so a cookie
         // is "found" that the service then refuses; the retry procedures end in failure all the same.
         "false, no cookie", "true, cookie (refused by the service)", "false, no cookie"},
        {"access number", "/voice/m/x?m=call", "getGVDirectAccessNumber", kGvx,
         [](Client &c) {
             const QString access = c.gv->getGVDirectAccessNumber(QStringLiteral("12125551212"));
             return (access.isNull() ? QStringLiteral("nothing") : access) + QStringLiteral(", balance ") +
                    (c.gv->gvBalance().isNull() ? QStringLiteral("nothing") : c.gv->gvBalance());
         },
         "nothing, balance N/A", "nothing, balance nothing", "nothing, balance nothing"},
        {"billing page", "/voice/b/0/m/billing", "getGVNumberOnline", kLogin,
         [](Client &c) {
             const bool r = c.gv->getGVNumberOnline();
             return flagged(r, "true", "false") + QStringLiteral(", balance ") +
                    (c.gv->gvBalance().isNull() ? QStringLiteral("nothing") : c.gv->gvBalance());
         },
         "false, balance N/A", "false, balance nothing", "false, balance nothing"},
        {"connect", "/voice/call/connect/", "setupGVCallback", kRnrse,
         [](Client &c) { return flagged(c.gv->setupGVCallback(QStringLiteral("12125551212")), "true", "false"); },
         "false", "false", "false"},
        {"cancel", "/voice/call/cancel/", "cancelGVCallback", kCallback,
         [](Client &c) { return flagged(c.gv->cancelGVCallback(), "true", "false"); }, "false", "false", "false"},
        {"sms send", "/voice/m/x?m=sms", "sendSMS", kGvx,
         [](Client &c) { return flagged(c.gv->sendSMS(QStringLiteral("hi"), QStringLiteral("12125551212")), "true", "false"); },
         "false", "false", "false"},
        {"inbox", "/voice/inbox/recent/sms", "recvSMS + parseSMSData", kLogin,
         [](Client &c) {
             const auto page = c.gv->recvSMS();
             if (!page)
                 return QStringLiteral("nothing");
             const QString number = GVResponseScanner::parseSMSData(*page, QStringLiteral("Ann O'Neil"));
             return QStringLiteral("page, sender ") + (number.isNull() ? QStringLiteral("not found") : number);
         },
         "nothing", "page, sender not found", "page, sender not found"},
        {"voicemail", "/voice/m/x?m=list", "getVoiceMailList", kGvx,
         [](Client &c) {
             const QString log = logDuring([&] { c.gv->getVoiceMailList(); });
             if (log.contains(QLatin1String("Getting Voice Mail failed")))
                 return QStringLiteral("log: failed");
             return log.contains(QLatin1String("Voice mail response: ")) ? QStringLiteral("log: answer")
                                                                         : QStringLiteral("no log entry");
         },
         "log: failed", "log: answer", "log: answer"},
    };
    return table;
}

// ---- the dial path ----

const QString kNoAccessNumber = QStringLiteral("GV Direct Dial Access Number could not be obtained");
// These texts are compared with the screen character by character and are printed in the document,
// so a reworded notice has to be changed here as well.
const QString kCallbackFailed = QStringLiteral("GV callback setup failed");
const QString kCancelFailed = QStringLiteral("Failed cancelling the GV call.");
const QString kInvalidOfflineNumber = QStringLiteral(
    "Invalid GV Phone Number in settings or phone number could not be obtained for offline dialing. Enter it in settings.");
// A carrier fallback has to place this text unchanged, while offline dialling converts it to
// 12125551212.
const QString kTyped = QStringLiteral("212-555-1212");

// One dial path with one faulted request. Its expected notice, calls and flag hold for all eight
// faults, so there is a single set of them and no column per fault.
struct DialCase {
    const char *request; // the faulted request
    const char *endpoint;
    const char *path;    // the dial path, for the table
    DialMode mode;
    DialMode backup;
    bool offlineNumber; // an offline Google Voice number is in the settings
    bool cancel;        // the user taps "Cancel Call" on the wait alert
    QString notice;     // the one notice left on screen; empty: none
    QStringList dialled;
    DialMode flag;
};

const std::vector<DialCase> &dialCases()
{
    // A freed flag goes with nothing dialled. The carrier backup leaves it reserved, the offline
    // backup moves it to offline dialling, and a failed cancel keeps it at callback because the
    // call still stands.
    static const std::vector<DialCase> table{
        {"login", "/accounts/ClientLogin", "direct dial, no backup", kDialModeGVDirect, kDialModeNone, false, false,
         kNoAccessNumber, {}, kDialModeNone},
        {"gvx page", "/voice/m", "direct dial, no backup", kDialModeGVDirect, kDialModeNone, false, false,
         kNoAccessNumber, {}, kDialModeNone},
        {"access number", "/voice/m/x?m=call", "direct dial, no backup", kDialModeGVDirect, kDialModeNone, false,
         false, kNoAccessNumber, {}, kDialModeNone},
        {"access number", "/voice/m/x?m=call", "direct dial, carrier backup", kDialModeGVDirect, kDialModeCarrier,
         false, false, QString(), {kTyped}, kDialModeReserved},
        {"access number", "/voice/m/x?m=call", "direct dial, offline backup", kDialModeGVDirect, kDialModeGVOffline,
         true, false, QString(), {QStringLiteral("16465550000,1234#,2,12125551212#")}, kDialModeGVOffline},
        {"billing page", "/voice/b/0/m/billing", "offline dial, number from the service", kDialModeGVOffline,
         kDialModeNone, false, false, kInvalidOfflineNumber, {}, kDialModeNone},
        {"rnr_se page", "/voice/request/unread", "callback", kDialModeGVCallback, kDialModeNone, false, false,
         kCallbackFailed, {}, kDialModeNone},
        {"connect", "/voice/call/connect/", "callback", kDialModeGVCallback, kDialModeNone, false, false,
         kCallbackFailed, {}, kDialModeNone},
        {"cancel", "/voice/call/cancel/", "callback, then Cancel Call", kDialModeGVCallback, kDialModeNone, false,
         true, kCancelFailed, {}, kDialModeGVCallback},
    };
    return table;
}

// Gives words to the two states that aren't dialling methods; other values appear in the document
// as their numbers.
QString modeName(DialMode m)
{
    switch (m) {
    case kDialModeNone: return QStringLiteral("free");
    case kDialModeReserved: return QStringLiteral("reserved");
    default: return QString::number(m);
    }
}

// ---- the tables as docs/robustness.md shows them ----

QString operationsTable()
{
    // The cells come from the fields the test compares, so the document can't promise anything the
    // test doesn't check. Changing the heading or a cell's format makes the document test fail
    // until the tables are regenerated.
    QString out = QStringLiteral("| request | operation | status 403 / 500, redirect, slow, drop, truncate | non-UTF-8 | missing keys |\n"
                                 "|---|---|---|---|---|\n");
    for (const Operation &op : operations())
        out += QStringLiteral("| %1 | `%2` | %3 | %4 | %5 |\n")
                   .arg(QLatin1String(op.request), QLatin1String(op.call), op.broken, op.nonUtf8, op.missingKeys);
    return out;
}

// Renders the dial cases, with an empty notice as "none" and no calls as "nothing", so that no
// cell is left blank.
QString dialTable()
{
    QString out = QStringLiteral("| faulted request (every fault) | dial path | notice | dialled | pending flag |\n"
                                 "|---|---|---|---|---|\n");
    for (const DialCase &d : dialCases())
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                   .arg(QLatin1String(d.request), QLatin1String(d.path),
                        d.notice.isEmpty() ? QStringLiteral("none") : QLatin1Char('"') + d.notice + QLatin1Char('"'),
                        d.dialled.isEmpty() ? QStringLiteral("nothing") : QLatin1Char('`') + d.dialled.join(QLatin1String(", ")) + QLatin1Char('`'),
                        modeName(d.flag));
    return out;
}

// ---- fixture ----

class FaultMatrix : public ::testing::Test {
protected:
    // One service process serves all tests of the suite; the tests clear its faults and trail with
    // reset().
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        service_ = new GvServiceProcess;
        ASSERT_TRUE(service_->startWithAccounts(QStringLiteral(GV_SERVICE_PATH), dir_->path(), kConfig));
    }
    static void TearDownTestSuite()
    {
        // The service has to end before its directory is removed.
        delete service_;
        delete dir_;
        service_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(service_, nullptr);
        // Log and other device paths are resolved under this root, so each test has to set it to
        // its own platform's directory before any client runs.
        qputenv("RINGVANE_ROOT", p.root.path().toUtf8());
        // Something worth keeping in the cache: no fault may cost it.
        ASSERT_TRUE(rv::plist::writeFile(p.services.accessNumberCachePath,
                                         QVariantMap{{QStringLiteral("13105550123"), QStringLiteral("16465550101")}}));
        // Keeps the raw bytes and not the parsed entries, so that even a rewrite with equal
        // content but a different layout is noticed.
        QFile cache(p.services.accessNumberCachePath);
        ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
        cacheBytes = cache.readAll();
    }
    void TearDown() override
    {
        service_->reset(); // also cuts a slow answer short
        // The root belongs to this test's platform and must not be seen by a later test.
        qunsetenv("RINGVANE_ROOT");
    }

    // A missing file gives empty bytes, which differ from the saved ones, so a deleted cache fails
    // the comparison too.
    QByteArray cacheNow() const
    {
        QFile cache(p.services.accessNumberCachePath);
        return cache.open(QIODevice::ReadOnly) ? cache.readAll() : QByteArray();
    }

    // The service's log, once it holds a request (within a generous deadline).
    static QStringList loggedTrail()
    {
        QElapsedTimer clock;
        clock.start();
        QStringList trail = service_->trail();
        while (trail.isEmpty() && clock.elapsed() < kPatientLimitMs) {
            QThread::msleep(20);
            trail = service_->trail();
        }
        return trail;
    }

    // Passes the 30000 ms delay only for "slow" and 0 for the other kinds. The result has to be
    // asserted, since without the fault the operation would simply succeed.
    bool fault(const char *endpoint, const Fault &f) const
    {
        return service_->fault(QLatin1String(endpoint), QLatin1String(f.kind), -1, f.status,
                               QLatin1String(f.kind) == QLatin1String("slow") ? kSlowMs : 0);
    }

    static GvServiceProcess *service_;
    static QTemporaryDir *dir_;
    FakePlatform p;
    QByteArray cacheBytes;
};

GvServiceProcess *FaultMatrix::service_ = nullptr;
QTemporaryDir *FaultMatrix::dir_ = nullptr;

TEST_F(FaultMatrix, EveryRequestMeetingEveryFaultEndsInItsPromisedResult)
{
    for (const Operation &op : operations()) {
        for (const Fault &f : kFaults) {
            SCOPED_TRACE(std::string(op.request) + " / " + f.name);
            service_->reset();
            Client client(p, *service_);
            ASSERT_TRUE(client.prepare(op.needs)) << client.lastFailure().toStdString();
            ASSERT_TRUE(client.meet(op.endpoint, f)) << client.lastFailure().toStdString();
            service_->reset(); // the log starts with the faulted request; sessions stay
            ASSERT_TRUE(fault(op.endpoint, f));

            QElapsedTimer clock;
            clock.start();
            const QString outcome = op.run(client);
            const qint64 ms = clock.elapsed();
            EXPECT_EQ(outcome, op.expected(f));
            // One request, no retry of its own; for the gvx row the probe request follows.
            // A request that timed out may reach the service's log only after the client gave up.
            const QStringList trail = loggedTrail();
            ASSERT_FALSE(trail.isEmpty());
            EXPECT_EQ(trail.first().section(QLatin1Char(' '), 1), QString::fromLatin1(op.endpoint));
            EXPECT_LE(trail.size(), 2) << trail.join(QLatin1String(", ")).toStdString();
            EXPECT_EQ(cacheNow(), cacheBytes) << "the cache file changed";
            std::cout << "  " << op.request << " / " << f.name << ": " << outcome.toStdString() << " (" << ms << " ms)\n";
        }
    }
}

TEST_F(FaultMatrix, DialPathEndsInItsNoticeFallbackAndFlag)
{
    for (const DialCase &d : dialCases()) {
        for (const Fault &f : kFaults) {
            SCOPED_TRACE(std::string(d.request) + " / " + d.path + " / " + f.name);
            FakePlatform platform;
            ASSERT_TRUE(rv::plist::writeFile(platform.services.accessNumberCachePath,
                                             QVariantMap{{QStringLiteral("13105550123"), QStringLiteral("16465550101")}}));
            QFile cacheFile(platform.services.accessNumberCachePath);
            ASSERT_TRUE(cacheFile.open(QIODevice::ReadOnly));
            const QByteArray before = cacheFile.readAll();
            cacheFile.close();

            service_->reset();
            Client client(platform, *service_);
            AutoRuleHandler autoRules(platform.services.autoRulesPath);
            OutgoingCallHandler handler(platform.services, *client.gv, autoRules);
            handler.setDefaultDialMode(d.mode);
            handler.setDirectDialBackupMode(d.backup);
            handler.setOfflineGVNumber(d.offlineNumber ? QStringLiteral("(646) 555-0000") : QString());
            handler.setOfflinePinCode(QStringLiteral("1234"));
            ASSERT_TRUE(client.meet(d.endpoint, f)) << client.lastFailure().toStdString();
            ASSERT_TRUE(fault(d.endpoint, f));

            handler.CTCallDial(kTyped);
            handler.waitForWorkers();
            platform.mainLoop.drain();
            if (d.cancel) {
                ASSERT_EQ(platform.screen(),
                          QStringList{QStringLiteral("Ringvane Pro|Waiting for GV Call Back call ...|Dismiss,Cancel Call")});
                ASSERT_TRUE(platform.alerts.tapTitle(QStringLiteral("Cancel Call")));
                handler.waitForWorkers();
                platform.mainLoop.drain();
            }

            const QStringList expectedScreen =
                d.notice.isEmpty() ? QStringList() : QStringList{QStringLiteral("Ringvane Pro|") + d.notice + QStringLiteral("|Dismiss")};
            EXPECT_EQ(platform.screen(), expectedScreen);
            EXPECT_EQ(platform.dialer.dialled(), d.dialled);
            EXPECT_EQ(handler.callHistoryHandler().pendingDialMode(), d.flag);
            QFile after(platform.services.accessNumberCachePath);
            ASSERT_TRUE(after.open(QIODevice::ReadOnly));
            EXPECT_EQ(after.readAll(), before) << "the cache file changed";
        }
    }
}

// docs/robustness.md shows these tables; regenerate with RINGVANE_UPDATE_DOCS=1.
TEST(FaultMatrixDoc, TheDocumentShowsTheseTables)
{
    const QString path = QStringLiteral(RINGVANE_SOURCE_DIR "/docs/robustness.md");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QString doc = QString::fromUtf8(file.readAll());
    file.close();
    // Pairs each section's marker name in the document with the text that belongs between its
    // markers.
    const std::pair<QString, QString> sections[] = {{QStringLiteral("fault-matrix-operations"), operationsTable()},
                                                    {QStringLiteral("fault-matrix-dial-path"), dialTable()}};
    // Only the presence of the variable counts, so even RINGVANE_UPDATE_DOCS=0 rewrites the
    // document.
    const bool update = qEnvironmentVariableIsSet("RINGVANE_UPDATE_DOCS");
    for (const auto &[name, table] : sections) {
        // The opening marker includes its line break and the closing one doesn't. Since each table
        // ends with a line break, the closing marker keeps its own line after a replacement.
        const QString begin = QStringLiteral("<!-- %1:begin -->\n").arg(name);
        const QString end = QStringLiteral("<!-- %1:end -->").arg(name);
        // Positions are looked up again for each section, because replacing the first table can
        // shift the second.
        const qsizetype from = doc.indexOf(begin);
        const qsizetype to = doc.indexOf(end);
        // A missing marker gives -1. The test then ends before the write below, leaving the
        // document as it was.
        ASSERT_TRUE(from >= 0 && to > from) << "markers for " << name.toStdString();
        const qsizetype start = from + begin.size();
        if (update)
            doc.replace(start, to - start, table);
        else
            EXPECT_EQ(doc.mid(start, to - start).toStdString(), table.toStdString());
    }
    // Writes once, after all sections have been replaced in memory. A run that updates doesn't
    // compare anything, so it takes a second run without the variable to check the result.
    if (update) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(doc.toUtf8());
    }
}

} // namespace

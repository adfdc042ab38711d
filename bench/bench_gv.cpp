// Access-number requests through the client beside bare libcurl requests of the same shape to
// the same local gv-service, in one run: warm (credentials held, keep-alive) and cold (a new
// client: login, gvx page and access-number request on a fresh TLS connection). And the requests
// each kind of dial puts on the wire, as the service logged them.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "GVInterface.h"
#include "GVResponseScanner.h"
#include "OutgoingCallHandler.h"
#include "TweakServices.h"
#include "Logger.h"
#include "foundation/DeviceRoot.h"
#include "foundation/MainLoop.h"
#include "http/CurlTransport.h"
#include "uikit/AlertCenter.h"

#include <QByteArray>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <algorithm>
#include <map>
#include <vector>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; startService passes it on so that the service
// inherits this process's environment.
extern char **environ;

namespace {

// The full form, with the country code 1, of the "(212) 555-1212" that the dial benchmarks type.
// The cache entry added under this number must match what those dials look up, and the bare
// requests carry the same digits in their n= parameter.
const QString kTarget = QStringLiteral("12125551212");

// The gv-service child process and the way to question it. The control transport is separate from
// the clients being measured, so asking for the counts does not use or warm up their connections.
struct Service {
    pid_t pid = -1;
    QString baseUrl;
    QString caFile;
    std::unique_ptr<rv::CurlTransport> control;

    // Sends one control request and returns the JSON object of the answer. A body that is not a
    // JSON object gives an empty one, whose values then read as 0 or as empty arrays.
    QJsonObject call(const char *method, const QString &path) const
    {
        rv::HttpRequest r;
        r.method = method;
        r.url = baseUrl + path;
        if (r.method == "POST") {
            r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            r.body = "{}";
        }
        return QJsonDocument::fromJson(control->send(r).body).object();
    }
    void reset() const { call("POST", QStringLiteral("/_control/reset")); }
    struct Seen {
        int requests = 0;
        int connections = 0;
        int handshakes = 0; // full and resumed, the control connection's included
        int resumed = 0;
    };
    // What the service saw since the last reset.
    Seen seen() const
    {
        const QJsonObject o = call("GET", QStringLiteral("/_control/requests"));
        return {static_cast<int>(o.value(QStringLiteral("requests")).toArray().size()), o.value(QStringLiteral("connections")).toInt(),
                o.value(QStringLiteral("handshakes")).toInt(), o.value(QStringLiteral("resumedHandshakes")).toInt()};
    }
};

// Set by main once the service is up and valid until the benchmarks are done; the helpers and
// benchmarks below dereference it without a check.
Service *g_service = nullptr;

// Turns the service's totals since the last reset into figures per iteration, so it has to be
// called after the timed loop, with the reset just before that loop. 300 iterations over one kept
// connection give 300 / 300 = 1 request and 1 / 300 = 0.003 connections.
void countWire(benchmark::State &state)
{
    const Service::Seen seen = g_service->seen();
    const double n = static_cast<double>(state.iterations());
    // A run that stopped before completing an iteration has nothing to divide by and reports no
    // counters.
    if (n == 0)
        return;
    state.counters["wire_requests_per_op"] = seen.requests / n;
    state.counters["connections_per_op"] = seen.connections / n;
    state.counters["handshakes_per_op"] = seen.handshakes / n;
    state.counters["resumed_per_op"] = seen.resumed / n;
}

// The same account the bare libcurl requests use. The phone number appears there with the country
// code in front, as f=16465550000; change one and the two sides no longer send the same request.
void account(GVInterface &gv)
{
    gv.setUserName(QStringLiteral("demo"));
    gv.setPassword(QStringLiteral("s3cret"));
    gv.setiPhoneNumber(QStringLiteral("6465550000"));
}

// The local service presents a certificate from its own CA, so a transport without this file would
// refuse the connection. Needs g_service to be set.
rv::CurlTransport::Options trusting()
{
    rv::CurlTransport::Options options;
    options.caFile = g_service->caFile;
    return options;
}

void BM_ClientWarmAccessNumber(benchmark::State &state)
{
    QTemporaryDir root;
    TweakServices services = TweakServices::withRoot(root.path());
    rv::CurlTransport transport(trusting());
    // The client is built from services, so the transport has to be in place before that. Declared
    // earlier than the client, it is also destroyed later.
    services.http = &transport;
    GVInterface gv(services, GVServiceConfig{g_service->baseUrl, QStringLiteral("example.com")});
    account(gv);
    // Signs in, fetches the cookie and makes one full request, which leaves the credentials held
    // and the connection open. The reset that follows drops this traffic from the counts, so the
    // loop shows warm requests alone.
    if (!gv.getAuthToken() || !gv.getGVXCookie() || gv.getGVDirectAccessNumber(kTarget).isEmpty()) {
        state.SkipWithError("client could not get ready");
        return;
    }
    g_service->reset();
    for (auto _ : state) {
        const QString access = gv.getGVDirectAccessNumber(kTarget);
        if (access.isEmpty()) {
            state.SkipWithError("no access number");
            break;
        }
        benchmark::DoNotOptimize(access);
    }
    countWire(state);
}

// libcurl may deliver a body in several pieces, so each is appended. Returning fewer bytes than
// were offered would make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

void BM_BareCurlKeepAlive(benchmark::State &state)
{
    // Same account and request shape as the client's; the credentials fetched by hand.
    rv::CurlTransport::Options options;
    options.caFile = g_service->caFile;
    rv::CurlTransport transport(options);
    QByteArray token;
    QByteArray gvx;
    {
        rv::HttpRequest probe;
        probe.method = "POST";
        probe.url = g_service->baseUrl + QStringLiteral("/accounts/ClientLogin");
        probe.body = "Email=demo&Passwd=s3cret&service=grandcentral&source=Tidekit";
        const QByteArray body = transport.send(probe).body;
        // The token is the value after "Auth=" in the login answer; the range covers the whole
        // body, from 0 to its size.
        token = GVResponseScanner::findValueForKey(QStringLiteral("Auth="), body, GVResponseScanner::Range{0, quint64(body.size())}, nullptr, 0).toUtf8();
        rv::HttpRequest page;
        page.url = g_service->baseUrl + QStringLiteral("/voice/m?initialauth&pli=1");
        page.headers.append(qMakePair(QByteArray("Authorization"), "GoogleLogin auth=" + token));
        // This answer's body is not needed: the request is made for the gvx cookie it sets, which
        // the transport stores and the loop below picks out.
        transport.send(page);
        for (const rv::HttpCookie &c : transport.cookies())
            if (c.name == QLatin1String("gvx"))
                gvx = c.value.toUtf8();
    }
    const QByteArray url = (g_service->baseUrl + QStringLiteral("/voice/m/x?m=call&n=12125551212&f=16465550000&v=6")).toUtf8();
    // The gvx value travels twice, in the JSON body and as a cookie, and both come from the one
    // page fetched above.
    const QByteArray body = "{\"gvx\":\"" + gvx + "\"}";
    const QByteArray cookie = "gvx=" + gvx;
    curl_slist *headers = nullptr;
    // curl_slist_append copies the string, so the temporary built here may go away at once. The
    // list itself must live as long as the handle uses it, and is freed after the handle.
    headers = curl_slist_append(headers, ("Authorization: GoogleLogin auth=" + token).constData());
    headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0 (iPhone; U; CPU iPhone OS 3_0 like Mac OS X; en-us) "
                                         "AppleWebKit/528.18 (KHTML, like Gecko) Version/4.0 Mobile/7A341 Safari/528.16");
    // A header name with nothing after the colon removes the header libcurl would add on its own.
    // The next line does the same for the form content type that comes with POSTFIELDS.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Content-Type:");
    CURL *easy = curl_easy_init();
    std::string answer;
    const QByteArray ca = g_service->caFile.toLocal8Bit();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.constData());
    // libcurl keeps this pointer and does not copy the data, so body has to outlive the last
    // perform on the handle.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(easy); // opens the connection outside the timed loop
    g_service->reset();
    for (auto _ : state) {
        answer.clear();
        long status = 0;
        // The status is read only after a successful transfer, through the comma expression. An
        // iteration counts when the transfer worked, the status is 200 and the answer holds an
        // access number, so that quick error pages cannot pass for fast requests.
        if (curl_easy_perform(easy) != CURLE_OK || (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), status != 200) ||
            answer.find("\"access_number\":\"") == std::string::npos) {
            state.SkipWithError("bare request failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    countWire(state);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
}


// A new client each time: its own transport (so no connection, TLS session or cookie to reuse),
// no credentials; the access number then takes login, gvx page and the request itself.
void BM_ClientColdAccessNumber(benchmark::State &state)
{
    QTemporaryDir root;
    TweakServices services = TweakServices::withRoot(root.path());
    g_service->reset();
    for (auto _ : state) {
        // Building and tearing down the transport and the client are part of the timed iteration,
        // as the handle's setup and cleanup are in the bare cold run.
        auto transport = std::make_unique<rv::CurlTransport>(trusting());
        services.http = transport.get();
        auto gv = std::make_unique<GVInterface>(services, GVServiceConfig{g_service->baseUrl, QStringLiteral("example.com")});
        account(*gv);
        // The client holds no credentials here, so this call has to obtain them before it can ask
        // for the number; the warm benchmark fetches them beforehand and calls the plain request
        // instead.
        const QString access = gv->getGVAccessNumberwithRetry(kTarget);
        if (access.isEmpty()) {
            state.SkipWithError("no access number");
            break;
        }
        // The client goes first, because it was built on services whose http pointer refers to the
        // transport.
        gv.reset();
        transport.reset();
    }
    countWire(state);
}

// Owns an easy handle, its current header list and the body received. The benchmarks give libcurl
// the address of answer, so an Easy must stay where it is while its handle is in use. Destroying
// it also closes its connection.
struct Easy {
    CURL *easy = curl_easy_init();
    curl_slist *headers = nullptr;
    std::string answer;
    ~Easy()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
    // One request on this handle (and its connection); the body when the status is 200.
    bool perform(const QByteArray &url, const QByteArray &authorization, const QByteArray *post)
    {
        // The previous request's list is freed here while the handle still points to it. That is
        // allowed because a new list is set below before the next transfer begins.
        curl_slist_free_all(headers);
        headers = nullptr;
        if (!authorization.isEmpty())
            headers = curl_slist_append(headers, ("Authorization: GoogleLogin auth=" + authorization).constData());
        headers = curl_slist_append(headers, "Accept:");
        headers = curl_slist_append(headers, "Content-Type:");
        answer.clear();
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // The post data is not copied by libcurl and must live until perform returns, which it
        // does as the caller's own variable.
        if (post) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post->constData());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(post->size()));
        } else {
            // The handle remembers the POST of an earlier login, so a request without a body has
            // to switch it back to GET explicitly.
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        long status = 0;
        return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }
};

// The handle's gvx cookie, from libcurl's own cookie engine.
QByteArray gvxCookie(CURL *easy)
{
    curl_slist *cookies = nullptr;
    QByteArray value;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
    for (curl_slist *c = cookies; c; c = c->next) {
        // libcurl lists cookies as lines of the Netscape cookie file: seven fields separated by
        // tabs, with the name in field 5 and the value in field 6, counted from 0. Lines of
        // another shape are passed over, and without a gvx cookie the result is empty.
        const QList<QByteArray> fields = QByteArray(c->data).split('\t');
        if (fields.size() == 7 && fields[5] == "gvx")
            value = fields[6];
    }
    // The list returned by CURLINFO_COOKIELIST belongs to the caller and has to be freed here.
    curl_slist_free_all(cookies);
    return value;
}

// The same three requests by hand on a new easy handle: a new connection and a full handshake.
void BM_BareCurlCold(benchmark::State &state)
{
    const QByteArray ca = g_service->caFile.toLocal8Bit();
    const QByteArray login = (g_service->baseUrl + QStringLiteral("/accounts/ClientLogin")).toUtf8();
    const QByteArray page = (g_service->baseUrl + QStringLiteral("/voice/m?initialauth&pli=1")).toUtf8();
    const QByteArray call = (g_service->baseUrl + QStringLiteral("/voice/m/x?m=call&n=12125551212&f=16465550000&v=6")).toUtf8();
    const QByteArray form = "Email=demo&Passwd=s3cret&service=grandcentral&source=Tidekit";
    g_service->reset();
    for (auto _ : state) {
        // Declared inside the loop, so that each iteration begins without a connection, TLS
        // session or cookie, and closing the connection is timed as well.
        Easy e;
        curl_easy_setopt(e.easy, CURLOPT_CAINFO, ca.constData());
        curl_easy_setopt(e.easy, CURLOPT_NOSIGNAL, 1L);
        // Setting this option turns on libcurl's cookie engine. It keeps the gvx cookie set by the
        // page, both for gvxCookie() to read and for libcurl to send with the last request.
        curl_easy_setopt(e.easy, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &e.answer);
        bool ok = e.perform(login, {}, &form);
        const size_t at = e.answer.find("Auth=");
        // Takes everything after "Auth=" to the end of the answer and trims it, so it relies on
        // that line being the last: "...\nAuth=abc\n" gives "abc".
        const QByteArray token = at == std::string::npos ? QByteArray() : QByteArray(e.answer.c_str() + at + 5).trimmed();
        // Each step runs only if the ones before it succeeded, since it needs their token or
        // cookie; one failure ends the whole benchmark below.
        ok = ok && !token.isEmpty() && e.perform(page, token, nullptr);
        const QByteArray body = "{\"gvx\":\"" + gvxCookie(e.easy) + "\"}";
        ok = ok && e.perform(call, token, &body) && e.answer.find("\"access_number\":\"") != std::string::npos;
        if (!ok) {
            state.SkipWithError("bare cold request failed");
            break;
        }
    }
    countWire(state);
}

// Only the access-number request, on a new handle each time (credentials fetched beforehand):
// what one fresh connection and handshake cost.
void BM_BareCurlColdOneRequest(benchmark::State &state)
{
    QByteArray token, gvx;
    {
        // The scope ends this handle before the timed part, so its connection is closed and the
        // requests below have none of it to reuse.
        Easy e;
        curl_easy_setopt(e.easy, CURLOPT_CAINFO, g_service->caFile.toLocal8Bit().constData());
        curl_easy_setopt(e.easy, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &e.answer);
        const QByteArray form = "Email=demo&Passwd=s3cret&service=grandcentral&source=Tidekit";
        if (e.perform((g_service->baseUrl + QStringLiteral("/accounts/ClientLogin")).toUtf8(), {}, &form)) {
            const size_t at = e.answer.find("Auth=");
            if (at != std::string::npos)
                token = QByteArray(e.answer.c_str() + at + 5).trimmed();
        }
        if (!token.isEmpty() && e.perform((g_service->baseUrl + QStringLiteral("/voice/m?initialauth&pli=1")).toUtf8(), token, nullptr))
            gvx = gvxCookie(e.easy);
    }
    if (token.isEmpty() || gvx.isEmpty()) {
        state.SkipWithError("could not get credentials");
        return;
    }
    const QByteArray ca = g_service->caFile.toLocal8Bit();
    const QByteArray call = (g_service->baseUrl + QStringLiteral("/voice/m/x?m=call&n=12125551212&f=16465550000&v=6")).toUtf8();
    const QByteArray body = "{\"gvx\":\"" + gvx + "\"}";
    const QByteArray cookie = "gvx=" + gvx;
    g_service->reset();
    for (auto _ : state) {
        Easy e;
        curl_easy_setopt(e.easy, CURLOPT_CAINFO, ca.constData());
        curl_easy_setopt(e.easy, CURLOPT_NOSIGNAL, 1L);
        // These handles have no cookie engine, so the cookie fetched beforehand is sent as a fixed
        // header value.
        curl_easy_setopt(e.easy, CURLOPT_COOKIE, cookie.constData());
        curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &e.answer);
        if (!e.perform(call, token, &body) || e.answer.find("\"access_number\":\"") == std::string::npos) {
            state.SkipWithError("bare cold request failed");
            break;
        }
    }
    countWire(state);
}

// ---- Requests on the wire per dial ----

class NoPause final : public rv::Clock {
public:
    // A pause that the dial path takes through this clock returns at once, which keeps deliberate
    // waiting out of the measured times.
    void sleepForTimeInterval(double) override {}
};

// A phone whose dial handler talks to the service through the real client.
struct Dialer {
    explicit Dialer(long idleTimeoutMs = 0) : services(TweakServices::withRoot(root.path())), idleTimeoutMs(idleTimeoutMs)
    {
        services.alerts = &alerts;
        services.clock = &clock;
        services.bundleIdentifier = QStringLiteral("com.apple.mobilephone");
        // Counts calls to the access number and nothing else, so a dial that went straight to the
        // typed number would show up as missing. The counter is atomic because the call can come
        // from a worker thread.
        services.dial = [this](const QString &number) {
            if (number == QLatin1String("16465550100"))
                ++placed;
        };
        renew();
    }
    // As after the host's start: a new transport, client and handler; no credentials, no
    // connection or TLS session, nothing cached.
    void renew()
    {
        // Taken down from the top: the handler refers to the client, and the client was built on
        // the transport. Assigning a new transport first would destroy the old one under them.
        handler.reset();
        gv.reset();
        rv::CurlTransport::Options options = trusting();
        // 0 leaves the transport's own default in place; only the after-idle benchmark asks for a
        // shorter time.
        if (idleTimeoutMs > 0)
            options.idleTimeoutMs = idleTimeoutMs;
        transport = std::make_unique<rv::CurlTransport>(options);
        services.http = transport.get();
        gv = std::make_unique<GVInterface>(services, GVServiceConfig{g_service->baseUrl, QStringLiteral("example.com")});
        account(*gv);
        gv->setCallbackNumber(QStringLiteral("310-555-0123")); // another phone: nothing to wait for here
        handler = std::make_unique<OutgoingCallHandler>(services, *gv, autoRules);
        handler->setDisableInfoMessages(true);
    }
    // One dial as typed, until its worker is done; the record released as the history side would.
    void dial()
    {
        handler->CTCallDial(QStringLiteral("(212) 555-1212"));
        // The worker has to be finished before the record is released and before the caller looks
        // at placed, or the next dial would overlap this one.
        handler->waitForWorkers();
        handler->callHistoryHandler().removePendingGVCall();
    }

    // The order of the members matters. The paths in services come from root, and autoRules takes
    // its path from services, so they are initialised in this order. Destruction runs backwards:
    // handler, client, transport, and the directory last.
    QTemporaryDir root;
    TweakServices services;
    long idleTimeoutMs;
    rv::AlertCenter alerts;
    NoPause clock;
    AutoRuleHandler autoRules{services.autoRulesPath};
    std::unique_ptr<rv::CurlTransport> transport;
    std::unique_ptr<GVInterface> gv;
    std::unique_ptr<OutgoingCallHandler> handler;
    std::atomic<long> placed{0};
};

enum class Kind { DirectCold, DirectWarm, DirectAfterIdle, DirectCached, DirectCached10k, DirectCached10kLogging, CallbackCold, CallbackWarm };

// How long a kept connection may idle here, and how long a dial after idle waits: the same path a
// user meets dialling minutes apart (the connection closed, a new one with the session resumed).
constexpr long kShortIdleMs = 100;

void BM_DialOnTheWire(benchmark::State &state, Kind kind)
{
    Dialer d(kind == Kind::DirectAfterIdle ? kShortIdleMs : 0);
    const bool callback = kind == Kind::CallbackCold || kind == Kind::CallbackWarm;
    // Kept as a function because renew() replaces both the handler and the client, which loses the
    // dial mode and the cache; the cold kinds call it again after each renewal.
    auto arrange = [&] {
        d.handler->setDefaultDialMode(callback ? kDialModeGVCallback : kDialModeGVDirect);
        const bool cached = kind == Kind::DirectCached || kind == Kind::DirectCached10k || kind == Kind::DirectCached10kLogging;
        if (cached) {
            // The cache as a user's grows: 10 entries, or 10^4 of other numbers beside the one dialled.
            AccessNumberCache &cache = d.gv->accessNumberCache();
            cache.setEnableAccessNumberCache(true);
            const int others = kind == Kind::DirectCached ? 9 : 9999;
            // The filler entries pair 16465560000 + i with 13105550000 + i. None of them is the
            // dialled number or has the access number that placed counts, so a look-up that hit a
            // wrong entry would be noticed. The LL is needed because 3105550000 does not fit a
            // 32-bit int.
            for (int i = 0; i < others; ++i)
                cache.addAccessNumber(QStringLiteral("1646%1").arg(5560000 + i), QStringLiteral("1%1").arg(3105550000LL + i),
                                      AccessNumberCache::Save::Later);
            // The fillers are added without saving, then written once; saving 9999 times would
            // make the setup very slow. The entry that is dialled is added afterwards.
            cache.saveAccessNumberFile();
            cache.addAccessNumber(QStringLiteral("16465550100"), kTarget);
        }
    };
    arrange();
    if (kind == Kind::DirectWarm || kind == Kind::DirectAfterIdle)
        d.dial(); // credentials fetched once, the connection open
    // Fetches what a callback dial needs without placing one, so the timed loop finds the
    // credentials held.
    if (kind == Kind::CallbackWarm && !(d.gv->getAuthToken() && d.gv->getRNRSE())) {
        state.SkipWithError("client could not get ready");
        return;
    }
    // With logging on, the log goes under the dialler's own device root, emptied first, so what
    // it holds afterwards is what these dials wrote.
    const bool logging = kind == Kind::DirectCached10kLogging;
    QString logPath;
    if (logging) {
        // Must come before devicePath() is asked and before logging is enabled, so that the path
        // read here and the file being written lie under the same root.
        qputenv("RINGVANE_ROOT", QFile::encodeName(d.root.path()));
        logPath = rv::devicePath(QLatin1String(rv::paths::kLog));
        QFile::remove(logPath);
        QFile::remove(logPath + QStringLiteral(".1"));
        Logger::sharedInstance().setEnableLogging(true);
    }
    // Comes after the warm-up, so that the login and first dial of the warm kinds are not counted.
    g_service->reset();
    // Starts from the current count because a warm-up dial may already have raised it. renew()
    // leaves placed alone, so the expectation simply keeps growing through the cold kinds.
    long expectPlaced = d.placed.load();
    for (auto _ : state) {
        if (kind == Kind::DirectCold || kind == Kind::CallbackCold) {
            // Timing stops while the phone is replaced, so a cold dial's time covers login, page
            // and request but not the building of the objects or the ending of the old ones.
            state.PauseTiming();
            d.renew();
            arrange();
            state.ResumeTiming();
        }
        if (kind == Kind::DirectAfterIdle) {
            state.PauseTiming();
            // Polls every 100 / 4 = 25 ms until the transport reports no idle connection, instead
            // of trusting one fixed sleep. The wait is outside the timing.
            while (d.transport->idleConnections() > 0) // the kept connection closed for idling
                std::this_thread::sleep_for(std::chrono::milliseconds(kShortIdleMs / 4));
            state.ResumeTiming();
        }
        d.dial();
        if (!callback)
            ++expectPlaced;
    }
    if (logging) {
        // Logging is switched off before the sizes are read, so the file is no longer growing from
        // these dials.
        Logger::sharedInstance().setEnableLogging(false);
        const qint64 kept = QFileInfo(logPath).size(), previous = QFileInfo(logPath + QStringLiteral(".1")).size();
        // A file with the suffix .1 means the log rolled over and the current file holds only part
        // of the output, so no average can be given. Otherwise 52000 bytes after 100 dials would
        // be reported as 520 per dial.
        state.counters["log_bytes_per_dial"] = previous > 0 ? -1.0 : double(kept) / double(state.iterations()); // -1: rolled over
        state.counters["log_file_bytes"] = double(std::max(kept, previous));
        state.counters["log_bound_bytes"] = double(Logger::kMaxFileBytes);
        qunsetenv("RINGVANE_ROOT");
    }
    // Read before the callback list is requested, so that this further control request cannot
    // enter the figures.
    const Service::Seen seen = g_service->seen();
    // The two kinds leave different traces. A callback is placed by the service, so its list since
    // the reset must have one entry per iteration; a direct dial must have reached the access
    // number on this side.
    const bool answered = callback ? g_service->call("GET", QStringLiteral("/_control/callbacks")).value(QStringLiteral("callbacks")).toArray().size() ==
                                         static_cast<qsizetype>(state.iterations())
                                   : d.placed.load() == expectPlaced;
    if (!answered) {
        state.SkipWithError("a dial did not go through");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wire_requests_per_op"] = seen.requests / n;
    state.counters["connections_per_op"] = seen.connections / n;
    state.counters["handshakes_per_op"] = seen.handshakes / n;
    state.counters["resumed_per_op"] = seen.resumed / n;
}
// 100 consecutive dials per repetition: a warm dial's connection must come from the last one.
#define DIAL_ON_THE_WIRE(name, kind)                                                                                   \
    BENCHMARK_CAPTURE(BM_DialOnTheWire, name, kind)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100)->Repetitions(3)
// The first macro argument becomes part of the run's name, as in "BM_DialOnTheWire/direct_cold".
// main looks some of these names up for its comparisons, so renaming one here means changing it
// there.
DIAL_ON_THE_WIRE(direct_cold, Kind::DirectCold);
DIAL_ON_THE_WIRE(direct_warm, Kind::DirectWarm);
// Written out instead of using the macro because it runs 30 iterations, not 100: each waits about
// 100 ms for the connection to close, so a repetition spends some 3 s idling.
BENCHMARK_CAPTURE(BM_DialOnTheWire, direct_after_idle, Kind::DirectAfterIdle)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(3);
DIAL_ON_THE_WIRE(direct_cached, Kind::DirectCached);
DIAL_ON_THE_WIRE(direct_cached_10k, Kind::DirectCached10k);
DIAL_ON_THE_WIRE(direct_cached_10k_logging, Kind::DirectCached10kLogging);
DIAL_ON_THE_WIRE(callback_cold, Kind::CallbackCold);
DIAL_ON_THE_WIRE(callback_warm, Kind::CallbackWarm);

// Eight direct dials at once in one process, warm: one transport and one client (credentials
// held) shared by eight handlers, so eight workers ask the service together. The argument is
// the pool's allowance of idle connections (4, the default; 8 keeps one per dial).
void BM_ConcurrentWarmDials(benchmark::State &state)
{
    constexpr int kDials = 8;
    QTemporaryDir root;
    TweakServices services = TweakServices::withRoot(root.path());
    rv::AlertCenter alerts;
    NoPause clock;
    std::atomic<long> placed{0};
    services.alerts = &alerts;
    services.clock = &clock;
    services.bundleIdentifier = QStringLiteral("com.apple.mobilephone");
    services.dial = [&placed](const QString &number) {
        if (number == QLatin1String("16465550100"))
            ++placed;
    };
    rv::CurlTransport::Options options = trusting();
    // With 4, up to four of the eight connections of a round can be kept for the next one and the
    // others have to be opened again; the connection counters show the difference.
    options.maxIdleConnections = static_cast<int>(state.range(0));
    rv::CurlTransport transport(options);
    services.http = &transport;
    GVInterface gv(services, GVServiceConfig{g_service->baseUrl, QStringLiteral("example.com")});
    account(gv);
    AutoRuleHandler autoRules{services.autoRulesPath};
    // Declared after the transport, the client and the rules, so the handlers are destroyed before
    // the things they were built with.
    std::vector<std::unique_ptr<OutgoingCallHandler>> handlers;
    for (int i = 0; i < kDials; ++i) {
        handlers.push_back(std::make_unique<OutgoingCallHandler>(services, gv, autoRules));
        handlers.back()->setDefaultDialMode(kDialModeGVDirect);
        handlers.back()->setDisableInfoMessages(true);
    }
    // Two loops on purpose: all eight dials are started before the first is waited for. Waiting
    // inside the first loop would run them one after another.
    auto round = [&] {
        for (auto &h : handlers)
            h->CTCallDial(QStringLiteral("(212) 555-1212"));
        for (auto &h : handlers) {
            h->waitForWorkers();
            h->callHistoryHandler().removePendingGVCall();
        }
    };
    // Credentials fetched, then the pool filled as far as it keeps connections.
    if (!(gv.getAuthToken() && gv.getGVXCookie())) {
        state.SkipWithError("client could not get ready");
        return;
    }
    round();
    g_service->reset();
    // Drops the eight dials of the warm-up round. The round has waited for its workers, so none of
    // them can still be counting.
    placed = 0;
    for (auto _ : state)
        round();
    const Service::Seen seen = g_service->seen();
    // 25 iterations of 8 dials make 200, and the counters below are divided by that number, not by
    // the rounds.
    const double dials = static_cast<double>(state.iterations()) * kDials;
    if (placed.load() != static_cast<long>(dials)) {
        state.SkipWithError("a dial did not go through");
        return;
    }
    state.counters["wire_requests_per_dial"] = seen.requests / dials;
    state.counters["connections_per_dial"] = seen.connections / dials;
    state.counters["handshakes_per_dial"] = seen.handshakes / dials;
    state.counters["resumed_per_dial"] = seen.resumed / dials;
}
BENCHMARK(BM_ConcurrentWarmDials)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(25)->Repetitions(3);

// A fixed count keeps every request of a run in the service's request log (it keeps 10000) and
// within one keep-alive connection's allowance (1000 requests).
BENCHMARK(BM_ClientWarmAccessNumber)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(12);
// The same counts as the client's benchmark above, so that the two medians compared in main rest
// on equally many samples.
BENCHMARK(BM_BareCurlKeepAlive)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(12);
BENCHMARK(BM_ClientColdAccessNumber)->Unit(benchmark::kMicrosecond)->Iterations(60)->Repetitions(5);
// 60 iterations of three requests each make 180 requests per repetition, here and in the client's
// cold run.
BENCHMARK(BM_BareCurlCold)->Unit(benchmark::kMicrosecond)->Iterations(60)->Repetitions(5);
BENCHMARK(BM_BareCurlColdOneRequest)->Unit(benchmark::kMicrosecond)->Iterations(60)->Repetitions(5);

// Keeps the times main needs for its ratios while passing the runs on to the usual console output.
// The key is the bare function name, without the suffixes for iterations and repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            // One entry per repetition. The adjusted time is per iteration and in the benchmark's
            // own unit; the benchmarks here are registered in microseconds, which the "us" printed
            // by main depends on.
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median") // all the reporter gets when only aggregates are reported
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, double> medians;
};

// Starts gv-service and waits until it has written its address. Returns false if the process could
// not be started or no address appeared in time; on success baseUrl, caFile and control are ready
// for use.
bool startService(Service &s, const QString &dir)
{
    const QString binary = QCoreApplication::applicationDirPath() + QStringLiteral("/gv-service");
    const QString ready = dir + QStringLiteral("/ready");
    // The converted strings need names of their own, because argv below only points into them and
    // they must last until posix_spawn returns.
    const QByteArray b = binary.toLocal8Bit(), state = (dir + QStringLiteral("/state")).toLocal8Bit(), r = ready.toLocal8Bit();
    // Port 0 lets the system choose a free port, so the address is not known beforehand and has to
    // be read from the ready file.
    const char *argv[] = {b.constData(), "--state-dir", state.constData(), "--port", "0", "--ready-file", r.constData(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Silences the service's standard output so that it does not mix with the benchmark report;
    // its error output still goes through.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&s.pid, b.constData(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    // 600 tries of 50 ms give the service about 30 s. A file that exists but is still empty counts
    // as not ready, which covers the moment between its creation and the writing of the address.
    for (int i = 0; i < 600; ++i) {
        QFile f(ready);
        if (f.open(QIODevice::ReadOnly) && !(s.baseUrl = QString::fromUtf8(f.readAll()).trimmed()).isEmpty())
            break;
        QThread::msleep(50);
    }
    s.caFile = dir + QStringLiteral("/state/ca.pem");
    rv::CurlTransport::Options o;
    o.caFile = s.caFile;
    s.control = std::make_unique<rv::CurlTransport>(o);
    return !s.baseUrl.isEmpty();
}

} // namespace

int main(int argc, char **argv)
{
    // The dial handler's alert centre is made of widgets: drawn nowhere.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Repetitions of the two alternate, so that load from elsewhere hits both alike.
    std::vector<char *> args(argv, argv + argc);
    // An array and not a literal, because the argument list holds pointers to writable characters.
    // Initialize takes the flags it knows out of the list and lowers count to match.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    QTemporaryDir dir;
    Service service;
    if (!startService(service, dir.path())) {
        std::fprintf(stderr, "gv-service did not start\n");
        return 1;
    }
    g_service = &service;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Median and best of the repetitions: on a shared machine the other processes only ever add time.
    auto best = [](std::vector<double> v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
    // Takes a copy because it sorts. With an even number of values it averages the middle two: 1,
    // 2, 3, 10 gives 2.5, while 3, 1, 2 gives 2.
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // Prints one line setting two runs against each other. The budget is text for the reader: it
    // is not checked, and the exit code does not depend on it.
    auto compare = [&](const char *what, const char *clientRun, const char *bareRun, const char *budget,
                       const char *measured = "client", const char *baseline = "bare libcurl") {
        // Uses the single repetitions where there are any, and otherwise the one median the
        // library reported; best and median are then the same number.
        auto runsOf = [&](const char *name) {
            std::vector<double> v = reporter.times[name];
            if (v.empty() && reporter.medians.count(name))
                v.push_back(reporter.medians[name]);
            return v;
        };
        const std::vector<double> client = runsOf(clientRun);
        const std::vector<double> bare = runsOf(bareRun);
        // A run that was filtered out or failed has no times and its median is 0. Skipping the
        // line then also avoids a division by zero.
        if (median(client) > 0 && median(bare) > 0)
            std::printf("%s: %s median %.1f us (best %.1f), %s median %.1f us (best %.1f), ratio median %.3f, best %.3f (budget %s)\n",
                        what, measured, median(client), best(client), baseline, median(bare), best(bare), median(client) / median(bare),
                        best(client) / best(bare), budget);
    };
    // The names must match the registered benchmarks exactly; an unknown one prints nothing.
    compare("warm", "BM_ClientWarmAccessNumber", "BM_BareCurlKeepAlive", "1.3");
    compare("cold", "BM_ClientColdAccessNumber", "BM_BareCurlCold", "1.3");
    // A whole warm dial (worker thread, dial handling, the request) against one warm request.
    compare("warm direct dial, whole", "BM_DialOnTheWire/direct_warm", "BM_ClientWarmAccessNumber", "2", "dial",
            "one warm request");
    compare("warm callback dial, whole", "BM_DialOnTheWire/callback_warm", "BM_ClientWarmAccessNumber", "2", "dial",
            "one warm request");
    // After idle: the connection closed, a new one opened (session resumed) in the dial.
    compare("direct dial after idle", "BM_DialOnTheWire/direct_after_idle", "BM_DialOnTheWire/direct_warm",
            "warm + 1 ms", "after idle", "warm");
    // The control connection is closed before the service is told to end. Waiting for the process
    // reaps it and ensures it has gone before the temporary directory with its state is removed on
    // return.
    service.control.reset();
    kill(service.pid, SIGTERM);
    int status = 0;
    waitpid(service.pid, &status, 0);
    return 0;
}

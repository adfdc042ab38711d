// Warm access-number request through the client (credentials held, keep-alive) beside a bare
// libcurl keep-alive request of the same shape to the same local gv-service, in one run.
#include "GVInterface.h"
#include "TweakServices.h"
#include "http/CurlTransport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const QString kTarget = QStringLiteral("12125551212");

struct Service {
    pid_t pid = -1;
    QString baseUrl;
    QString caFile;
    std::unique_ptr<rv::CurlTransport> control;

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
    // Requests the service saw since the last reset, and on how many connections.
    std::pair<int, int> seen() const
    {
        const QJsonObject o = call("GET", QStringLiteral("/_control/requests"));
        return {static_cast<int>(o.value(QStringLiteral("requests")).toArray().size()), o.value(QStringLiteral("connections")).toInt()};
    }
};

Service *g_service = nullptr;

void countWire(benchmark::State &state)
{
    const auto [requests, connections] = g_service->seen();
    state.counters["wire_requests_per_op"] = benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
    state.counters["connections"] = connections;
}

void BM_ClientWarmAccessNumber(benchmark::State &state)
{
    QTemporaryDir root;
    TweakServices services = TweakServices::withRoot(root.path());
    rv::CurlTransport::Options options;
    options.caFile = g_service->caFile;
    rv::CurlTransport transport(options);
    services.http = &transport;
    GVInterface gv(services, GVServiceConfig{g_service->baseUrl, QStringLiteral("example.com")});
    gv.setUserName(QStringLiteral("demo"));
    gv.setPassword(QStringLiteral("s3cret"));
    gv.setiPhoneNumber(QStringLiteral("6465550000"));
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
        token = GVInterface::findValueForKey(QStringLiteral("Auth="), body, GVInterface::Range{0, quint64(body.size())}, nullptr, 0).toUtf8();
        rv::HttpRequest page;
        page.url = g_service->baseUrl + QStringLiteral("/voice/m?initialauth&pli=1");
        page.headers.append(qMakePair(QByteArray("Authorization"), "GoogleLogin auth=" + token));
        transport.send(page);
        for (const rv::HttpCookie &c : transport.cookies())
            if (c.name == QLatin1String("gvx"))
                gvx = c.value.toUtf8();
    }
    const QByteArray url = (g_service->baseUrl + QStringLiteral("/voice/m/x?m=call&n=12125551212&f=16465550000&v=6")).toUtf8();
    const QByteArray body = "{\"gvx\":\"" + gvx + "\"}";
    const QByteArray cookie = "gvx=" + gvx;
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: GoogleLogin auth=" + token).constData());
    headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0 (iPhone; U; CPU iPhone OS 3_0 like Mac OS X; en-us) "
                                         "AppleWebKit/528.18 (KHTML, like Gecko) Version/4.0 Mobile/7A341 Safari/528.16");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Content-Type:");
    CURL *easy = curl_easy_init();
    std::string answer;
    const QByteArray ca = g_service->caFile.toLocal8Bit();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.constData());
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

// A fixed count keeps every request of a run in the service's request log (it keeps 10000) and
// within one keep-alive connection's allowance (1000 requests).
BENCHMARK(BM_ClientWarmAccessNumber)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(12);
BENCHMARK(BM_BareCurlKeepAlive)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(12);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> times;
};

bool startService(Service &s, const QString &dir)
{
    const QString binary = QCoreApplication::applicationDirPath() + QStringLiteral("/gv-service");
    const QString ready = dir + QStringLiteral("/ready");
    const QByteArray b = binary.toLocal8Bit(), state = (dir + QStringLiteral("/state")).toLocal8Bit(), r = ready.toLocal8Bit();
    const char *argv[] = {b.constData(), "--state-dir", state.constData(), "--port", "0", "--ready-file", r.constData(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&s.pid, b.constData(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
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
    QCoreApplication app(argc, argv);
    // Repetitions of the two alternate, so that load from elsewhere hits both alike.
    std::vector<char *> args(argv, argv + argc);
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
    // Best of the repetitions: on a shared machine the other processes only ever add time.
    auto best = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
    const double client = best(reporter.times["BM_ClientWarmAccessNumber"]);
    const double bare = best(reporter.times["BM_BareCurlKeepAlive"]);
    if (client > 0 && bare > 0)
        std::printf("best client %.1f us, best bare libcurl %.1f us, ratio %.3f (budget 1.3)\n", client, bare, client / bare);
    service.control.reset();
    kill(service.pid, SIGTERM);
    int status = 0;
    waitpid(service.pid, &status, 0);
    return 0;
}

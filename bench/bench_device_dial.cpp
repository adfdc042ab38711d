// Dial to radio on a whole emulated phone: from the automation's Dial call to the phone host to
// the telephony's CallAdded on its bus, per dial path, the paths taken in turn (interleaved) so
// the machine's load meets them alike. Carrier is the floor; GV Direct with the access number
// cached (info alerts on and off), warm (signed in, not cached: one request, then the cache is
// written after the call is placed), and after the kept connection was closed for idling.
//
// Not a Google Benchmark program: it drives processes and waits on bus signals. It writes its
// medians in that library's JSON form (--benchmark_out=FILE) for bench/report.py.
// Usage: bench_device_dial [--rounds=N] [--benchmark_out=FILE]
#include "../tests/e2e/phone/EmulatedPhone.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

class CallAddedWatch : public QObject {
    Q_OBJECT
public:
    bool seen = false;
public slots:
    void callAdded(const QDBusMessage &) { seen = true; }
};

struct Path {
    const char *name;
    QStringList settings; // key value ...
    bool newNumber = false; // a number the access-number cache does not hold
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    int rounds = 30;
    QString out;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0)
            out = QString::fromLocal8Bit(argv[i] + 16);
    }

    e2e::EmulatedPhone device;
    QString why;
    if (!device.start(&why)) {
        std::fprintf(stderr, "the device did not start: %s\n", qPrintable(why));
        return 1;
    }
    auto set = [&](const QStringList &kv) {
        for (int i = 0; i + 1 < kv.size(); i += 2)
            device.ringvane({QStringLiteral("settings"), QStringLiteral("set"), kv[i], kv[i + 1]});
        device.host(e2e::kPhone, QStringLiteral("Ping"));
        device.host(e2e::kHome, QStringLiteral("Ping"));
    };
    QDBusConnection telephony = QDBusConnection::connectToBus(device.state().value(QStringLiteral("telephonyBus")).toString(),
                                                              QStringLiteral("bench-telephony"));
    CallAddedWatch watch;
    const QString modem = device.modemPath();
    if (!telephony.connect(QStringLiteral("org.ofono"), modem, QStringLiteral("org.ofono.VoiceCallManager"),
                           QStringLiteral("CallAdded"), &watch, SLOT(callAdded(QDBusMessage)))) {
        std::fprintf(stderr, "cannot watch CallAdded on %s (%s)\n", qPrintable(modem), qPrintable(telephony.lastError().message()));
        return 1;
    }
    const std::vector<Path> paths = {
        {"carrier", {"defaultmode", "carrier"}},
        {"direct_cached", {"defaultmode", "direct", "cacheAccessNumbers", "true", "disableInfoMsgs", "true"}},
        {"direct_cached_info_alerts", {"defaultmode", "direct", "cacheAccessNumbers", "true", "disableInfoMsgs", "false"}},
        // A number not dialled before: one request, and the cache written once the call is placed.
        {"direct_warm", {"defaultmode", "direct", "cacheAccessNumbers", "true", "disableInfoMsgs", "true"}, true},
    };
    std::map<std::string, std::vector<double>> times;
    int fresh = 0;
    auto dialOnce = [&](const Path &p) -> double {
        const QString number = p.newNumber ? QStringLiteral("(212) 555-%1").arg(2000 + fresh++) : QStringLiteral("(212) 555-1212");
        set(p.settings);
        device.hangupAll();
        QCoreApplication::processEvents();
        watch.seen = false;
        QElapsedTimer t;
        t.start();
        const QDBusMessage reply = device.host(e2e::kPhone, QStringLiteral("Dial"), {number});
        if (reply.type() != QDBusMessage::ReplyMessage) {
            std::fprintf(stderr, "%s: Dial failed: %s\n", p.name, qPrintable(reply.errorMessage()));
            return -1;
        }
        while (!watch.seen && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double us = t.nsecsElapsed() / 1e3;
        for (const char *button : {"Dismiss", "Cancel"})
            device.host(e2e::kPhone, QStringLiteral("Tap"), {QString::fromLatin1(button)});
        if (!watch.seen)
            std::fprintf(stderr, "%s: no CallAdded; screen %s\n", p.name,
                         QJsonDocument(device.phoneScreen()).toJson(QJsonDocument::Compact).left(300).constData());
        return watch.seen ? us : -1;
    };
    // One dial of each GV path first: signed in, the access number in the cache.
    for (const Path &p : paths)
        dialOnce(p);
    for (int r = 0; r < rounds; ++r)
        for (const Path &p : paths) {
            const double us = dialOnce(p);
            if (us >= 0)
                times[p.name].push_back(us);
        }
    device.hangupAll();
    device.stop();

    QJsonArray benchmarks;
    const double floor = median(times["carrier"]);
    for (const Path &p : paths) {
        const double m = median(times[p.name]);
        std::printf("%-28s median %8.1f us over %zu dials, %.2f x carrier\n", p.name, m, times[p.name].size(), floor > 0 ? m / floor : 0);
        benchmarks.append(QJsonObject{{"name", QStringLiteral("DeviceDial/%1_median").arg(p.name)},
                                      {"run_name", QStringLiteral("DeviceDial/%1").arg(p.name)},
                                      {"run_type", "aggregate"},
                                      {"aggregate_name", "median"},
                                      {"real_time", m},
                                      {"cpu_time", m},
                                      {"time_unit", "us"},
                                      {"dials", double(times[p.name].size())},
                                      {"vs_carrier", floor > 0 ? m / floor : 0}});
    }
    if (!out.isEmpty()) {
        QFile f(out);
        if (f.open(QIODevice::WriteOnly))
            f.write(QJsonDocument(QJsonObject{{"benchmarks", benchmarks}}).toJson());
    }
    return 0;
}

#include "bench_device_dial.moc"

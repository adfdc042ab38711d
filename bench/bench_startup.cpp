// The tweak's start-up as the phone application's host runs it, with 10^4 dial rules and a full
// call history (500 entries) on file: the host started with the tweak installed and without it,
// alternately in one run, from the spawn to the first answered Ping (the host answers once its
// libraries are loaded), and the host's resident memory at that point; then a first dial (one
// that the rules send to the carrier, so it decides by the whole index) and the memory after it.
// Beside it, the same start-up work in-process (settings, rule index, history) without the host
// around it.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "DialRuleHandler.h"
#include "GVInterface.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "TweakServices.h"
#include "foundation/BundleIdentity.h"
#include "foundation/PropertyList.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kRules = 10000;
constexpr int kHistoryEntries = 500;
const QString kPhone = QStringLiteral("com.apple.mobilephone");
const QString kHostService = QStringLiteral("com.fernhollow.Ringvane.Host.MobilePhone");

// Random digit rules of lengths 1-11 from a fixed seed, every dial mode among the values.
QVariantMap rules()
{
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> length(1, 11), digit(0, 9), mode(0, 3);
    QVariantMap map;
    while (map.size() < kRules) {
        QString key;
        for (int n = length(random); n > 0; --n)
            key.append(QChar(u'0' + digit(random)));
        map.insert(key, mode(random));
    }
    return map;
}

// A number whose deciding rule (the exact key, else the longest proper prefix) is the carrier's.
QString carrierNumber()
{
    const QVariantMap map = rules();
    // Across area codes, since the short random keys decide whole ranges of numbers alike.
    for (int area = 200; area < 1000; ++area) {
        const QString number = QLatin1String("1") + QString::number(area) + QLatin1String("5551212");
        QString best;
        bool found = map.contains(number);
        if (found)
            best = number;
        for (qsizetype n = number.size() - 1; !found && n > 0; --n) {
            if (map.contains(number.left(n))) {
                best = number.left(n);
                found = true;
            }
        }
        if (found && map.value(best).toInt() == 0)
            return number;
    }
    return {};
}

QVariantMap history()
{
    QVariantMap map;
    for (int i = 0; i < kHistoryEntries; ++i)
        map.insert(QString::number(1700000000 + i * 60), QStringLiteral("1212555%1").arg(1000 + i));
    return map;
}

// A device root holding the files start-up reads; with the tweak installed only when asked.
bool fillRoot(const QString &root, bool withTweak)
{
    const TweakServices paths = TweakServices::withRoot(root);
    const QVariantMap settings{{QStringLiteral("thisTweak"), true},
                               {QStringLiteral("evalDialRules"), true},
                               {QStringLiteral("defaultmode"), 0},
                               {QStringLiteral("omnigv"), true},
                               {QStringLiteral("username"), QStringLiteral("demo")},
                               {QStringLiteral("password"), QStringLiteral("s3cret")},
                               {QStringLiteral("phoneNumber"), QStringLiteral("6465550000")}};
    if (!rv::plist::writeFile(paths.settingsPath, settings) || !rv::plist::writeFile(paths.rulesPath, rules()) ||
        !rv::plist::writeFile(paths.historyPath, history()))
        return false;
    const QDir libs(root + QStringLiteral("/Library/MobileSubstrate/DynamicLibraries"));
    if (!QDir().mkpath(libs.path()))
        return false;
    if (!withTweak)
        return true;
    const QString tweak = QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/libRingvanePro.so");
    const QVariantMap filter{
        {QStringLiteral("Filter"),
         QVariantMap{{QStringLiteral("Bundles"), QVariantList{QStringLiteral("com.apple.springboard"), kPhone}}}}};
    return QFile::copy(tweak, libs.filePath(QStringLiteral("RingvanePro.so"))) &&
           rv::plist::writeFile(libs.filePath(QStringLiteral("RingvanePro.plist")), filter);
}

// A private session bus for the hosts, so that their bus names are free and nothing else hears them.
struct Bus {
    pid_t pid = -1;
    QString address;

    bool start()
    {
        FILE *out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out)
            return false;
        char line[512];
        if (fgets(line, sizeof line, out))
            address = QString::fromLocal8Bit(line).trimmed();
        if (fgets(line, sizeof line, out))
            pid = static_cast<pid_t>(std::atol(line));
        return pclose(out) == 0 && !address.isEmpty() && pid > 0;
    }
    ~Bus()
    {
        if (pid > 0)
            kill(pid, SIGTERM);
    }
};

Bus *g_bus = nullptr;
QString g_carrierNumber;

long residentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Start {
    double seconds = 0;      // spawn to the first answered Ping
    long rssKiB = -1;        // then
    double dialSeconds = 0;  // spawn to the first dial's return
    long dialRssKiB = -1;    // then
};

// Spawns the host, waits for its first answered Ping, reads its memory, stops it. False when
// the host did not come up (or exited) within 30 s, or its hooks say the tweak was loaded when
// it should not have been, or the other way round.
bool startHost(const QString &root, bool withTweak, const QString &logFile, Start &result)
{
    const QByteArray host = (QCoreApplication::applicationDirPath() + QStringLiteral("/ringvane-host")).toLocal8Bit();
    const QByteArray rootArg = root.toLocal8Bit(), log = logFile.toLocal8Bit();
    const char *argv[] = {host.constData(), "--bundle-id", "com.apple.mobilephone", "--root", rootArg.constData(),
                          "--modem", "none", nullptr};
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0 && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.emplace_back(*e);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + g_bus->address.toStdString());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    QDBusConnection bus = QDBusConnection::connectToBus(g_bus->address, QStringLiteral("bench"));
    const QDBusMessage ping = QDBusMessage::createMethodCall(kHostService, QStringLiteral("/com/fernhollow/Ringvane/Automation1"),
                                                             QStringLiteral("com.fernhollow.Ringvane.Automation1"),
                                                             QStringLiteral("Ping"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const auto begin = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, host.constData(), &actions, nullptr, const_cast<char **>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
        // An unowned name is refused at once by the bus; a 2 ms pause keeps the polling light.
        if (bus.call(ping, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage)
            ready = true;
        else if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.rssKiB = residentKiB(pid);
    if (ready) {
        // Right away, as a user who dials the moment the phone is up.
        QDBusMessage dial = QDBusMessage::createMethodCall(ping.service(), ping.path(), ping.interface(), QStringLiteral("Dial"));
        dial << g_carrierNumber;
        ready = bus.call(dial, QDBus::Block, 30000).type() == QDBusMessage::ReplyMessage;
        result.dialSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        result.dialRssKiB = residentKiB(pid);
    }
    if (ready) {
        const QDBusMessage hooks = QDBusMessage::createMethodCall(ping.service(), ping.path(), ping.interface(), QStringLiteral("Hooks"));
        const QDBusMessage answer = bus.call(hooks, QDBus::Block, 5000);
        const bool hooked = answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
                            answer.arguments().constFirst().toStringList().contains(QStringLiteral("CTCallDial"));
        ready = hooked == withTweak;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return ready && result.rssKiB > 0;
}

// Both hosts per iteration, the order alternating, so that load from elsewhere hits both alike.
// The iteration time is the host with the tweak; the plain host and the ratios are counters.
void BM_PhoneHostStartup(benchmark::State &state)
{
    QTemporaryDir with, without;
    if (!fillRoot(with.path(), true) || !fillRoot(without.path(), false)) {
        state.SkipWithError("cannot fill the device roots");
        return;
    }
    const QString log = with.filePath(QStringLiteral("host.log"));
    double withSum = 0, withoutSum = 0, dialWith = 0, dialWithout = 0;
    double rssWith = 0, rssWithout = 0, dialRssWith = 0, dialRssWithout = 0;
    bool first = true;
    for (auto _ : state) {
        Start a, b;
        const bool ok = first ? (startHost(with.path(), true, log, a) && startHost(without.path(), false, log, b))
                              : (startHost(without.path(), false, log, b) && startHost(with.path(), true, log, a));
        first = !first;
        if (!ok) {
            state.SkipWithError(("a host did not come up as expected; see " + log.toStdString()).c_str());
            break;
        }
        state.SetIterationTime(a.seconds);
        withSum += a.seconds;
        withoutSum += b.seconds;
        rssWith += static_cast<double>(a.rssKiB);
        rssWithout += static_cast<double>(b.rssKiB);
        dialWith += a.dialSeconds;
        dialWithout += b.dialSeconds;
        dialRssWith += static_cast<double>(a.dialRssKiB);
        dialRssWithout += static_cast<double>(b.dialRssKiB);
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || withoutSum == 0)
        return;
    state.counters["without_ms"] = 1e3 * withoutSum / n;
    state.counters["overhead_ms"] = 1e3 * (withSum - withoutSum) / n;
    state.counters["ratio"] = withSum / withoutSum;
    state.counters["rss_MiB"] = rssWith / n / 1024;
    state.counters["rss_without_MiB"] = rssWithout / n / 1024;
    state.counters["rss_overhead_MiB"] = (rssWith - rssWithout) / n / 1024;
    state.counters["first_dial_ms"] = 1e3 * dialWith / n;
    state.counters["first_dial_without_ms"] = 1e3 * dialWithout / n;
    state.counters["first_dial_overhead_ms"] = 1e3 * (dialWith - dialWithout) / n;
    state.counters["dialled_rss_overhead_MiB"] = (dialRssWith - dialRssWithout) / n / 1024;
}
BENCHMARK(BM_PhoneHostStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// What the library's initialisation does with the files, in-process on fresh objects: the
// settings applied and the history loaded on the calling thread (the time), the rule index
// built on its own thread meanwhile (how much longer it takes: rules_ready_after_ms).
void BM_InitializeWork(benchmark::State &state)
{
    QTemporaryDir root;
    if (!fillRoot(root.path(), false)) {
        state.SkipWithError("cannot fill the device root");
        return;
    }
    TweakServices services = TweakServices::withRoot(root.path());
    services.bundleIdentifier = kPhone;
    std::chrono::steady_clock::duration rulesWait{};
    for (auto _ : state) {
        auto gv = std::make_unique<GVInterface>(services, GVServiceConfig{QStringLiteral("https://gv.invalid"), {}});
        auto autoRules = std::make_unique<AutoRuleHandler>(services.autoRulesPath);
        auto handler = std::make_unique<OutgoingCallHandler>(services, *gv, *autoRules);
        SettingsReader reader(services, SettingsReader::Receivers{nullptr, [&]() -> OutgoingCallHandler & { return *handler; },
                                                                  [&]() -> GVInterface & { return *gv; },
                                                                  [&]() -> AutoRuleHandler & { return *autoRules; }});
        bool omni = false;
        const bool active = reader.readSettings(omni);
        if (!active || !omni || handler->callHistoryHandler().historyCacheSaved().size() != kHistoryEntries) {
            state.SkipWithError("start-up did not take the files");
            break;
        }
        // What start-up leaves to the rules' own thread, timed apart.
        state.PauseTiming();
        const auto begin = std::chrono::steady_clock::now();
        handler->dialRuleHandler().waitForReload();
        rulesWait += std::chrono::steady_clock::now() - begin;
        if (handler->dialRuleHandler().rules().size() != size_t(kRules)) {
            state.ResumeTiming();
            state.SkipWithError("the rules did not load");
            break;
        }
        handler.reset();
        autoRules.reset();
        gv.reset();
        state.ResumeTiming();
    }
    if (state.iterations() > 0)
        state.counters["rules_ready_after_ms"] =
            std::chrono::duration<double, std::milli>(rulesWait).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InitializeWork)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    Bus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    g_bus = &bus;
    g_carrierNumber = carrierNumber();
    if (g_carrierNumber.isEmpty()) {
        std::fprintf(stderr, "no number that the rules send to the carrier\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

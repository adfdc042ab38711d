// Address queries of the phone application through the history substitution, beside the
// unhooked query in the same run, with 500 history entries loaded; and loading a history file
// that has to be trimmed (600 entries) or not (500).
#include "CallHistoryHandler.h"
#include "GVNoteView.h"
#include "TweakServices.h"
#include "coretelephony/TelephonyBackend.h"
#include "foundation/BundleIdentity.h"
#include "foundation/PropertyList.h"
#include "uikit/UIApplication.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Start second of the first history entry; the phone's clock below is set relative to it.
constexpr qint64 kFirstKey = 1700000000;

// Maps a start second to a number, one entry per second: entry 0 is 1700000000 with 12125551000,
// entry 250 is 1700000250 with 12125551250.
QVariantMap history(int entries)
{
    QVariantMap map;
    for (int i = 0; i < entries; ++i)
        map.insert(QString::number(kFirstKey + i), QStringLiteral("1212555%1").arg(1000 + i));
    return map;
}

class NoApplication final : public rv::UIApplication {
public:
    void suspend() override {}
};

// A phone application with 500 substitutions on file, one ordinary connected call, one ended
// GV call and, when asked, one live GV call.
struct Phone {
    explicit Phone(bool withLiveGVCall)
    {
        services = TweakServices::withRoot(root.path());
        services.bundleIdentifier = QLatin1String(rv::kMobilePhoneBundleId);
        rv::plist::writeFile(services.historyPath, history(500));
        CallHistoryCollaborators with;
        with.telephony = telephony;
        with.note = &note;
        with.application = &app;
        handler = std::make_unique<CallHistoryHandler>(services, with);

        ordinary = telephony->dial(QStringLiteral("+1 (212) 555-0000"));
        telephony->connect(ordinary);

        if (withLiveGVCall) {
            handler->testAndSetPendingGVCall();
            handler->setPendingCallType(kDialModeGVDirect, QStringLiteral("12125551212"),
                                        QStringLiteral("18005550199"));
            gvLive = telephony->dial(QStringLiteral("1 (800) 555-0199"));
            handler->CTCallCopyAddressWithCallInfo(nullptr, gvLive); // matched now
            telephony->connect(gvLive);
        }

        clock = kFirstKey + 250.4; // an entry of the file
        gvEnded = telephony->dial(QStringLiteral("12125550001"));
        telephony->connect(gvEnded);
        telephony->hangUp(gvEnded);
        clock = kFirstKey + 1000.0; // later calls start after every entry
    }

    QTemporaryDir root;
    TweakServices services;
    // Starts at +900, past the last key at +499, so the ordinary and the live GV call begin in
    // seconds that have no entry.
    double clock = kFirstKey + 900.0;
    // The lambda reads clock through this, so a later assignment changes the time of the calls
    // that follow. It also means a Phone must stay where it was built.
    std::shared_ptr<rv::InMemoryTelephonyBackend> telephony =
        std::make_shared<rv::InMemoryTelephonyBackend>([this] { return clock; });
    GVNoteView note{nullptr, [] { return QStringLiteral("$1.00"); }, [](QObject *, const char *) {}};
    NoApplication app;
    std::unique_ptr<CallHistoryHandler> handler;
    // gvLive is set only with a live GV call, so only benchmarks on phoneWithLiveGVCall may use
    // it.
    CTCallRef ordinary, gvLive, gvEnded;
};

// Scrolling the recents list: no call live.
Phone &idlePhone()
{
    // Built on first use and then shared. The benchmarks fetch it before their timed loop, so the
    // set-up is not measured.
    static Phone p(false);
    return p;
}

Phone &phoneWithLiveGVCall()
{
    static Phone p(true);
    return p;
}

// Idle again after a GV call that was hung up while dialling: its recents row still shows the
// number dialled, but no GV call is live.
Phone &phoneAfterGVCallHungUpWhileDialling()
{
    static Phone *p = [] {
        auto *phone = new Phone(false);
        phone->handler->testAndSetPendingGVCall();
        phone->handler->setPendingCallType(kDialModeGVDirect, QStringLiteral("12125551213"), QStringLiteral("18005550198"));
        const CTCallRef call = phone->telephony->dial(QStringLiteral("1 (800) 555-0198"));
        phone->handler->CTCallCopyAddressWithCallInfo(nullptr, call); // matched now
        phone->telephony->hangUp(call);
        phone->handler->addHistorySubstitutionRecord({{QLatin1String(kCTCall), QVariant::fromValue(call)}});
        return phone;
    }();
    return *p;
}

// The baseline: the same ordinary call as in the next benchmark, asked through the original
// function. The difference between the two is what the substitution costs.
void UnhookedCopyAddress(benchmark::State &state)
{
    Phone &p = idlePhone();
    for (auto _ : state)
        benchmark::DoNotOptimize(origCTCallCopyAddress(nullptr, p.ordinary));
}
BENCHMARK(UnhookedCopyAddress);

void CopyAddressWithCallInfo_NonGVCall(benchmark::State &state)
{
    Phone &p = idlePhone();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.handler->CTCallCopyAddressWithCallInfo(nullptr, p.ordinary));
}
BENCHMARK(CopyAddressWithCallInfo_NonGVCall);

// The call has been hung up and started in the second of a history entry, so it takes neither the
// ordinary nor the live path.
void CopyAddressWithCallInfo_EndedGVCallFromHistory(benchmark::State &state)
{
    Phone &p = idlePhone();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.handler->CTCallCopyAddressWithCallInfo(nullptr, p.gvEnded));
}
BENCHMARK(CopyAddressWithCallInfo_EndedGVCallFromHistory);

// Asks for the same kind of call as the idle case, but with a matched GV call live; comparing the
// two shows what that live call adds.
void CopyAddressWithCallInfo_NonGVCallWhileGVCallLive(benchmark::State &state)
{
    Phone &p = phoneWithLiveGVCall();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.handler->CTCallCopyAddressWithCallInfo(nullptr, p.ordinary));
}
BENCHMARK(CopyAddressWithCallInfo_NonGVCallWhileGVCallLive);

void CopyAddressWithCallInfo_NonGVCallAfterGVCallHungUpWhileDialling(benchmark::State &state)
{
    Phone &p = phoneAfterGVCallHungUpWhileDialling();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.handler->CTCallCopyAddressWithCallInfo(nullptr, p.ordinary));
}
BENCHMARK(CopyAddressWithCallInfo_NonGVCallAfterGVCallHungUpWhileDialling);

void CopyAddressWithCallInfo_LiveGVCall(benchmark::State &state)
{
    Phone &p = phoneWithLiveGVCall();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.handler->CTCallCopyAddressWithCallInfo(nullptr, p.gvLive));
}
BENCHMARK(CopyAddressWithCallInfo_LiveGVCall);

// Construction loads the file; with more than 500 entries it trims and rewrites it.
void LoadHistoryFile(benchmark::State &state)
{
    const int entries = static_cast<int>(state.range(0));
    QTemporaryDir root;
    TweakServices services = TweakServices::withRoot(root.path());
    const QByteArray file = rv::plist::toXml(history(entries));
    auto telephony = std::make_shared<rv::InMemoryTelephonyBackend>();
    for (auto _ : state) {
        state.PauseTiming();
        QFile f(services.historyPath);
        QDir().mkpath(QFileInfo(services.historyPath).path());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(file) != file.size())
            state.SkipWithError("cannot write the history file");
        f.close();
        state.ResumeTiming();
        CallHistoryCollaborators with;
        with.telephony = telephony;
        CallHistoryHandler handler(services, with);
        benchmark::DoNotOptimize(handler.historyCacheSaved().size());
    }
}
BENCHMARK(LoadHistoryFile)->Arg(500)->Arg(600)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The in-call note builds its widgets: an offscreen application is enough.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows; anything left is reported and ends the run with
    // 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

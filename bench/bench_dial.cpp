// Cost of handling one dial request on the dialling thread (take-over test, reservation,
// canonical form, rule and recipient look-ups, carrier dial) and of one GV worker's run for a
// direct dial whose access number is cached (thread start to end).
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "GVInterface.h"
#include "OutgoingCallHandler.h"
#include "foundation/MainLoop.h"
#include "foundation/PropertyList.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

const QString kDialled = QStringLiteral("12125551212");
const QString kAccess = QStringLiteral("16465550100");

class NoPause final : public rv::Clock {
public:
    void sleepForTimeInterval(double) override {}
};

struct Phone {
    explicit Phone(int rules)
        : services(TweakServices::withRoot(root.path())), gv(bind(), {QStringLiteral("https://gv.invalid"), {}}),
          autoRules(services.autoRulesPath)
    {
        QVariantMap map;
        for (int i = 0; i < rules; ++i)
            map.insert(QString::number(1000000 + i * 7), i % 4);
        // The larger sets hold prefixes of the dialled number (1212555 is one); they send it to
        // the carrier, so that every set takes the same path and only the look-up differs.
        for (int n = 1; n <= kDialled.size(); ++n)
            if (map.contains(kDialled.left(n)))
                map.insert(kDialled.left(n), kDialModeCarrier);
        rv::plist::writeFile(services.rulesPath, map);
        rv::plist::writeFile(services.autoRulesPath, QVariantList{kDialled});
        autoRules.setEnableAutoDialRules(true);
        handler = std::make_unique<OutgoingCallHandler>(services, gv, autoRules);
        handler->setDefaultDialMode(kDialModeCarrier);
        handler->setAutoDialMode(kDialModeCarrier);
    }
    const TweakServices &bind()
    {
        services.alerts = &alerts;
        services.clock = &clock;
        services.bundleIdentifier = QStringLiteral("com.apple.mobilephone");
        services.dial = [this](const QString &number) {
            ++dials;
            if (number == kAccess)
                ++accessDials;
        };
        return services;
    }

    QTemporaryDir root;
    rv::AlertCenter alerts;
    NoPause clock;
    std::atomic<long> dials{0};
    std::atomic<long> accessDials{0};
    TweakServices services;
    GVInterface gv;
    AutoRuleHandler autoRules;
    std::unique_ptr<OutgoingCallHandler> handler;
};

// One carrier request as typed, then the release the call-history side would make.
void BM_CarrierRequest(benchmark::State &state)
{
    Phone phone(static_cast<int>(state.range(0)));
    CallHistoryHandler &record = phone.handler->callHistoryHandler();
    for (auto _ : state) {
        phone.handler->CTCallDial(QStringLiteral("(212) 555-1212"));
        record.removePendingGVCall();
    }
    if (phone.dials.load() != static_cast<long>(state.iterations()))
        state.SkipWithError("a request was not placed");
}
BENCHMARK(BM_CarrierRequest)->Arg(0)->Arg(1000)->Arg(100000);

// A number the system leaves alone: the take-over test and the carrier dial only.
void BM_NativeRequest(benchmark::State &state)
{
    Phone phone(0);
    for (auto _ : state)
        phone.handler->CTCallDial(QStringLiteral("911"));
}
BENCHMARK(BM_NativeRequest);

// Direct dial with a cached access number: the worker thread's whole life.
void BM_DirectDialWorker(benchmark::State &state)
{
    Phone phone(0);
    // The auto-dial set holds the number and would send it to the carrier.
    phone.autoRules.setEnableAutoDialRules(false);
    phone.gv.accessNumberCache().setEnableAccessNumberCache(true);
    phone.gv.accessNumberCache().addAccessNumber(kAccess, kDialled);
    phone.handler->setDefaultDialMode(kDialModeGVDirect);
    // Without the setting-up alert, which would pile up unanswered over millions of runs.
    phone.handler->setDisableInfoMessages(true);
    CallHistoryHandler &record = phone.handler->callHistoryHandler();
    for (auto _ : state) {
        phone.handler->CTCallDial(QStringLiteral("(212) 555-1212"));
        phone.handler->waitForWorkers();
        record.removePendingGVCall();
    }
    if (phone.accessDials.load() != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not go to the access number");
}
BENCHMARK(BM_DirectDialWorker)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The dial path shows its alerts in widgets now: an application with a screen, offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// What a hook costs a caller: a platform function called through its slot, unhooked and after
// a replacement that passes through to the saved entry; and the loader's filter check.
#include "substrate/Substrate.h"

#include <benchmark/benchmark.h>

namespace {

// Kept out of line so that a real call is measured, with the argument hidden from the optimiser so
// the addition cannot be folded.
__attribute__((noinline)) int original(int a) { benchmark::DoNotOptimize(a); return a + 1; }
// Starts with original's address, so hookable(5) returns 6 until a hook is installed.
rv::substrate::HookSlot g_slot{reinterpret_cast<void *>(&original)};
__attribute__((noinline)) int hookable(int a) { return reinterpret_cast<int (*)(int)>(g_slot.load())(a); }
rv::substrate::HookableFunction g_registered(reinterpret_cast<void *>(&hookable), &g_slot);

// Filled in by MSHookFunction. The replacement calls it without a null check, so it must be set
// before the first hooked call.
int (*g_saved)(int) = nullptr;
__attribute__((noinline)) int replacement(int a) { return g_saved(a) + 1; }

void BM_DirectCall(benchmark::State &state)
{
    int v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(v = original(v));
}
BENCHMARK(BM_DirectCall);

void BM_ThroughSlotUnhooked(benchmark::State &state)
{
    int v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(v = hookable(v));
}
BENCHMARK(BM_ThroughSlotUnhooked);

void BM_ThroughSlotHooked(benchmark::State &state)
{
    // The benchmark library may enter this function several times while sizing the run, and a set
    // g_saved shows the hook is in place. Nothing removes it afterwards, so the unhooked case has
    // to run first, as its earlier registration arranges.
    if (!g_saved)
        MSHookFunction(reinterpret_cast<void *>(&hookable), reinterpret_cast<void *>(&replacement),
                       reinterpret_cast<void **>(&g_saved));
    int v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(v = hookable(v));
}
BENCHMARK(BM_ThroughSlotHooked);

void BM_FilterMatches(benchmark::State &state)
{
    const QVariantMap filter{{"Bundles", QVariantList{QStringLiteral("com.apple.mobilephone"), QStringLiteral("com.apple.springboard")}},
                             {"Executables", QVariantList{QStringLiteral("MobilePhone")}}};
    // Second in the bundle list, while the executable below is not listed, so only the bundle can
    // match.
    const QString bundle = QStringLiteral("com.apple.springboard");
    const QString executable = QStringLiteral("SpringBoard");
    for (auto _ : state)
        benchmark::DoNotOptimize(rv::substrate::filterMatches(filter, bundle, executable));
}
BENCHMARK(BM_FilterMatches);

} // namespace

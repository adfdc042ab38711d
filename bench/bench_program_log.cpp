// One program log line: a category message through the line handler (time stamp, level,
// category, one write), beside the bare fprintf to stderr the programs used before. Both write
// to /dev/null, so the figure is the formatting and the system call, not a disk.
#include "foundation/ProgramLog.h"

#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

Q_LOGGING_CATEGORY(lcBench, "ringvane.bench", QtInfoMsg)

const char *kEvent = "call /com/fernhollow/Ringvane/ModemSimulation1/call3 to +12125551212: alerting";

void programLogLine(benchmark::State &state)
{
    rv::log::installProgramLog();
    if (!rv::log::redirectProgramLog(QStringLiteral("/dev/null"))) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state)
        qCInfo(lcBench, "%s", kEvent);
}
BENCHMARK(programLogLine);

// A category that is off costs a flag test: debug lines stay in the code at no cost.
void programLogLineOff(benchmark::State &state)
{
    rv::log::installProgramLog();
    for (auto _ : state)
        qCDebug(lcBench, "%s", kEvent);
}
BENCHMARK(programLogLineOff);

void bareFprintf(benchmark::State &state)
{
    FILE *sink = std::fopen("/dev/null", "w");
    if (!sink) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    std::setvbuf(sink, nullptr, _IONBF, 0); // stderr is unbuffered: one write per line, as before
    for (auto _ : state)
        std::fprintf(sink, "ringvane-modem: %s\n", kEvent);
    std::fclose(sink);
}
BENCHMARK(bareFprintf);

} // namespace

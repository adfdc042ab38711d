// A log call with logging off, as every dial makes several: one flag test, nothing formatted.
#include "Logger.h"

#include <benchmark/benchmark.h>

namespace {

void logWhileOff(benchmark::State &state)
{
    Logger::sharedInstance().setEnableLogging(false);
    const QString number = QStringLiteral("12125551212");
    const QStringList keys{QStringLiteral("011"), QStringLiteral("1212")};
    for (auto _ : state)
        Logger::log("Phone %@ being checked for dial mode %@ with %@", number, keys, 42);
}
BENCHMARK(logWhileOff);

} // namespace

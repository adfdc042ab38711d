// Rewrites one of the system's files in a loop, through the code that writes it in the product,
// until it is killed. Every version's content says which version it is, so a reader can tell a
// whole file from a torn one (see CrashFiles.h).
//   crash_writer KIND PATH        KIND: cache | history | rules | settings
// Prints "ready" once set up, so the test's kill lands inside the write loop.
#include "CrashFiles.h"

#include "AccessNumberCache.h"
#include "foundation/PropertyList.h"

#ifdef RINGVANE_HAVE_LANTERNBOOK
#include "RuleTable.h"
#endif

#include <QCoreApplication>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>

using namespace crash_files;

namespace {

// A runaway writer (its test gone) stops by itself.
constexpr qint64 kMaxSteps = 200000;

void ready()
{
    std::puts("ready");
    std::fflush(stdout);
}

int writeCache(const QString &path)
{
    AccessNumberCache cache(path, nullptr);
    cache.setEnableAccessNumberCache(true); // loads what an earlier, killed writer left
    qint64 step = windowTop(cache.snapshot(), Kind::Cache).value_or(-1) + 1;
    ready();
    for (const qint64 end = step + kMaxSteps; step < end; ++step)
        cache.addAccessNumber(cacheAccess(step), cacheTarget(step));
    return 0;
}

#ifdef RINGVANE_HAVE_LANTERNBOOK
int writeRules(const QString &path)
{
    lanternbook::RuleTable table(path, nullptr);
    table.load();
    qint64 step = windowTop(table.rules(), Kind::Rules).value_or(-1) + 1;
    ready();
    for (const qint64 end = step + kMaxSteps; step < end; ++step) {
        // The edit screen's cycle: take the oldest rule out, put a new one back, which saves.
        if (table.count() >= kWindow) {
            const QString oldest = ruleKey(step - kWindow);
            const int row = static_cast<int>(table.sortedKeys().indexOf(oldest));
            if (row < 0 || !table.openRow(row))
                return 3;
        } else {
            table.add();
            if (!table.openRow(static_cast<int>(table.sortedKeys().indexOf(QLatin1String("+")))))
                return 3;
        }
        if (table.takeBack(rulePrefix(step), ruleMode(step)) != ruleKey(step))
            return 3;
    }
    return 0;
}
#endif

// Files whose whole content is one generation.
int writeGenerations(const QString &path, Kind kind)
{
    qint64 generation = generationOf(rv::plist::readDictionary(path).value_or(QVariantMap()), kind).value_or(0) + 1;
    ready();
    for (const qint64 end = generation + kMaxSteps; generation < end; ++generation)
        if (!rv::plist::writeFile(path, generationContent(generation, kind)))
            return 3;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString kind = QString::fromUtf8(argv[1]);
    const QString path = QString::fromUtf8(argv[2]);
    if (kind == QLatin1String("cache"))
        return writeCache(path);
#ifdef RINGVANE_HAVE_LANTERNBOOK
    if (kind == QLatin1String("rules"))
        return writeRules(path);
#endif
    if (kind == QLatin1String("history"))
        return writeGenerations(path, Kind::History);
    if (kind == QLatin1String("settings"))
        return writeGenerations(path, Kind::Settings);
    return 2;
}

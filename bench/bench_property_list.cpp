// What the guarded file access costs: the pre-scan beside a whole read of the same 10^4-rule
// file (XML as the editor writes it, binary as another writer might), refusing hostile lists,
// and a checked, fsync'd whole-file write beside the unchecked QSaveFile write it replaced.
#include "HostilePlists.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "foundation/PropertyListScan.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <plist/plist.h>

#include <benchmark/benchmark.h>

#include <random>

namespace {

QVariantMap rules(int count)
{
    std::mt19937 random(19);
    std::uniform_int_distribution<int> digit(0, 9), length(1, 11), mode(-1, 4);
    QVariantMap map;
    while (map.size() < count) {
        QString key;
        for (int i = length(random); i > 0; --i)
            key += QLatin1Char(static_cast<char>('0' + digit(random)));
        map.insert(key, qint64(mode(random)));
    }
    return map;
}

QByteArray binaryOf(const QByteArray &xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    QByteArray out(bin, static_cast<qsizetype>(length));
    free(bin);
    plist_free(root);
    return out;
}

const QByteArray &rulesFile(bool binary)
{
    static const QByteArray xml = rv::plist::toXml(rules(10000));
    static const QByteArray bin = binaryOf(xml);
    return binary ? bin : xml;
}

void ScanRules(benchmark::State &state)
{
    const QByteArray &bytes = rulesFile(state.range(0) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(rv::plist::isSafeToParse(bytes));
    state.SetLabel(state.range(0) ? "binary" : "xml");
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(ScanRules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// fromData: the scan, libplist, and the conversion to Qt values.
void ReadRules(benchmark::State &state)
{
    const QByteArray &bytes = rulesFile(state.range(0) != 0);
    for (auto _ : state) {
        auto value = rv::plist::fromData(bytes);
        if (!value || value->toMap().size() != 10000)
            state.SkipWithError("the rules did not read");
        benchmark::DoNotOptimize(value);
    }
    state.SetLabel(state.range(0) ? "binary" : "xml");
}
BENCHMARK(ReadRules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// An XML dictionary of 2^pairs keys, all colliding in libplist's key table or ordinary ones of
// the same length, read through fromData (range 2 = 0) or given to libplist alone, as the reader
// did before the scan counted keys (range 2 = 1; colliding keys cost it 2.8 s at 16,384 and 25 s
// at 65,536). fromData reads the ordinary ones and refuses the colliding ones after a scan.
void ReadDictionaryKeys(benchmark::State &state)
{
    const int pairs = static_cast<int>(state.range(0));
    const bool colliding = state.range(1) != 0, alone = state.range(2) != 0;
    const QByteArray bytes = testing_support::xmlRulesWithKeys(pairs, colliding);
    bool read = false;
    for (auto _ : state) {
        if (alone) {
            plist_t root = nullptr;
            plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
            read = root != nullptr;
            plist_free(root);
        } else {
            read = rv::plist::fromData(bytes).has_value();
        }
    }
    if (read == (colliding && !alone))
        state.SkipWithError(read ? "colliding keys were read" : "the keys did not read");
    state.SetLabel(std::string(colliding ? "colliding" : "ordinary") + (alone ? ", libplist alone" : ", fromData"));
    state.counters["keys"] = static_cast<double>(quint64{1} << pairs);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(ReadDictionaryKeys)
    ->ArgsProduct({{14, 16, 18}, {0, 1}, {0}})
    ->Args({14, 0, 1})
    ->Args({18, 0, 1})
    ->Args({14, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Lists built to exhaust the reader, refused by the scan: 154 bytes that would expand to 2^26
// values; 2^23 values behind a trailer padded to 2.2 million objects (2.2 MB); 200,000
// references to one 4 KB data value (200 KB; 820 MB once copied).
const QByteArray &hostile(int which)
{
    static const QByteArray lists[] = {testing_support::binarySharedReferences(26),
                                       testing_support::binaryPaddedSharedReferences(22, 2200000),
                                       testing_support::binarySharedLeaf(4096, 200000)};
    return lists[which];
}

void RefuseHostile(benchmark::State &state)
{
    const QByteArray &bytes = hostile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (rv::plist::fromData(bytes))
            state.SkipWithError("a hostile list was read");
    }
    static const char *const names[] = {"shared references", "padded trailer", "shared 4 KB leaf"};
    state.SetLabel(names[state.range(0)]);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(RefuseHostile)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

const QVariantMap &settings()
{
    static const QVariantMap map{{QStringLiteral("defaultmode"), qint64(4)},
                                 {QStringLiteral("username"), QStringLiteral("demo@example.com")},
                                 {QStringLiteral("password"), QStringLiteral("s3cret")},
                                 {QStringLiteral("phoneNumber"), QStringLiteral("(415) 555-0142")},
                                 {QStringLiteral("enableLogging"), true}};
    return map;
}

// The settings file rewritten whole: checked writes, fsync of the file and its folder.
void WriteChecked(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.plist"));
    for (auto _ : state) {
        if (!rv::plist::writeFile(path, settings()))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(WriteChecked)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The write it replaced: QSaveFile, no fsync, the result of each write not looked at.
void WriteUnchecked(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.plist"));
    for (auto _ : state) {
        QSaveFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(rv::plist::toXml(settings()));
        if (!file.commit())
            state.SkipWithError("write failed");
    }
}
BENCHMARK(WriteUnchecked)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// Dial-rule lookups (DialRuleHandler::dialMode, lock and log check included) against a plain
// pointer-based 10-ary digit trie over the same keys, on random rule sets of growing size and on
// an adversarial set: many full numbers sharing a long prefix with the dialled one, plus "1".
// And reloads of rule files up to the reader's size limit, oversized keys among them: how long
// the index takes beside reading the file alone, how long the asking thread is held, and the
// peak memory against the file's size (measured in a fresh process of this program).
#include "DialRuleHandler.h"
#include "foundation/PropertyList.h"

#include <QCoreApplication>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <plist/plist.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The yardstick: one heap node per prefix, ten child pointers, nothing else.
class PointerTrie {
public:
    ~PointerTrie() { destroy(root_); }
    void insert(const std::string &key, int value)
    {
        Node *at = root_;
        for (const char c : key) {
            Node *&next = at->child[c - '0'];
            if (!next) {
                next = new Node;
                ++nodes_;
            }
            at = next;
        }
        at->value = value;
    }
    // Exact key, else the longest key that is a proper prefix, else -1.
    int lookup(const QString &number) const
    {
        const char16_t *p = reinterpret_cast<const char16_t *>(number.constData());
        const qsizetype n = number.size();
        int best = -1;
        const Node *at = root_;
        for (qsizetype i = 0; i < n; ++i) {
            at = at->child[p[i] - u'0'];
            if (!at)
                return best;
            if (at->value != kNone) {
                if (i + 1 == n)
                    return at->value;
                best = at->value;
            }
        }
        return best;
    }
    size_t bytes() const { return (nodes_ + 1) * sizeof(Node); }

private:
    static constexpr int kNone = INT_MIN;
    struct Node {
        Node *child[10] = {};
        int value = kNone;
    };
    static void destroy(Node *node)
    {
        if (!node)
            return;
        for (Node *c : node->child)
            destroy(c);
        delete node;
    }
    Node *root_ = new Node;
    size_t nodes_ = 0;
};

struct RuleSet {
    std::vector<std::pair<std::string, int>> rules; // in generation order
    std::vector<QString> numbers;                   // dialled, cycled through
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<DialRuleHandler> handler;
    PointerTrie trie;
};

std::string digits(std::mt19937_64 &rng, int length)
{
    std::string s;
    for (int i = 0; i < length; ++i)
        s += char('0' + rng() % 10);
    return s;
}

// Binary encoding, as a large rule file would be kept: the XML form of a million rules is past
// the reader's size limit.
bool writeBinaryRules(const QString &path, const std::vector<std::pair<std::string, int>> &rules)
{
    plist_t dict = plist_new_dict();
    for (const auto &[key, mode] : rules)
        plist_dict_set_item(dict, key.c_str(), plist_new_uint(static_cast<uint64_t>(qint64(mode))));
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    plist_free(dict);
    QFile file(path);
    const bool ok = bin && file.open(QIODevice::WriteOnly) && file.write(bin, length) == qint64(length);
    free(bin);
    return ok;
}

void load(RuleSet &set)
{
    for (const auto &[key, mode] : set.rules)
        set.trie.insert(key, mode);
    set.dir = std::make_unique<QTemporaryDir>();
    const QString path = set.dir->filePath("rules.plist");
    if (!writeBinaryRules(path, set.rules)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
    set.handler = std::make_unique<DialRuleHandler>(path);
    // Both must give the same answers, or the comparison means nothing.
    for (const QString &n : set.numbers) {
        if (set.handler->dialMode(n) != set.trie.lookup(n)) {
            std::fprintf(stderr, "mismatch on %s\n", qPrintable(n));
            std::abort();
        }
    }
}

std::unique_ptr<RuleSet> randomSet(int count)
{
    auto set = std::make_unique<RuleSet>();
    std::mt19937_64 rng(0x52696e67u + count);
    std::set<std::string> seen;
    while (int(set->rules.size()) < count) {
        std::string key = digits(rng, 1 + int(rng() % 11));
        if (seen.insert(key).second)
            set->rules.emplace_back(key, int(rng() % 5));
    }
    // Half the numbers extend a rule key (so lookups walk deep and hit), half are random.
    for (int i = 0; i < 4096; ++i) {
        std::string n = i % 2 ? set->rules[rng() % set->rules.size()].first : std::string("1");
        if (n.size() < 11)
            n += digits(rng, int(11 - n.size()));
        set->numbers.push_back(QString::fromStdString(n));
    }
    load(*set);
    return set;
}

std::unique_ptr<RuleSet> adversarialSet()
{
    auto set = std::make_unique<RuleSet>();
    std::mt19937_64 rng(0x41647672u);
    const std::string prefix = "12125"; // shared with every dialled number
    std::set<std::string> seen;
    set->rules.emplace_back("1", 2);
    while (set->rules.size() < 100001) {
        std::string key = prefix + digits(rng, 6);
        if (seen.insert(key).second)
            set->rules.emplace_back(key, 1);
    }
    // Dialled numbers are as long as the keys, so only "1" is a proper prefix.
    while (set->numbers.size() < 4096) {
        std::string n = prefix + digits(rng, 6);
        if (!seen.count(n))
            set->numbers.push_back(QString::fromStdString(n));
    }
    load(*set);
    return set;
}

RuleSet &ruleSet(int which)
{
    static std::map<int, std::unique_ptr<RuleSet>> sets;
    auto &slot = sets[which];
    if (!slot)
        slot = which == 0 ? adversarialSet() : randomSet(which);
    return *slot;
}

void dialMode(benchmark::State &state, int which)
{
    RuleSet &set = ruleSet(which);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.handler->dialMode(set.numbers[i]));
        i = (i + 1) & 4095;
    }
    state.counters["rules"] = double(set.rules.size());
    state.counters["bytes_per_rule"] = double(set.handler->indexBytes()) / double(set.rules.size());
}

void pointerTrie(benchmark::State &state, int which)
{
    RuleSet &set = ruleSet(which);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.trie.lookup(set.numbers[i]));
        i = (i + 1) & 4095;
    }
    state.counters["rules"] = double(set.rules.size());
    state.counters["bytes_per_rule"] = double(set.trie.bytes()) / double(set.rules.size());
}

// The two side by side in alternating blocks, so both meet the same machine load; the ratio
// counter is the figure to read on a busy machine.
void paired(benchmark::State &state, int which)
{
    RuleSet &set = ruleSet(which);
    using Clock = std::chrono::steady_clock;
    Clock::duration handlerTime{}, trieTime{};
    size_t i = 0, lookups = 0;
    constexpr size_t kBlock = 512;
    for (auto _ : state) {
        const size_t start = i;
        const auto t0 = Clock::now();
        for (size_t k = 0; k < kBlock; ++k, i = (i + 1) & 4095)
            benchmark::DoNotOptimize(set.handler->dialMode(set.numbers[i]));
        const auto t1 = Clock::now();
        i = start;
        for (size_t k = 0; k < kBlock; ++k, i = (i + 1) & 4095)
            benchmark::DoNotOptimize(set.trie.lookup(set.numbers[i]));
        const auto t2 = Clock::now();
        handlerTime += t1 - t0;
        trieTime += t2 - t1;
        lookups += kBlock;
    }
    const double handlerNs = std::chrono::duration<double, std::nano>(handlerTime).count() / double(lookups);
    const double trieNs = std::chrono::duration<double, std::nano>(trieTime).count() / double(lookups);
    state.counters["dialMode_ns"] = handlerNs;
    state.counters["trie_ns"] = trieNs;
    state.counters["ratio"] = handlerNs / trieNs;
}

const struct {
    const char *name;
    int which;
} kSets[] = {{"random_1k", 1000}, {"random_100k", 100000}, {"random_1M", 1000000}, {"adversarial_100k", 0}};

const bool registered = [] {
    for (const auto &s : kSets) {
        benchmark::RegisterBenchmark((std::string("dialMode/") + s.name).c_str(), dialMode, s.which);
        benchmark::RegisterBenchmark((std::string("pointerTrie/") + s.name).c_str(), pointerTrie, s.which);
        benchmark::RegisterBenchmark((std::string("paired/") + s.name).c_str(), paired, s.which);
    }
    return true;
}();

// ---- Reloading rule files ----

constexpr qint64 kReaderLimit = 32 * 1024 * 1024; // the property-list reader's size limit

// XML as the editor writes it, assembled directly: libplist's own writer is far too slow for
// files of this size.
class XmlRules {
public:
    XmlRules() { text_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"; }
    void add(const std::string &key, int mode)
    {
        text_ += "\t<key>" + key + "</key>\n\t<integer>" + std::to_string(mode) + "</integer>\n";
        ++count_;
    }
    size_t sizeWith(size_t keyLength) const { return text_.size() + keyLength + kEntry + kEnd; }
    bool write(const QString &path) const
    {
        QFile file(path);
        const std::string whole = text_ + "</dict>\n</plist>\n";
        return file.open(QIODevice::WriteOnly) && file.write(whole.data(), qint64(whole.size())) == qint64(whole.size());
    }
    int count() const { return count_; }
    static constexpr size_t kEntry = 40; // the markup around one key and a one-digit value
    static constexpr size_t kEnd = 20;

private:
    std::string text_;
    int count_ = 0;
};

struct RuleFile {
    const char *name;
    QString path;
    qint64 bytes = 0;
    int rules = 0;
};

// Keys of `length` digits (random lengths 1-11 when 0), until `count` keys or the size limit.
RuleFile makeRuleFile(const QTemporaryDir &dir, const char *name, int count, int length, size_t sizeLimit)
{
    std::mt19937_64 rng(0x46696c65u + count + length);
    XmlRules xml;
    std::set<std::string> seen;
    while (xml.count() < count) {
        const int n = length ? length : 1 + int(rng() % 11);
        if (xml.sizeWith(size_t(n)) > sizeLimit)
            break;
        std::string key = digits(rng, n);
        if (seen.insert(key).second)
            xml.add(key, int(rng() % 5));
    }
    RuleFile f{name, dir.filePath(QString::fromLatin1(name) + ".plist")};
    if (!xml.write(f.path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(f.path));
        std::abort();
    }
    f.bytes = QFileInfo(f.path).size();
    f.rules = length > DialRuleHandler::kMaxKeyLength ? 0 : xml.count(); // oversized keys are skipped
    return f;
}

// One key as long as the file allows (the hostile case), beside two ordinary rules.
RuleFile makeOneKeyFile(const QTemporaryDir &dir, const char *name, size_t keyLength)
{
    std::mt19937_64 rng(0x4f6e65u);
    XmlRules xml;
    xml.add("1", 1);
    xml.add("1212", 2);
    xml.add(digits(rng, int(keyLength)), 3);
    RuleFile f{name, dir.filePath(QString::fromLatin1(name) + ".plist")};
    if (!xml.write(f.path))
        std::abort();
    f.bytes = QFileInfo(f.path).size();
    f.rules = 2;
    return f;
}

// A million random rules (lengths 1-11) in binary, in the order they were made, as a large file
// kept by a tool other than the editor would come.
RuleFile makeBinaryRuleFile(const QTemporaryDir &dir, const char *name, int count)
{
    std::mt19937_64 rng(0x42696eu + count);
    std::vector<std::pair<std::string, int>> rules;
    std::set<std::string> seen;
    while (int(rules.size()) < count) {
        std::string key = digits(rng, 1 + int(rng() % 11));
        if (seen.insert(key).second)
            rules.emplace_back(key, int(rng() % 5));
    }
    RuleFile f{name, dir.filePath(QString::fromLatin1(name) + ".plist")};
    if (!writeBinaryRules(f.path, rules))
        std::abort();
    f.bytes = QFileInfo(f.path).size();
    f.rules = count;
    return f;
}

const std::vector<RuleFile> &ruleFiles()
{
    static QTemporaryDir dir;
    static const std::vector<RuleFile> files = [] {
        const size_t limit = size_t(kReaderLimit);
        return std::vector<RuleFile>{
            makeRuleFile(dir, "random_100", 100, 0, limit),
            makeRuleFile(dir, "random_1k", 1000, 0, limit),
            makeRuleFile(dir, "random_10k", 10000, 0, limit),
            makeRuleFile(dir, "random_100k", 100000, 0, limit),
            makeOneKeyFile(dir, "one_key_2M_digits", 2000000),
            makeOneKeyFile(dir, "one_key_at_limit", limit - 200),
            makeRuleFile(dir, "oversized_1000_digit_keys_at_limit", INT_MAX, 1000, limit),
            makeRuleFile(dir, "longest_keys_at_limit", INT_MAX, int(DialRuleHandler::kMaxKeyLength), limit),
            makeRuleFile(dir, "random_keys_at_limit", INT_MAX, 0, limit),
            makeBinaryRuleFile(dir, "binary_random_1M", 1000000),
        };
    }();
    return files;
}

long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

// In a fresh process: the peak resident memory that reading (and, unless readOnly, indexing)
// one file adds, in KiB. Run as `bench_rules --peak FILE index|read`.
int measurePeak(const char *path, bool readOnly)
{
    const long before = statusKiB("VmRSS:");
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0 || ::write(fd, "5", 1) != 1) // resets the peak to what is resident now
        return 1;
    ::close(fd);
    size_t rules = 0;
    long peak = 0;
    std::chrono::steady_clock::duration elapsed{};
    if (readOnly) {
        const auto dictionary = rv::plist::readDictionary(QString::fromLocal8Bit(path));
        peak = statusKiB("VmHWM:");
        rules = dictionary ? size_t(dictionary->size()) : 0;
    } else {
        const auto start = std::chrono::steady_clock::now();
        DialRuleHandler handler(QString::fromLocal8Bit(path));
        handler.waitForReload();
        elapsed = std::chrono::steady_clock::now() - start;
        peak = statusKiB("VmHWM:"); // before the listing below, which is no part of a reload
        rules = handler.rules().size();
    }
    // The time last, for a person running it by hand.
    std::printf("%ld %zu %.1f ms\n", peak - before, rules, std::chrono::duration<double, std::milli>(elapsed).count());
    return 0;
}

double peakMiB(const RuleFile &file, bool readOnly)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QByteArray command = QStringLiteral("'%1' --peak '%2' %3").arg(self, file.path, readOnly ? "read" : "index").toLocal8Bit();
    FILE *out = popen(command.constData(), "r");
    long kib = -1;
    size_t rules = 0;
    if (!out || std::fscanf(out, "%ld %zu", &kib, &rules) != 2)
        kib = -1;
    if (out)
        pclose(out);
    return kib / 1024.0;
}

// A reload from the asking thread's point of view: readRuleFile() returns at once (the time a
// notification holds the host's main thread), and the rules are in place when the reload is
// done. Beside it, in alternating iterations, reading the file alone.
void reload(benchmark::State &state, size_t which)
{
    const RuleFile &file = ruleFiles().at(which);
    DialRuleHandler handler(file.path);
    handler.waitForReload();
    using Clock = std::chrono::steady_clock;
    Clock::duration asking{}, whole{}, reading{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        handler.readRuleFile();
        const auto t1 = Clock::now();
        handler.waitForReload();
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(rv::plist::readDictionary(file.path));
        const auto t3 = Clock::now();
        asking += t1 - t0;
        whole += t2 - t0;
        reading += t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    if (int(handler.rules().size()) != file.rules) {
        state.SkipWithError("the index does not hold the file's rules");
        return;
    }
    const double n = double(state.iterations());
    const double reloadMs = std::chrono::duration<double, std::milli>(whole).count() / n;
    const double readMs = std::chrono::duration<double, std::milli>(reading).count() / n;
    state.counters["file_MiB"] = double(file.bytes) / (1024 * 1024);
    state.counters["rules"] = file.rules;
    state.counters["skipped"] = handler.skippedKeys();
    state.counters["asking_thread_us"] = std::chrono::duration<double, std::micro>(asking).count() / n;
    state.counters["reload_ms"] = reloadMs;
    state.counters["read_alone_ms"] = readMs;
    state.counters["reload_vs_read"] = reloadMs / readMs;
    state.counters["index_MiB"] = double(handler.indexBytes()) / (1024 * 1024);
    const double peak = peakMiB(file, false), readPeak = peakMiB(file, true);
    state.counters["peak_MiB"] = peak;
    state.counters["read_alone_peak_MiB"] = readPeak;
    state.counters["peak_per_file_byte"] = peak * 1024 * 1024 / double(file.bytes);
}

const bool registeredReloads = [] {
    const char *names[] = {"random_100", "random_1k", "random_10k", "random_100k", "one_key_2M_digits", "one_key_at_limit", "oversized_1000_digit_keys_at_limit",
                           "longest_keys_at_limit", "random_keys_at_limit", "binary_random_1M"};
    for (size_t i = 0; i < std::size(names); ++i)
        benchmark::RegisterBenchmark((std::string("reload/") + names[i]).c_str(), reload, i)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(i <= 3 ? 20 : 3); // the four random sets are quick
    return true;
}();

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
        return measurePeak(argv[2], std::strcmp(argv[3], "read") == 0);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

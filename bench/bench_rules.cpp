// Dial-rule lookups (DialRuleHandler::dialMode, lock and log check included) against a plain
// pointer-based 10-ary digit trie over the same keys, on random rule sets of growing size and on
// an adversarial set: many full numbers sharing a long prefix with the dialled one, plus "1".
#include "DialRuleHandler.h"


#include <QFile>
#include <QTemporaryDir>

#include <plist/plist.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdio>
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

} // namespace

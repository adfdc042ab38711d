#include "DialRuleHandler.h"

#include "Logger.h"
#include "ReadHazard.h"
#include "foundation/PropertyList.h"

#include <QVariant>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// The sanitizers bring allocators of their own; glibc's arenas, which malloc_trim walks, are then
// not the heap at all, and trimming them corrupts glibc's own bookkeeping.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RV_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(RV_SANITIZED_HEAP)
void trimHeap() {}
#else
void trimHeap()
{
    malloc_trim(0);
}
#endif

constexpr auto kLogKeys = "Array of keys: %@";
constexpr auto kLogChecking = "Phone %@ being checked for dial mode";
constexpr auto kLogSkipped = "Rule keys longer than %@ characters skipped: %@";
constexpr auto kLogFirstKey = "First key found: %@";
constexpr auto kLogCommonPrefix = "Common prefix found %@";
constexpr auto kLogLastKey = "Last key found: %@";
// From this many keys on, the search that the log lines tell of narrows its window.
constexpr qsizetype kNarrowingKeys = 5;

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// Set bits of every 10-bit digit mask: the build targets processors without a popcount
// instruction, where the compiler's own is a library call.
constexpr std::array<quint8, 1024> kBitsSet = [] {
    std::array<quint8, 1024> bits{};
    for (unsigned i = 1; i < bits.size(); ++i)
        bits[i] = quint8(bits[i >> 1] + (i & 1));
    return bits;
}();

// A rule's value as the phone's number objects read it; kinds the editor never writes (data,
// dates, collections) count as no mode.
DialMode ruleValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QString:
        return rv::plist::toInt(value);
    default:
        return kDialModeNone;
    }
}

} // namespace

namespace {

// What a reload reads from the file, before it is indexed: digit keys back to back as bytes
// (they are nearly all of them), every other key as a text.
struct CollectedRules {
    std::string digits;
    std::vector<quint32> starts{0}; // digit key i is digits[starts[i], starts[i + 1])
    std::vector<DialMode> values;
    std::vector<std::pair<QString, DialMode>> others;
    int skipped = 0;

    void add(QStringView key, DialMode value)
    {
        if (key.size() > DialRuleHandler::kMaxKeyLength) {
            ++skipped;
            return;
        }
        if (!std::all_of(key.begin(), key.end(), [](QChar c) { return isDigit(c.unicode()); })) {
            others.emplace_back(key.toString(), value);
            return;
        }
        for (const QChar c : key)
            digits.push_back(static_cast<char>(c.unicode()));
        starts.push_back(static_cast<quint32>(digits.size()));
        values.push_back(value);
    }
    void addUtf8(const char *key, size_t length, DialMode value)
    {
        const bool allDigits = std::all_of(key, key + length, [](char c) { return isDigit(char16_t(c)); });
        // A UTF-8 text takes at most three bytes per UTF-16 unit, so a longer one is too long.
        if ((allDigits && length > size_t(DialRuleHandler::kMaxKeyLength)) || length > 3 * size_t(DialRuleHandler::kMaxKeyLength)) {
            ++skipped;
            return;
        }
        if (!allDigits) {
            add(QString::fromUtf8(key, static_cast<qsizetype>(length)), value);
            return;
        }
        digits.append(key, length);
        starts.push_back(static_cast<quint32>(digits.size()));
        values.push_back(value);
    }
    size_t digitKeyCount() const { return values.size(); }
    std::string_view digitKey(size_t i) const { return std::string_view(digits).substr(starts[i], starts[i + 1] - starts[i]); }
};

} // namespace

// One reload's rules as a digit trie whose nodes hold no pointers: a node's children sit side by
// side, the nodes breadth first, and a node names its first child and which digits it has in a
// bit mask, so a step down is a bit test and a population count over 8 bytes. The levels most
// numbers share stay in cache, and the whole index is a small part of a pointer trie's size.
// Keys are not kept: a key is the part of the number the walk went through, and the listing is
// read back off the trie. Keys with any other character than a digit (no canonical number has
// one) are kept aside as texts.
struct DialRuleHandler::Rules {
    struct Node {
        quint32 firstChild = 0;
        quint16 mask = 0;  // bit d: a child for digit d; kRule: a key ends here
        qint16 value = 0;  // that key's value, or kWide when it lies in wideValues
    };
    static constexpr quint16 kRule = 0x8000;
    static constexpr quint16 kDigits = 0x03ff;
    static constexpr qint16 kWide = std::numeric_limits<qint16>::min();

    std::vector<Node> nodes; // nodes[0]: the root, the empty prefix
    std::vector<std::pair<quint32, DialMode>> wideValues; // (node, value) by node, values past 16 bits
    std::vector<std::pair<QString, DialMode>> others;     // in code unit order
    std::array<quint32, 10> firstDigitKeys{};             // digit keys by their first digit

    // The first `jumpDigits` steps of every walk done at once: for each string of that many
    // digits, the node it leads to and the longest rule met on the way (the empty key
    // included). Those first levels are a chain of dependent loads that every number pays for,
    // and with many rules each of them is a cache miss. The table has about as many entries as
    // there are rules (10^3 at least, 10^6 at most), so it adds a fixed share of the index.
    static constexpr quint32 kNoNode = std::numeric_limits<quint32>::max();
    struct Jump {
        quint32 node = kNoNode; // the node of all the digits, if the trie has it
        quint32 bestNode = 0;   // the longest rule within them
        qint16 bestLength = -1; // its length, or -1 for none
        qint16 bestValue = 0;   // its node's value field
    };
    std::vector<Jump> jumps; // 10^jumpDigits entries, or none for fewer than 10^3 rules
    int jumpDigits = 0;
    size_t digitKeys = 0;
    int skipped = 0;

    struct Match {
        qsizetype length; // the deciding key is the number's first `length` characters
        DialMode value;
    };

    qsizetype count() const { return static_cast<qsizetype>(digitKeys + others.size()); }
    size_t bytes() const
    {
        size_t texts = 0;
        for (const auto &[key, value] : others)
            texts += sizeof(QString) + sizeof(DialMode) + size_t(key.capacity()) * sizeof(QChar);
        return nodes.capacity() * sizeof(Node) + wideValues.capacity() * sizeof(wideValues[0]) +
               jumps.capacity() * sizeof(Jump) + texts;
    }

    static int compare(QStringView a, QStringView b)
    {
        return std::u16string_view(reinterpret_cast<const char16_t *>(a.data()), size_t(a.size()))
            .compare(std::u16string_view(reinterpret_cast<const char16_t *>(b.data()), size_t(b.size())));
    }

    DialMode wideValue(size_t node) const
    {
        auto it = std::lower_bound(wideValues.begin(), wideValues.end(), std::pair<quint32, DialMode>(quint32(node), INT_MIN));
        return it->second;
    }
    DialMode valueOf(size_t node) const
    {
        const qint16 v = nodes[node].value;
        return v != kWide ? DialMode(v) : wideValue(node);
    }
    size_t child(size_t node, unsigned digit) const
    {
        const Node &n = nodes[node];
        return n.firstChild + size_t(kBitsSet[n.mask & ((1u << digit) - 1)]);
    }

    // The deciding rule: the exact key, else the longest key that is a proper prefix; or none.
    // Where the processor counts bits in one instruction, the walk is built to use it.
    std::optional<Match> find(const QString &number) const
    {
        return hasPopcount() ? findCountingByInstruction(number) : findCountingByTable(number);
    }
    static bool hasPopcount()
    {
        static const bool popcount = __builtin_cpu_supports("popcnt");
        return popcount;
    }
    [[gnu::target("popcnt")]] std::optional<Match> findCountingByInstruction(const QString &number) const
    {
        return findWith(number, [](unsigned bits) { return unsigned(__builtin_popcount(bits)); });
    }
    std::optional<Match> findCountingByTable(const QString &number) const
    {
        return findWith(number, [](unsigned bits) { return unsigned(kBitsSet[bits]); });
    }
    template <class Count>
    [[gnu::always_inline]] std::optional<Match> findWith(const QString &number, Count bitsSet) const
    {
        if (number.isNull())
            return std::nullopt;
        const char16_t *text = reinterpret_cast<const char16_t *>(number.constData());
        const qsizetype n = number.size();
        const Node *base = nodes.data();
        const Node *at = base;
        // The longest key seen so far (its node and length); an empty key is one of every number.
        // The exact key is the longest of all, so it needs no case of its own.
        qsizetype best = -1;
        size_t bestNode = 0;
        qint16 bestValue = 0; // the value field of that node, carried so no load is left at the end
        qsizetype i = 0;
        const int jumpDigits = this->jumpDigits;
        bool jumped = false;
        if (n > jumpDigits && jumpDigits > 0) [[likely]] {
            // Every rule within the first digits is a proper prefix, the number being longer.
            unsigned index = 0, nonDigit = 0;
            for (int k = 0; k < jumpDigits; ++k) {
                const unsigned digit = unsigned(text[k]) - unsigned(u'0');
                nonDigit |= unsigned(digit > 9);
                index = index * 10 + digit;
            }
            if (!nonDigit) [[likely]] {
                jumped = true;
                const Jump &jump = jumps[index];
                best = jump.bestLength;
                bestNode = jump.bestNode;
                bestValue = jump.bestValue;
                if (jump.node == kNoNode)
                    i = n; // the trie ends within them
                else {
                    at = base + jump.node;
                    i = jumpDigits;
                }
            }
        }
        if (!jumped && (at->mask & kRule)) {
            best = 0;
            bestValue = at->value;
        }
        while (i < n) {
            const unsigned digit = unsigned(text[i]) - unsigned(u'0');
            if (digit > 9)
                break;
            const unsigned mask = at->mask;
            if (!((mask >> digit) & 1u))
                break;
            // Past the first levels a node mostly has one child, and then none below the digit:
            // left to the branch predictor, the count stays off the chain of loads.
            size_t next = at->firstChild;
            unsigned below = mask & ((1u << digit) - 1);
            if (below != 0) [[unlikely]] {
                asm("" : "+r"(below)); // keeps the test: the count of nothing is nothing
                next += bitsSet(below);
            }
            at = base + next;
            ++i;
            const bool rule = (at->mask & kRule) != 0;
            best = rule ? i : best;
            bestNode = rule ? size_t(at - base) : bestNode;
            bestValue = rule ? at->value : bestValue;
        }
        if (!others.empty()) [[unlikely]] {
            if (auto other = findOther(text, n))
                return other;
        }
        if (best < 0)
            return std::nullopt;
        return Match{best, bestValue != kWide ? DialMode(bestValue) : wideValue(bestNode)};
    }

    // A key with another character matches only a number with one at the same place, so it is
    // longer than every digit key that does: the longest such key that is the whole number or
    // a prefix of it decides.
    std::optional<Match> findOther(const char16_t *text, qsizetype n) const
    {
        qsizetype first = 0;
        while (first < n && isDigit(text[first]))
            ++first;
        if (first == n)
            return std::nullopt;
        for (qsizetype length = std::min<qsizetype>(n, kMaxKeyLength); length > first; --length) {
            const QStringView probe(text, length);
            auto it = std::lower_bound(others.begin(), others.end(), probe,
                                       [](const auto &entry, QStringView p) { return compare(entry.first, p) < 0; });
            if (it != others.end() && compare(it->first, probe) == 0)
                return Match{length, it->second};
        }
        return std::nullopt;
    }

    // The digit node for a prefix, or none.
    std::optional<size_t> nodeFor(QStringView prefix) const
    {
        size_t at = 0;
        for (const QChar c : prefix) {
            const unsigned digit = unsigned(c.unicode()) - unsigned(u'0');
            if (digit > 9 || !((nodes[at].mask >> digit) & 1u))
                return std::nullopt;
            at = child(at, digit);
        }
        return at;
    }
    // The first and the last key in order among those that start with `prefix`, or null texts.
    QString firstWithPrefix(QStringView prefix) const
    {
        QString digitKey;
        if (auto at = nodeFor(prefix)) {
            digitKey = prefix.toString();
            for (size_t node = *at; !(nodes[node].mask & kRule);) {
                const unsigned digit = unsigned(__builtin_ctz(nodes[node].mask & kDigits));
                digitKey += QChar(u'0' + digit);
                node = child(node, digit);
            }
        }
        auto it = std::lower_bound(others.begin(), others.end(), prefix,
                                   [](const auto &entry, QStringView p) { return compare(entry.first, p) < 0; });
        if (it != others.end() && it->first.startsWith(prefix) && (digitKey.isNull() || compare(it->first, digitKey) < 0))
            return it->first;
        return digitKey;
    }
    QString lastWithPrefix(QStringView prefix) const
    {
        QString digitKey;
        if (auto at = nodeFor(prefix)) {
            digitKey = prefix.toString();
            for (size_t node = *at; nodes[node].mask & kDigits;) {
                const unsigned digit = 31u - unsigned(__builtin_clz(nodes[node].mask & kDigits));
                digitKey += QChar(u'0' + digit);
                node = child(node, digit);
            }
        }
        // Past the keys that start with the prefix: the first one greater that does not.
        auto end = std::partition_point(others.begin(), others.end(), [&](const auto &entry) {
            return compare(entry.first, prefix) < 0 || entry.first.startsWith(prefix);
        });
        if (end != others.begin() && std::prev(end)->first.startsWith(prefix) &&
            (digitKey.isNull() || compare(std::prev(end)->first, digitKey) > 0))
            return std::prev(end)->first;
        return digitKey;
    }
    // How many keys sort before the first that starts with `c`.
    qsizetype keysBefore(QChar c) const
    {
        qsizetype before = (nodes[0].mask & kRule) ? 1 : 0; // the empty key sorts first
        for (unsigned digit = 0; digit < 10 && u'0' + digit < c.unicode(); ++digit)
            before += firstDigitKeys[digit];
        const QString one(c);
        before += std::lower_bound(others.begin(), others.end(), QStringView(one),
                                   [](const auto &entry, QStringView p) { return compare(entry.first, p) < 0; }) -
                  others.begin();
        return before;
    }

    // Every rule in key order: the trie's keys depth first, the other keys merged in.
    template <class Emit>
    void forEachRule(Emit &&out) const
    {
        size_t other = 0;
        std::u16string prefix;
        auto emitDigitKey = [&](size_t node) {
            const QStringView key(prefix.data(), qsizetype(prefix.size()));
            for (; other < others.size() && compare(others[other].first, key) < 0; ++other)
                out(QStringView(others[other].first), others[other].second);
            out(key, valueOf(node));
        };
        walk(0, prefix, emitDigitKey);
        for (; other < others.size(); ++other)
            out(QStringView(others[other].first), others[other].second);
    }
    template <class Visit>
    void walk(size_t node, std::u16string &prefix, Visit &visit) const
    {
        if (nodes[node].mask & kRule)
            visit(node);
        const unsigned mask = nodes[node].mask & kDigits;
        size_t next = nodes[node].firstChild;
        for (unsigned digit = 0; digit < 10; ++digit) {
            if (!((mask >> digit) & 1u))
                continue;
            prefix.push_back(char16_t(u'0' + digit));
            walk(next++, prefix, visit);
            prefix.pop_back();
        }
    }
    QStringList keys() const
    {
        QStringList out;
        out.reserve(count());
        forEachRule([&](QStringView key, DialMode) { out.append(key.toString()); });
        return out;
    }

    void setValue(size_t node, DialMode value)
    {
        nodes[node].mask |= kRule;
        if (value > std::numeric_limits<qint16>::min() && value <= std::numeric_limits<qint16>::max()) {
            nodes[node].value = qint16(value);
        } else {
            nodes[node].value = kWide;
            wideValues.emplace_back(quint32(node), value); // sorted once the index is built
        }
    }

    explicit Rules(CollectedRules &&in) : skipped(in.skipped)
    {
        // Files the editor writes come sorted; others are sorted here. Of equal keys (a NUL
        // byte cut two apart) the last one stands, as in the file's dictionary.
        std::vector<quint32> order(in.digitKeyCount());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = quint32(i);
        auto less = [&](quint32 a, quint32 b) { return in.digitKey(a) < in.digitKey(b); };
        if (!std::is_sorted(order.begin(), order.end(), less))
            sortDigitKeys(in, order);
        size_t kept = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && in.digitKey(order[i]) == in.digitKey(order[i + 1]))
                continue;
            order[kept++] = order[i];
        }
        order.resize(kept);
        digitKeys = kept;
        for (const quint32 k : order)
            if (!in.digitKey(k).empty())
                ++firstDigitKeys[size_t(in.digitKey(k)[0] - '0')];
        build(in, order);

        std::stable_sort(in.others.begin(), in.others.end(), [](const auto &a, const auto &b) { return compare(a.first, b.first) < 0; });
        for (size_t i = 0; i < in.others.size(); ++i)
            if (i + 1 == in.others.size() || in.others[i].first != in.others[i + 1].first)
                others.push_back(std::move(in.others[i]));
        others.shrink_to_fit();
    }

    // A stable sort of digit keys by their digits, one pass per digit place: a million keys in
    // file order are sorted in a fraction of what comparing them pairwise takes.
    static void sortDigitKeys(const CollectedRules &in, std::vector<quint32> &order)
    {
        std::vector<quint32> scratch(order.size());
        sortDigitKeys(in, order.data(), scratch.data(), order.size(), 0);
    }
    static void sortDigitKeys(const CollectedRules &in, quint32 *keys, quint32 *scratch, size_t n, size_t depth)
    {
        // Bucket 0: the key ends at this place (it sorts first); 1 + d: digit d.
        auto bucket = [&](quint32 k) {
            const std::string_view key = in.digitKey(k);
            return key.size() == depth ? 0u : 1u + unsigned(key[depth] - '0');
        };
        if (n < 32) {
            for (size_t i = 1; i < n; ++i) {
                const quint32 k = keys[i];
                const std::string_view key = in.digitKey(k).substr(depth);
                size_t j = i;
                for (; j > 0 && key < in.digitKey(keys[j - 1]).substr(depth); --j)
                    keys[j] = keys[j - 1];
                keys[j] = k;
            }
            return;
        }
        std::array<size_t, 11> count{};
        for (size_t i = 0; i < n; ++i)
            ++count[bucket(keys[i])];
        std::array<size_t, 11> start{};
        for (size_t b = 1; b < 11; ++b)
            start[b] = start[b - 1] + count[b - 1];
        std::array<size_t, 11> next = start;
        for (size_t i = 0; i < n; ++i)
            scratch[next[bucket(keys[i])]++] = keys[i];
        std::copy(scratch, scratch + n, keys);
        // Bucket 0 holds equal keys, left in their order.
        for (size_t b = 1; b < 11; ++b)
            if (count[b] > 1)
                sortDigitKeys(in, keys + start[b], scratch + start[b], count[b], depth + 1);
    }

    // Depth first over the sorted keys: the keys under a node at depth d are a run of the order,
    // and its children are that run cut where the (d+1)-th digit changes. A node's children are
    // put side by side when the node is reached, then each child's own subtree follows, so the
    // last steps of a walk (where a large index no longer sits in cache) stay within a few lines.
    struct Run {
        quint32 begin, end;
    };
    void build(const CollectedRules &in, const std::vector<quint32> &order)
    {
        // Exactly the nodes needed, counted first: a key adds one for each digit past what it
        // shares with the key before it. Growing the vector instead would hold up to twice
        // the index at once, and copying it at the end once more.
        size_t count = 1;
        std::string_view previous;
        for (const quint32 k : order) {
            const std::string_view key = in.digitKey(k);
            size_t shared = 0;
            while (shared < key.size() && shared < previous.size() && key[shared] == previous[shared])
                ++shared;
            count += key.size() - shared;
            previous = key;
        }
        nodes.reserve(count);
        nodes.resize(1);
        if (!order.empty() && in.digitKey(order[0]).empty())
            setValue(0, in.values[order[0]]);
        std::vector<Run> runs;
        place(in, order, 0, Run{order.empty() || !in.digitKey(order[0]).empty() ? 0u : 1u, quint32(order.size())}, 0, runs);
        nodes.shrink_to_fit();
        wideValues.shrink_to_fit();
        std::sort(wideValues.begin(), wideValues.end());
        buildJumps();
    }
    void buildJumps()
    {
        int digits = 0;
        for (size_t entries = 1000; entries <= digitKeys && digits < 6; entries *= 10)
            digits = digits ? digits + 1 : 3;
        if (digits == 0)
            return;
        // Level by level: an entry one digit longer is its parent entry and one step more.
        std::vector<Jump> level(1);
        if (nodes[0].mask & kRule)
            level[0] = Jump{0, 0, 0, nodes[0].value};
        else
            level[0] = Jump{0, 0, -1, 0};
        for (int depth = 0; depth < digits; ++depth) {
            std::vector<Jump> next(level.size() * 10);
            for (size_t prefix = 0; prefix < level.size(); ++prefix) {
                const Jump &from = level[prefix];
                for (unsigned digit = 0; digit < 10; ++digit) {
                    Jump &to = next[prefix * 10 + digit];
                    to.bestNode = from.bestNode;
                    to.bestLength = from.bestLength;
                    to.bestValue = from.bestValue;
                    if (from.node == kNoNode || !((nodes[from.node].mask >> digit) & 1u))
                        continue; // to.node stays kNoNode
                    to.node = quint32(child(from.node, digit));
                    if (nodes[to.node].mask & kRule) {
                        to.bestNode = to.node;
                        to.bestLength = qint16(depth + 1);
                        to.bestValue = nodes[to.node].value;
                    }
                }
            }
            level = std::move(next);
        }
        jumps = std::move(level);
        jumpDigits = digits;
    }
    // Gives `node` (whose own key, if any, is not in `run`) its children and their subtrees.
    void place(const CollectedRules &in, const std::vector<quint32> &order, size_t node, Run run, size_t depth,
               std::vector<Run> &scratch)
    {
        const size_t mark = scratch.size();
        for (quint32 b = run.begin; b < run.end;) {
            const char c = in.digitKey(order[b])[depth];
            quint32 j = b + 1;
            while (j < run.end && in.digitKey(order[j])[depth] == c)
                ++j;
            nodes[node].mask |= quint16(1u << unsigned(c - '0'));
            scratch.push_back(Run{b, j});
            b = j;
        }
        const size_t children = scratch.size() - mark;
        const size_t first = nodes.size();
        nodes[node].firstChild = quint32(first);
        nodes.resize(first + children);
        for (size_t k = 0; k < children; ++k) {
            Run child = scratch[mark + k];
            if (in.digitKey(order[child.begin]).size() == depth + 1) // a key sorts before its extensions
                setValue(first + k, in.values[order[child.begin++]]);
            if (child.begin < child.end)
                place(in, order, first + k, child, depth + 1, scratch);
        }
        scratch.resize(mark);
    }
};

DialRuleHandler::DialRuleHandler(QString rulesPath, FileReader reader)
    : rulesPath_(std::move(rulesPath)), reader_(reader ? std::move(reader) : FileReader(&rv::plist::walkDictionaryFile))
{
    readRuleFile();
}

DialRuleHandler::~DialRuleHandler()
{
    std::thread reloader, previous;
    {
        std::lock_guard guard(reloadLock_);
        reloader = std::move(reloader_);
        previous = std::move(previous_);
    }
    // The last reload thread joins the one before it, so every thread is joined here.
    if (reloader.joinable())
        reloader.join();
    if (previous.joinable())
        previous.join();
    delete rules_.load(std::memory_order_acquire);
}

void DialRuleHandler::readRuleFile()
{
    std::thread finished;
    bool inPlace = false;
    {
        std::lock_guard guard(reloadLock_);
        requested_.fetch_add(1, std::memory_order_release);
        if (reloading_)
            return; // the running reload reads the file again before it stops
        reloading_ = true;
        // The last thread is done with its work but may not have exited yet; waiting for that
        // here would hold the asking thread (a host's main thread) until the scheduler runs it,
        // so the new thread joins it instead.
        previous_ = std::move(reloader_);
        try {
            reloader_ = std::thread([this] {
                std::thread before;
                {
                    std::lock_guard guard(reloadLock_);
                    before = std::move(previous_);
                }
                if (before.joinable())
                    before.join();
                reloadLoop();
            });
        } catch (const std::system_error &) {
            inPlace = true;
            finished = std::move(previous_);
        }
    }
    // No thread to be had: read in place, as the next query would wait for it anyway.
    if (inPlace) {
        if (finished.joinable())
            finished.join();
        reloadLoop();
    }
}

void DialRuleHandler::reloadLoop()
{
    for (;;) {
        const quint64 target = requested_.load(std::memory_order_acquire);
        // Read and index outside every lock; a missing or broken file leaves no rules at all,
        // never the previous ones. The file's entries go straight from libplist's tree into a
        // compact list, never into a map of values beside the tree.
        std::unique_ptr<Rules> fresh;
        {
            CollectedRules collected;
            const bool read = reader_(rulesPath_, [&](const char *key, size_t length, const QVariant &value) {
                collected.addUtf8(key, length, ruleValue(value));
            });
            if (read)
                fresh = std::make_unique<Rules>(std::move(collected));
        }
        if (fresh && fresh->skipped > 0)
            Logger::log(kLogSkipped, static_cast<qint64>(kMaxKeyLength), fresh->skipped);
        // The key listing is only made when it is written.
        if (Logger::sharedInstance().enableLogging())
            Logger::log(kLogKeys, fresh ? fresh->keys() : QStringList());
        install(std::move(fresh));
        bool done = false;
        {
            std::lock_guard guard(reloadLock_);
            installed_.store(target, std::memory_order_release);
            reloaded_.notify_all();
            done = requested_.load(std::memory_order_acquire) == target;
        }
        // Reading takes a few times the file in passing; hand that back to the system rather
        // than leave it resident in this thread's heap for the life of the host. After the
        // rules are in place, so no dial waits for it.
        trimHeap();
        if (done) {
            std::lock_guard guard(reloadLock_);
            if (requested_.load(std::memory_order_acquire) == target) {
                reloading_ = false;
                return;
            }
        }
    }
}

void DialRuleHandler::install(std::unique_ptr<const Rules> fresh)
{
    const Rules *old;
    {
        std::lock_guard<RulesLock> lock(dialRulesLock_);
        old = rules_.exchange(fresh.release(), std::memory_order_seq_cst);
    }
    // Freed outside the lock, once no dial is still walking it.
    rv::hazard::waitUntilUnused(old);
    delete old;
}

void DialRuleHandler::waitForReload() const
{
    const quint64 wanted = requested_.load(std::memory_order_acquire);
    if (installed_.load(std::memory_order_acquire) >= wanted) [[likely]]
        return;
    std::unique_lock guard(reloadLock_);
    reloaded_.wait(guard, [&] { return installed_.load(std::memory_order_acquire) >= wanted; });
}

namespace {
// Decided at load rather than behind a guard on each dial.
const bool kHasPopcount = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
}();
} // namespace

DialMode DialRuleHandler::dialMode(const QString &number)
{
    // The dial path: the log flag tested and the reload checked in line, then one call that
    // holds the whole walk of the index, with no locked instruction on the way (a lock costs
    // as much as the walk).
    // The slow cases go out of line, so this stays a few tests and a jump.
    if (Logger::sharedInstance().enableLogging() ||
        installed_.load(std::memory_order_acquire) < requested_.load(std::memory_order_acquire)) [[unlikely]]
        return dialModeAfterWaiting(number);
    return kHasPopcount ? dialModeCountingByInstruction(number) : dialModeCountingByTable(number);
}

DialMode DialRuleHandler::dialModeAfterWaiting(const QString &number)
{
    if (Logger::sharedInstance().enableLogging())
        return dialModeLogged(number);
    waitForReload();
    return kHasPopcount ? dialModeCountingByInstruction(number) : dialModeCountingByTable(number);
}

template <class Count>
[[gnu::always_inline]] inline DialMode DialRuleHandler::lookUp(const QString &number, Count bitsSet)
{
    const Rules *rules = rv::hazard::protect(rules_);
    DialMode mode = kDialModeNone;
    if (rules) {
        // The chosen rule's value stands as it is, -1 or out of range included: the caller judges it.
        if (const auto match = rules->findWith(number, bitsSet))
            mode = match->value;
    }
    rv::hazard::release();
    return mode;
}

[[gnu::target("popcnt")]] DialMode DialRuleHandler::dialModeCountingByInstruction(const QString &number)
{
    return lookUp(number, [](unsigned bits) { return unsigned(__builtin_popcount(bits)); });
}

DialMode DialRuleHandler::dialModeCountingByTable(const QString &number)
{
    return lookUp(number, [](unsigned bits) { return unsigned(kBitsSet[bits]); });
}

// With logging on, the lines of the search for a prefix rule are written as well: the first key
// that shares the number's first character, the prefix the two have in common, and the last key
// that shares one character more, for five keys or more. The lines are worked out from the
// index (the keys in their sorted order are what it holds) and written after the lock is let go.
DialMode DialRuleHandler::dialModeLogged(const QString &number)
{
    Logger::log(kLogChecking, number);
    waitForReload();
    QString first, common, last;
    DialMode mode = kDialModeNone;
    {
        std::lock_guard<RulesLock> lock(dialRulesLock_);
        if (!held())
            return kDialModeNone;
        const auto match = held()->find(number);
        if (match)
            mode = match->value;
        const bool exact = match && match->length == number.size();
        if (!exact && held()->count() >= kNarrowingKeys && !number.isEmpty()) {
            const QChar c = number.at(0);
            first = held()->firstWithPrefix(QStringView(&c, 1));
            if (!first.isNull() && first.size() <= number.size() &&
                held()->count() - held()->keysBefore(c) >= kNarrowingKeys) {
                qsizetype length = 0;
                while (length < first.size() && first.at(length) == number.at(length))
                    ++length;
                common = number.left(length);
                last = held()->lastWithPrefix(QStringView(number).left(length + 1));
            }
        }
    }
    if (!first.isNull())
        Logger::log(kLogFirstKey, first);
    if (!common.isNull())
        Logger::log(kLogCommonPrefix, common);
    if (!last.isNull())
        Logger::log(kLogLastKey, last);
    return mode;
}

std::optional<QString> DialRuleHandler::findMatchingPrefixKey(const QString &number) const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!held())
        return std::nullopt;
    const auto match = held()->find(number);
    if (!match)
        return std::nullopt;
    return number.left(match->length);
}

std::optional<DialRuleHandler::Rule> DialRuleHandler::matchingRule(const QString &number) const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!held())
        return std::nullopt;
    const auto match = held()->find(number);
    if (!match)
        return std::nullopt;
    return Rule{number.left(match->length), match->value};
}

QStringList DialRuleHandler::ruleKeys() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return held() ? held()->keys() : QStringList();
}

std::vector<DialRuleHandler::Rule> DialRuleHandler::rules() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    std::vector<Rule> out;
    if (!held())
        return out;
    out.reserve(size_t(held()->count()));
    held()->forEachRule([&](QStringView key, DialMode mode) { out.push_back(Rule{key.toString(), mode}); });
    return out;
}
bool DialRuleHandler::hasRuleFile() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return held() != nullptr;
}

int DialRuleHandler::skippedKeys() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return held() ? held()->skipped : 0;
}

size_t DialRuleHandler::indexBytes() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return held() ? held()->bytes() : 0;
}

#include "DialRuleHandler.h"

#include "Logger.h"
#include "foundation/PropertyList.h"

#include <QVariant>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

namespace {

constexpr auto kLogKeys = "Array of keys: %@";
constexpr auto kLogChecking = "Phone %@ being checked for dial mode";
constexpr auto kLogSkipped = "Rule keys longer than %@ characters skipped: %@";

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

// One reload's rules: the keys back to back in one buffer, and a path-compressed trie over their
// UTF-16 code units, so a lookup costs one step per branching point of the number however many
// rules there are, and memory grows with the number of keys, not with their lengths. Canonical
// numbers are digits, so digit children sit in a fixed array per node; any other character goes
// through a small sorted table.
struct DialRuleHandler::Rules {
    // A node stands for the text of its path: its parent's, one branching character, then its
    // label (a stretch of some key in `chars`). Only branching points and key ends are nodes.
    struct Node {
        quint32 digit[10] = {}; // child node index, 0 = none (the root is nobody's child)
        quint32 label = 0;
        quint32 labelLength = 0;
        qint32 rule = -1;               // index of the key ending here
        DialMode value = kDialModeNone; // that key's value, kept here to spare a lookup a miss
    };
    struct Edge {
        quint32 node;
        char16_t ch;
        quint32 child;
        bool operator<(const Edge &o) const { return node != o.node ? node < o.node : ch < o.ch; }
    };

    std::vector<char16_t> chars; // every key, ascending code unit by code unit
    std::vector<quint32> starts; // key i is chars[starts[i], starts[i + 1])
    std::vector<DialMode> values;
    std::vector<Node> nodes;
    std::vector<Edge> otherEdges; // sorted by (node, ch)
    int skipped = 0;

    qsizetype count() const { return static_cast<qsizetype>(values.size()); }
    QString key(qsizetype i) const
    {
        const quint32 from = starts[static_cast<size_t>(i)], to = starts[static_cast<size_t>(i) + 1];
        return QString(reinterpret_cast<const QChar *>(chars.data() + from), static_cast<qsizetype>(to - from));
    }
    QStringList keys() const
    {
        QStringList out;
        out.reserve(count());
        for (qsizetype i = 0; i < count(); ++i)
            out.append(key(i));
        return out;
    }
    size_t bytes() const
    {
        return chars.capacity() * sizeof(char16_t) + starts.capacity() * sizeof(quint32) +
               values.capacity() * sizeof(DialMode) + nodes.capacity() * sizeof(Node) +
               otherEdges.capacity() * sizeof(Edge);
    }

    quint32 child(quint32 node, char16_t ch) const
    {
        if (ch >= u'0' && ch <= u'9')
            return nodes[node].digit[ch - u'0'];
        const Edge probe{node, ch, 0};
        auto it = std::lower_bound(otherEdges.begin(), otherEdges.end(), probe);
        return it != otherEdges.end() && it->node == node && it->ch == ch ? it->child : 0;
    }

    // The node of the deciding rule: the exact key, else the longest proper prefix; or null.
    const Node *find(const QString &number) const
    {
        if (number.isNull())
            return nullptr;
        const Node *root = nodes.data();
        const char16_t *text = reinterpret_cast<const char16_t *>(number.constData());
        const size_t n = static_cast<size_t>(number.size());
        // The longest rule seen so far that is a proper prefix; an empty key is one of every number.
        const Node *best = root->rule >= 0 ? root : nullptr;
        if (n == 0)
            return best;
        const Node *at = root;
        size_t i = 0;
        while (i < n) {
            const quint32 next = child(static_cast<quint32>(at - root), text[i]);
            if (!next)
                return best;
            at = root + next;
            ++i;
            // No key ends inside a label, so a number that ends there, or leaves it, has no
            // longer rule than the best so far.
            const size_t length = at->labelLength;
            if (length && (n - i < length || std::memcmp(chars.data() + at->label, text + i, length * sizeof(char16_t)) != 0))
                return best;
            i += length;
            if (at->rule >= 0) {
                if (i == n)
                    return at; // the exact rule wins over every prefix
                best = at;
            }
        }
        return best;
    }

    // Keys in ascending order from the file's dictionary; too long ones are left out.
    explicit Rules(const QVariantMap &dictionary)
    {
        size_t total = 0;
        size_t kept = 0;
        for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
            if (it.key().size() > kMaxKeyLength)
                continue;
            total += static_cast<size_t>(it.key().size());
            ++kept;
        }
        chars.reserve(total);
        starts.reserve(kept + 1);
        values.reserve(kept);
        starts.push_back(0);
        for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) { // a map's keys come in code unit order
            const QString &key = it.key();
            if (key.size() > kMaxKeyLength) {
                ++skipped;
                continue;
            }
            const auto *k = reinterpret_cast<const char16_t *>(key.constData());
            chars.insert(chars.end(), k, k + key.size());
            starts.push_back(static_cast<quint32>(chars.size()));
            values.push_back(ruleValue(it.value()));
        }
    }

    quint32 keyLength(size_t i) const { return starts[i + 1] - starts[i]; }

    // The trie has the root, a node per key, and a node per point where sorted neighbours part
    // (their longest common prefix) that is neither the root nor a key. Counted first, so the
    // nodes are allocated once and exactly.
    size_t nodeCount() const
    {
        const size_t n = values.size();
        size_t count = 1 + n;
        if (n > 0 && keyLength(0) == 0)
            --count; // the empty key ends at the root
        std::vector<quint32> open; // lengths of the parting points on the current key's path
        for (size_t i = 0; i + 1 < n; ++i) {
            const char16_t *a = chars.data() + starts[i];
            const char16_t *b = chars.data() + starts[i + 1];
            const quint32 la = keyLength(i), lb = keyLength(i + 1);
            quint32 common = 0;
            while (common < la && common < lb && a[common] == b[common])
                ++common;
            while (!open.empty() && open.back() > common)
                open.pop_back();
            if (!open.empty() && open.back() == common)
                continue; // the same point as before
            open.push_back(common);
            if (common > 0 && common != la)
                ++count; // a branching point of its own (one equal to key i is that key's node)
        }
        return count;
    }

    void setChild(quint32 node, char16_t ch, quint32 to, std::map<std::pair<quint32, char16_t>, quint32> &others)
    {
        if (ch >= u'0' && ch <= u'9')
            nodes[node].digit[ch - u'0'] = to;
        else
            others[{node, ch}] = to;
    }
    quint32 childWhileBuilding(quint32 node, char16_t ch, const std::map<std::pair<quint32, char16_t>, quint32> &others) const
    {
        if (ch >= u'0' && ch <= u'9')
            return nodes[node].digit[ch - u'0'];
        auto it = others.find({node, ch});
        return it == others.end() ? 0 : it->second;
    }

    void buildIndex()
    {
        nodes.reserve(nodeCount());
        nodes.emplace_back();
        std::map<std::pair<quint32, char16_t>, quint32> others;
        for (size_t r = 0; r < values.size(); ++r) {
            const quint32 start = starts[r], length = keyLength(r);
            const char16_t *key = chars.data() + start;
            quint32 at = 0, i = 0;
            for (;;) {
                if (i == length) {
                    nodes[at].rule = static_cast<qint32>(r);
                    nodes[at].value = values[r];
                    break;
                }
                const quint32 next = childWhileBuilding(at, key[i], others);
                if (!next) { // a new leaf holding the rest of the key
                    Node leaf;
                    leaf.label = start + i + 1;
                    leaf.labelLength = length - i - 1;
                    leaf.rule = static_cast<qint32>(r);
                    leaf.value = values[r];
                    nodes.push_back(leaf);
                    setChild(at, key[i], static_cast<quint32>(nodes.size() - 1), others);
                    break;
                }
                const Node &c = nodes[next];
                quint32 same = 0;
                while (same < c.labelLength && i + 1 + same < length && chars[c.label + same] == key[i + 1 + same])
                    ++same;
                if (same < c.labelLength) {
                    // The key parts from the label: a node at the parting point takes the label's
                    // first part, the old child keeps the rest.
                    Node middle;
                    middle.label = c.label;
                    middle.labelLength = same;
                    const char16_t parting = chars[c.label + same];
                    nodes[next].label += same + 1;
                    nodes[next].labelLength -= same + 1;
                    nodes.push_back(middle);
                    const auto m = static_cast<quint32>(nodes.size() - 1);
                    setChild(at, key[i], m, others);
                    setChild(m, parting, next, others);
                    at = m;
                } else {
                    at = next;
                }
                i += 1 + same;
            }
        }
        otherEdges.reserve(others.size());
        for (const auto &[edge, to] : others)
            otherEdges.push_back(Edge{edge.first, edge.second, to});
    }
};

DialRuleHandler::DialRuleHandler(QString rulesPath, FileReader reader)
    : rulesPath_(std::move(rulesPath)), reader_(reader ? std::move(reader) : FileReader(&rv::plist::readDictionary))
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
        // Parse and index outside every lock; a missing or broken file leaves no rules at all,
        // never the previous ones. The file's dictionary goes before the index is built, so the
        // two are never held at once.
        std::unique_ptr<Rules> fresh;
        if (auto dictionary = reader_(rulesPath_)) {
            fresh = std::make_unique<Rules>(*dictionary);
            dictionary.reset();
            fresh->buildIndex();
        }
        if (fresh && fresh->skipped > 0)
            Logger::log(kLogSkipped, static_cast<qint64>(kMaxKeyLength), fresh->skipped);
        // The key listing is only made when it is written.
        if (Logger::sharedInstance().enableLogging())
            Logger::log(kLogKeys, fresh ? fresh->keys() : QStringList());
        install(std::move(fresh));
        // Parsing takes several times the file in passing; hand that back to the system rather
        // than leave it resident in this thread's heap for the life of the host.
        malloc_trim(0);

        std::lock_guard guard(reloadLock_);
        installed_.store(target, std::memory_order_release);
        reloaded_.notify_all();
        if (requested_.load(std::memory_order_acquire) == target) {
            reloading_ = false;
            return;
        }
    }
}

void DialRuleHandler::install(std::unique_ptr<const Rules> fresh)
{
    {
        std::lock_guard<RulesLock> lock(dialRulesLock_);
        rules_.swap(fresh);
    }
    fresh.reset(); // the old rules are freed outside the lock
}

void DialRuleHandler::waitForReload() const
{
    const quint64 wanted = requested_.load(std::memory_order_acquire);
    if (installed_.load(std::memory_order_acquire) >= wanted) [[likely]]
        return;
    std::unique_lock guard(reloadLock_);
    reloaded_.wait(guard, [&] { return installed_.load(std::memory_order_acquire) >= wanted; });
}

DialMode DialRuleHandler::dialMode(const QString &number)
{
    Logger::log(kLogChecking, number);
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return kDialModeNone;
    const auto *node = rules_->find(number);
    // The chosen rule's value stands as it is, -1 or out of range included: the caller judges it.
    return node ? node->value : kDialModeNone;
}

std::optional<QString> DialRuleHandler::findMatchingPrefixKey(const QString &number) const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return std::nullopt;
    const auto *node = rules_->find(number);
    if (!node)
        return std::nullopt;
    return rules_->key(node->rule);
}

std::optional<DialRuleHandler::Rule> DialRuleHandler::matchingRule(const QString &number) const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return std::nullopt;
    const auto *node = rules_->find(number);
    if (!node)
        return std::nullopt;
    return Rule{rules_->key(node->rule), node->value};
}

QStringList DialRuleHandler::ruleKeys() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return rules_ ? rules_->keys() : QStringList();
}

std::vector<DialRuleHandler::Rule> DialRuleHandler::rules() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    std::vector<Rule> out;
    if (!rules_)
        return out;
    out.reserve(rules_->values.size());
    for (qsizetype i = 0; i < rules_->count(); ++i)
        out.push_back(Rule{rules_->key(i), rules_->values[static_cast<size_t>(i)]});
    return out;
}

bool DialRuleHandler::hasRuleFile() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return rules_ != nullptr;
}

int DialRuleHandler::skippedKeys() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return rules_ ? rules_->skipped : 0;
}

size_t DialRuleHandler::indexBytes() const
{
    waitForReload();
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return rules_ ? rules_->bytes() : 0;
}

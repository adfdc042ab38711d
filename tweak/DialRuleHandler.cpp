#include "DialRuleHandler.h"

#include "Logger.h"
#include "foundation/PropertyList.h"

#include <QVariant>

#include <algorithm>
#include <map>

namespace {

constexpr auto kLogKeys = "Array of keys: %@";
constexpr auto kLogChecking = "Phone %@ being checked for dial mode";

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

// One reload's rules with a trie over the keys' UTF-16 code units, so a lookup costs one step per
// character of the number however many rules there are. Canonical numbers are digits, so digit
// children sit in a fixed array per node; any other character goes through a small sorted table.
struct DialRuleHandler::Rules {
    struct Node {
        // Child node index, 0 = none (the root is nobody's child), with kHasRule set when the
        // child ends a rule, so a walk reads one cache line per character.
        quint32 digit[10] = {};
        qint32 rule = -1;       // index into keys/values of the rule ending here
        DialMode value = kDialModeNone; // that rule's value, kept here to spare a lookup a miss
    };
    static constexpr quint32 kHasRule = 0x80000000u;
    struct Edge {
        quint32 node;
        char16_t ch;
        quint32 child;
        bool operator<(const Edge &o) const { return node != o.node ? node < o.node : ch < o.ch; }
    };

    QStringList keys; // ascending, code unit by code unit
    std::vector<DialMode> values;
    std::vector<Node> nodes;
    std::vector<Edge> otherEdges; // sorted by (node, ch)

    quint32 otherChild(quint32 node, char16_t ch) const
    {
        const Edge probe{node, ch, 0};
        auto it = std::lower_bound(otherEdges.begin(), otherEdges.end(), probe);
        return it != otherEdges.end() && it->node == node && it->ch == ch ? it->child : 0;
    }

    // The node of the deciding rule: the exact key, else the longest proper prefix; or null.
    const Node *find(const QString &number) const
    {
        if (number.isNull())
            return nullptr;
        const Node *nodes = this->nodes.data();
        const char16_t *chars = reinterpret_cast<const char16_t *>(number.constData());
        const qsizetype n = number.size();
        if (n == 0)
            return nodes[0].rule >= 0 ? &nodes[0] : nullptr;
        // The longest rule seen so far that is a proper prefix; an empty key is one of every number.
        const Node *best = nodes[0].rule >= 0 ? &nodes[0] : nullptr;
        const Node *at = nodes;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t ch = chars[i];
            const quint32 next =
                (ch >= u'0' && ch <= u'9') ? at->digit[ch - u'0'] : otherChild(quint32(at - nodes), ch);
            if (!next)
                return best;
            at = nodes + (next & ~kHasRule);
            if (next & kHasRule) {
                if (i + 1 == n)
                    return at; // the exact rule wins over every prefix
                best = at;
            }
        }
        return best;
    }

    explicit Rules(const QVariantMap &dictionary)
    {
        keys = dictionary.keys(); // a map's keys come out in code unit order
        values.reserve(keys.size());
        size_t totalLength = 1;
        for (const QString &key : keys)
            totalLength += static_cast<size_t>(key.size());
        nodes.reserve(std::min<size_t>(totalLength, 1u << 16));
        nodes.emplace_back();

        std::map<std::pair<quint32, char16_t>, quint32> others;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const QString &key = keys.at(i);
            values.push_back(ruleValue(dictionary.value(key)));
            quint32 at = 0;
            for (const QChar qc : key) {
                const char16_t ch = qc.unicode();
                quint32 next;
                if (ch >= u'0' && ch <= u'9') {
                    next = nodes[at].digit[ch - u'0'];
                    if (!next) {
                        next = static_cast<quint32>(nodes.size());
                        nodes.emplace_back();
                        nodes[at].digit[ch - u'0'] = next;
                    }
                } else {
                    auto [it, added] = others.try_emplace({at, ch}, 0);
                    if (added) {
                        it->second = static_cast<quint32>(nodes.size());
                        nodes.emplace_back();
                    }
                    next = it->second;
                }
                at = next;
            }
            nodes[at].rule = static_cast<qint32>(i);
            nodes[at].value = values.back();
        }
        otherEdges.reserve(others.size());
        for (const auto &[edge, to] : others)
            otherEdges.push_back(Edge{edge.first, edge.second, to});
        nodes.shrink_to_fit();
        markRuleChildren();
    }

    // Keys were inserted in sorted order, so the nodes already sit in depth-first order: the
    // characters of one key follow each other in memory and a walk down a long key stays on
    // neighbouring cache lines. All that is left is flagging the children that end a rule.
    void markRuleChildren()
    {
        auto mark = [this](quint32 c) { return c && nodes[c].rule >= 0 ? c | kHasRule : c; };
        for (Node &node : nodes) {
            for (quint32 &c : node.digit)
                c = mark(c);
        }
        for (Edge &e : otherEdges)
            e.child = mark(e.child);
    }
};

DialRuleHandler::DialRuleHandler(QString rulesPath) : rulesPath_(std::move(rulesPath))
{
    readRuleFile();
}

DialRuleHandler::~DialRuleHandler() = default;

void DialRuleHandler::readRuleFile()
{
    // Parse and index outside the lock so a dial never waits for a large file; the swap is what
    // the lock guards. A missing or broken file leaves no rules at all, never the previous ones.
    const quint64 reload = ++nextReload_;
    std::unique_ptr<const Rules> fresh;
    if (const auto dictionary = rv::plist::readDictionary(rulesPath_))
        fresh = std::make_unique<const Rules>(*dictionary);
    const QStringList keys = fresh ? fresh->keys : QStringList();
    {
        std::lock_guard<RulesLock> lock(dialRulesLock_);
        if (reload > installedReload_) {
            installedReload_ = reload;
            rules_.swap(fresh);
        }
    }
    fresh.reset(); // the old rules are freed outside the lock too
    Logger::log(kLogKeys, keys);
}

DialMode DialRuleHandler::dialMode(const QString &number)
{
    Logger::log(kLogChecking, number);
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return kDialModeNone;
    const auto *node = rules_->find(number);
    // The chosen rule's value stands as it is, -1 or out of range included: the caller judges it.
    return node ? node->value : kDialModeNone;
}

std::optional<QString> DialRuleHandler::findMatchingPrefixKey(const QString &number) const
{
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return std::nullopt;
    const auto *node = rules_->find(number);
    if (!node)
        return std::nullopt;
    return rules_->keys.at(node->rule);
}

std::optional<DialRuleHandler::Rule> DialRuleHandler::matchingRule(const QString &number) const
{
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return std::nullopt;
    const auto *node = rules_->find(number);
    if (!node)
        return std::nullopt;
    return Rule{rules_->keys.at(node->rule), node->value};
}

QStringList DialRuleHandler::ruleKeys() const
{
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return rules_ ? rules_->keys : QStringList();
}

std::vector<DialRuleHandler::Rule> DialRuleHandler::rules() const
{
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    std::vector<Rule> out;
    if (!rules_)
        return out;
    out.reserve(rules_->values.size());
    for (qsizetype i = 0; i < rules_->keys.size(); ++i)
        out.push_back(Rule{rules_->keys.at(i), rules_->values[static_cast<size_t>(i)]});
    return out;
}

bool DialRuleHandler::hasRuleFile() const
{
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    return rules_ != nullptr;
}

size_t DialRuleHandler::indexBytes() const
{
    std::lock_guard<RulesLock> lock(dialRulesLock_);
    if (!rules_)
        return 0;
    return rules_->nodes.capacity() * sizeof(Rules::Node) + rules_->otherEdges.capacity() * sizeof(Rules::Edge);
}

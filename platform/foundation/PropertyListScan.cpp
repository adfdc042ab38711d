#include "foundation/PropertyListScan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rv::plist {
namespace {

// ---- XML ----
//
// libplist's XML reader is a loop over tags that keeps the open arrays and dictionaries on a
// list; the tree it builds is as deep as that list ever gets, and freeing the tree recurses once
// per level. This scan follows the reader's own lexical rules (processing instructions and
// DOCTYPE with quoted runs, comments, text with comments and CDATA, its entities) and its own
// state (the open tags, the container values attach to, the key waiting for its value) so that
// it sees exactly the tags and the values the reader sees. Where the reader gives up, the scan
// stops too: what was built by then is what the parse cost. Where in doubt, the scan goes on or
// counts more. The reader handles its text as C strings, so a NUL byte makes it see other tags
// than the bytes say: such bytes are refused, as no XML property list holds one.
//
// Besides the depth, the values and their bytes are counted as for a binary list, and so is the
// work of placing each key: the reader looks every key up before it adds it, along the list of
// entries in a dictionary of up to 250 entries, past that in a table of 4,096 chains hashed
// without a seed, so keys made to share a chain cost a walk of the whole chain each.
class XmlScan {
public:
    XmlScan(const QByteArray &bytes, const ScanLimits &limits)
        : d_(bytes.constData()), n_(bytes.size()), maxDepth_(limits.maxDepth),
          maxValues_(limits.valuesAllowed(static_cast<quint64>(n_))),
          maxBytes_(limits.bytesAllowed(static_cast<quint64>(n_))),
          maxKeySteps_(limits.keyStepsAllowed(static_cast<quint64>(n_)))
    {
    }

    ScanVerdict verdict()
    {
        if (std::memchr(d_, 0, static_cast<size_t>(n_)) != nullptr)
            return ScanVerdict::Malformed;
        while (pos_ < n_) {
            skipSpace();
            if (pos_ >= n_ || d_[pos_] != '<')
                return ScanVerdict::Safe; // the reader stops at anything but a tag
            if (++pos_ >= n_)
                return ScanVerdict::Safe;
            const Step step = d_[pos_] == '?' ? instruction() : d_[pos_] == '!' ? declaration() : tag();
            switch (step) {
            case Step::Next: break;
            case Step::Stop: return ScanVerdict::Safe;
            case Step::TooDeep: return ScanVerdict::TooDeep;
            case Step::TooCostly: return ScanVerdict::TooCostly;
            }
        }
        return ScanVerdict::Safe;
    }

private:
    enum class Step { Next, Stop, TooDeep, TooCostly };
    static constexpr quint32 kNone = ~quint32{0};
    static constexpr size_t kHashedPast = 250; // entries; the table is made with the 251st
    static constexpr size_t kChains = 4096;

    // A dictionary being filled: its keys in the order the reader keeps them and, once it has
    // its table, the reader's chains (newest entry first).
    struct Dictionary {
        std::vector<std::string> keys;
        std::vector<quint32> head; // empty until the table exists
        std::vector<quint32> next;
    };
    // A container values attach to: the reader's "parent" and the ones above it.
    struct Container {
        bool dictionary;
        std::unique_ptr<Dictionary> entries; // dictionaries only
    };
    struct TextPart {
        qsizetype begin;
        qsizetype length;
        bool cdata;
    };

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    void skipSpace()
    {
        while (pos_ < n_ && isSpace(d_[pos_]))
            ++pos_;
    }
    bool at(std::string_view s) const
    {
        return pos_ + static_cast<qsizetype>(s.size()) <= n_ && std::memcmp(d_ + pos_, s.data(), s.size()) == 0;
    }
    // To the next `c`; false at the end.
    bool findChar(char c)
    {
        while (pos_ < n_ && d_[pos_] != c)
            ++pos_;
        return pos_ < n_;
    }
    // To the next `s`, stepping over "quoted runs" when asked; false when there is none.
    bool findString(std::string_view s, bool quotes)
    {
        const auto len = static_cast<qsizetype>(s.size());
        while (pos_ + len < n_) {
            if (at(s))
                break;
            if (quotes && d_[pos_] == '"') {
                ++pos_;
                if (!findChar('"'))
                    return false;
            }
            ++pos_;
        }
        return at(s);
    }
    // To the next of `chars`, stepping over quoted runs when asked; false at the end.
    bool findNext(std::string_view chars, bool quotes)
    {
        while (pos_ < n_) {
            if (quotes && d_[pos_] == '"') {
                ++pos_;
                if (!findChar('"'))
                    return false;
            } else if (chars.find(d_[pos_]) != std::string_view::npos) {
                return true;
            }
            ++pos_;
        }
        return false;
    }

    Step instruction() // "<?...?>"
    {
        if (!findString("?>", true))
            return Step::Stop;
        pos_ += 2;
        return Step::Next;
    }

    Step declaration() // "<!-- -->" or "<!DOCTYPE ...>", with an embedded "[...]>"
    {
        if (n_ - pos_ > 3 && at("!--")) {
            pos_ += 3;
            if (!findString("-->", false))
                return Step::Stop;
            pos_ += 3;
            return Step::Next;
        }
        if (!(n_ - pos_ > 8 && at("!DOCTYPE")))
            return Step::Stop;
        pos_ += 8;
        bool embedded = false;
        while (pos_ < n_) {
            if (!findNext(" \t\r\n[>", true))
                return Step::Stop;
            if (d_[pos_] == '[') {
                embedded = true;
                break;
            }
            if (d_[pos_] == '>') {
                ++pos_;
                break;
            }
            skipSpace();
        }
        if (embedded) {
            if (!findString("]>", true))
                return Step::Stop;
            pos_ += 2;
        }
        return Step::Next;
    }

    // The text of a value up to its closing tag, through comments and CDATA sections, in the
    // runs the reader joins (when `parts` is given); false where the reader fails.
    bool text(std::string_view name, std::vector<TextPart> *parts)
    {
        const auto add = [parts](qsizetype begin, qsizetype length, bool cdata) {
            if (parts)
                parts->push_back(TextPart{begin, length, cdata});
        };
        qsizetype p = 0, q = 0;
        for (;;) {
            p = pos_;
            if (!findChar('<'))
                return false;
            q = pos_;
            if (++pos_ >= n_)
                return false;
            if (d_[pos_] == '/')
                break;
            if (d_[pos_] != '!' || ++pos_ >= n_ - 1)
                return false;
            if (d_[pos_] == '-' && d_[pos_ + 1] == '-') {
                add(p, q - p, false);
                pos_ += 2;
                if (!findString("-->", false))
                    return false;
                pos_ += 3;
            } else if (d_[pos_] == '[') {
                if (++pos_ >= n_ - 8 || !at("CDATA["))
                    return false;
                if (q > p)
                    add(p, q - p, false);
                pos_ += 6;
                p = pos_;
                if (!findString("]]>", false))
                    return false;
                add(p, pos_ - p, true);
                pos_ += 3;
            } else {
                return false;
            }
        }
        ++pos_;
        const auto len = static_cast<qsizetype>(name.size());
        if (pos_ >= n_ - len || std::memcmp(d_ + pos_, name.data(), name.size()) != 0)
            return false;
        pos_ += len;
        skipSpace();
        if (pos_ >= n_ || d_[pos_] != '>')
            return false;
        ++pos_;
        if (q > p)
            add(p, q - p, false);
        return true;
    }

    // libplist's entity decoding, quirks and all ("&ampx;" is "&", "&# 65;" is "A"), over one
    // run; false where it fails (the whole parse fails then).
    static bool unescape(std::string &s)
    {
        char *str = s.data(); // NUL-terminated, as the reader's copy is
        size_t i = 0, len = s.size();
        while (len > 0 && i < len - 1) {
            if (str[i] == '&') {
                char *entp = str + i + 1;
                while (i < len && str[i] != ';')
                    ++i;
                if (i >= len || str + i < entp + 1)
                    return false;
                const auto entlen = static_cast<size_t>(str + i - entp);
                size_t bytelen = 1;
                if (std::strncmp(entp, "amp", 3) == 0) {
                } else if (std::strncmp(entp, "apos", 4) == 0) {
                    entp[-1] = '\'';
                } else if (std::strncmp(entp, "quot", 4) == 0) {
                    entp[-1] = '"';
                } else if (std::strncmp(entp, "lt", 2) == 0) {
                    entp[-1] = '<';
                } else if (std::strncmp(entp, "gt", 2) == 0) {
                    entp[-1] = '>';
                } else if (*entp == '#') {
                    if (entlen > 8)
                        return false;
                    char *ep = nullptr;
                    unsigned long long val = 0;
                    if (entp[1] == 'x' || entp[1] == 'X') {
                        if (entlen < 3)
                            return false;
                        val = std::strtoull(entp + 2, &ep, 16);
                    } else {
                        if (entlen < 2)
                            return false;
                        val = std::strtoull(entp + 1, &ep, 10);
                    }
                    if (val == 0 || val > 0x10FFFF || static_cast<size_t>(ep - entp) != entlen)
                        return false;
                    if (val >= 0x10000) {
                        entp[-1] = static_cast<char>(0xF0 + ((val >> 18) & 0x7));
                        entp[0] = static_cast<char>(0x80 + ((val >> 12) & 0x3F));
                        entp[1] = static_cast<char>(0x80 + ((val >> 6) & 0x3F));
                        entp[2] = static_cast<char>(0x80 + (val & 0x3F));
                        entp += 3;
                        bytelen = 4;
                    } else if (val >= 0x800) {
                        entp[-1] = static_cast<char>(0xE0 + ((val >> 12) & 0xF));
                        entp[0] = static_cast<char>(0x80 + ((val >> 6) & 0x3F));
                        entp[1] = static_cast<char>(0x80 + (val & 0x3F));
                        entp += 2;
                        bytelen = 3;
                    } else if (val >= 0x80) {
                        entp[-1] = static_cast<char>(0xC0 + ((val >> 6) & 0x1F));
                        entp[0] = static_cast<char>(0x80 + (val & 0x3F));
                        entp += 1;
                        bytelen = 2;
                    } else {
                        entp[-1] = static_cast<char>(val);
                    }
                } else {
                    return false;
                }
                std::memmove(entp, str + i + 1, len - i);
                i -= entlen + 1 - bytelen;
                len -= entlen + 2 - bytelen;
                continue;
            }
            ++i;
        }
        s.resize(len);
        return true;
    }

    bool content(const std::vector<TextPart> &parts, std::string &out) const
    {
        out.clear();
        for (const TextPart &part : parts) {
            std::string run(d_ + part.begin, static_cast<size_t>(part.length));
            if (!part.cdata && !unescape(run))
                return false;
            out += run;
        }
        return true;
    }

    // The reader's key hash: djb2 over the bytes as (signed) chars.
    static size_t chainOf(const std::string &key)
    {
        unsigned int hash = 5381;
        for (const char c : key)
            hash = ((hash << 5) + hash) + static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(c)));
        return hash & (kChains - 1);
    }

    // One comparison of the reader's: an entry looked at, and the bytes strcmp reads, eight a step.
    static quint64 compareSteps(const std::string &a, const std::string &b, bool lengthFirst, bool &equal)
    {
        equal = false;
        if (lengthFirst && a.size() != b.size())
            return 1;
        const size_t n = std::min(a.size(), b.size());
        size_t same = 0;
        while (same < n && a[same] == b[same])
            ++same;
        equal = same == a.size() && same == b.size();
        return 1 + (same + 1) / 8;
    }

    // A walk of `key`'s chain: the entry holding the key, or kNone.
    quint32 walkChain(const Dictionary &dict, const std::string &key)
    {
        for (quint32 e = dict.head[chainOf(key)]; e != kNone; e = dict.next[e]) {
            bool equal = false;
            keySteps_ += compareSteps(dict.keys[e], key, true, equal);
            if (equal)
                return e;
            if (keySteps_ > maxKeySteps_)
                return kNone;
        }
        return kNone;
    }

    void link(Dictionary &dict, quint32 entry)
    {
        const size_t chain = chainOf(dict.keys[entry]);
        dict.next[entry] = dict.head[chain];
        dict.head[chain] = entry;
    }

    // plist_dict_set_item as the reader calls it: a lookup, then a replacement in place or an
    // entry added (and, with the 251st, the table made from every entry so far).
    bool setItem(Dictionary &dict, std::string key)
    {
        quint32 found = kNone;
        const bool hashed = !dict.head.empty();
        if (hashed) {
            found = walkChain(dict, key);
        } else {
            for (quint32 e = 0; e < dict.keys.size() && keySteps_ <= maxKeySteps_; ++e) {
                bool equal = false;
                keySteps_ += compareSteps(dict.keys[e], key, false, equal);
                if (equal) {
                    found = e;
                    break;
                }
            }
        }
        if (keySteps_ > maxKeySteps_)
            return false;
        if (found != kNone) {
            // The old value is found in the list of entries and the new one put in its place.
            keySteps_ += 2 * (2 * quint64{found} + 1);
            if (hashed)
                walkChain(dict, key);
            return keySteps_ <= maxKeySteps_;
        }
        dict.keys.push_back(std::move(key));
        dict.next.push_back(kNone);
        const auto entry = static_cast<quint32>(dict.keys.size() - 1);
        if (hashed) {
            walkChain(dict, dict.keys[entry]);
            link(dict, entry);
        } else if (dict.keys.size() > kHashedPast) {
            dict.head.assign(kChains, kNone);
            for (quint32 e = 0; e <= entry; ++e) {
                walkChain(dict, dict.keys[e]);
                link(dict, e);
            }
        }
        return keySteps_ <= maxKeySteps_;
    }

    bool count(quint64 bytes)
    {
        ++values_;
        bytes_ += kValueBytes + bytes;
        return values_ <= maxValues_ && bytes_ <= maxBytes_;
    }

    Step tag()
    {
        const qsizetype start = pos_;
        if (!findNext(" \r\n\t<>", false))
            return Step::Stop;
        std::string_view name(d_ + start, static_cast<size_t>(pos_ - start));
        if (d_[pos_] != '>' && !findNext("<>", true))
            return Step::Stop;
        if (d_[pos_] != '>')
            return Step::Stop;
        const bool empty = d_[pos_ - 1] == '/';
        if (empty && static_cast<size_t>(pos_ - start - 1) < name.size())
            name = name.substr(0, static_cast<size_t>(pos_ - start - 1));
        ++pos_;

        if (name == "plist") {
            hasContent_ = false;
            if ((open_.empty() && haveRoot_) || empty)
                return Step::Stop;
            open_.push_back('p');
            return Step::Next; // a waiting key waits on
        }
        if (name == "/plist") {
            if (!hasContent_ || open_.empty() || open_.back() != 'p')
                return Step::Stop;
            open_.pop_back();
            return Step::Next;
        }
        hasContent_ = true;

        if (!name.empty() && name[0] == '/') {
            const std::string_view closed = name.substr(1);
            const char kind = closed == "dict" ? 'd' : closed == "array" ? 'a' : 0;
            if (open_.empty() || open_.back() != kind)
                return Step::Stop;
            open_.pop_back();
            if (!parents_.empty())
                parents_.pop_back();
            if (parents_.empty())
                return Step::Stop; // the root closed: the reader is done
            pendingKey_.reset();
            return Step::Next;
        }

        const bool container = name == "dict" || name == "array";
        quint64 textBytes = 0;
        if (name == "key" || name == "string") {
            if (!empty) {
                std::vector<TextPart> parts;
                const qsizetype from = pos_;
                if (!text(name, &parts))
                    return Step::Stop;
                textBytes = static_cast<quint64>(pos_ - from) + 1; // more than the text, never less
                // The first key for a dictionary names the next value; any other is a string.
                if (name == "key" && !pendingKey_ && !parents_.empty() && parents_.back().dictionary) {
                    std::string key;
                    if (!content(parts, key))
                        return Step::Stop;
                    pendingKey_ = std::move(key);
                    return Step::Next;
                }
                std::string ignored;
                if (!content(parts, ignored))
                    return Step::Stop;
            } else {
                textBytes = 1;
            }
        } else if (name == "integer" || name == "real" || name == "true" || name == "false" || name == "data" ||
                   name == "date") {
            const qsizetype from = pos_;
            if (!empty && !text(name, nullptr))
                return Step::Stop;
            textBytes = name == "data" ? static_cast<quint64>(pos_ - from) : 0;
        } else if (!container) {
            return Step::Stop; // an unknown tag ends the reading
        }

        if (!count(textBytes))
            return Step::TooCostly;
        if (!haveRoot_) {
            haveRoot_ = true;
            if (!container)
                return Step::Stop; // a lone value is the whole list
            parents_.push_back(Container{name == "dict", name == "dict" ? std::make_unique<Dictionary>() : nullptr});
            if (static_cast<int>(parents_.size()) > maxDepth_)
                return Step::TooDeep;
            if (!empty)
                open_.push_back(name[0]);
            return Step::Next;
        }
        if (parents_.empty())
            return Step::Stop;
        Container &parent = parents_.back();
        if (parent.dictionary) {
            if (!pendingKey_)
                return Step::Stop; // a value without a key fails the parse
            std::string key = std::move(*pendingKey_);
            pendingKey_.reset();
            const quint64 keyBytes = key.size() + 1;
            if (!setItem(*parent.entries, std::move(key)) || !count(keyBytes))
                return Step::TooCostly;
        }
        pendingKey_.reset();
        if (container && !empty) {
            open_.push_back(name[0]);
            parents_.push_back(Container{name == "dict", name == "dict" ? std::make_unique<Dictionary>() : nullptr});
            if (static_cast<int>(parents_.size()) > maxDepth_)
                return Step::TooDeep;
        }
        return Step::Next;
    }

    const char *d_;
    qsizetype n_;
    qsizetype pos_ = 0;
    int maxDepth_;
    quint64 maxValues_, maxBytes_, maxKeySteps_;
    quint64 values_ = 0, bytes_ = 0, keySteps_ = 0;
    bool haveRoot_ = false;
    bool hasContent_ = false;
    std::optional<std::string> pendingKey_;
    std::vector<char> open_;          // the reader's open tags: 'p' plist, 'd' dict, 'a' array
    std::vector<Container> parents_;  // never longer than maxDepth + 1
};

// ---- binary ----
//
// Objects are walked from the root as libplist walks them, depth first with a stack of our own.
// A container's cost (the values and bytes of its expanded subtree, and the levels it nests) is
// worked out once, when its walk ends, and remembered by its offset: a shared subtree is costed
// again at every reference without being walked again, and its depth is judged from wherever
// it is reached, not only where it was met first. Every reference followed is at least one
// value of the expansion, and every key byte looked at is one of its bytes, so the walk itself
// ends within the allowances: its time and memory grow with the file, not with its expansion.
class BinaryScan {
public:
    BinaryScan(const QByteArray &bytes, const ScanLimits &limits)
        : d_(reinterpret_cast<const uchar *>(bytes.constData())), n_(static_cast<quint64>(bytes.size())),
          maxDepth_(limits.maxDepth > 0 ? static_cast<quint64>(limits.maxDepth) : 0),
          maxValues_(limits.valuesAllowed(n_)), maxBytes_(limits.bytesAllowed(n_))
    {
    }

    ScanVerdict verdict()
    {
        constexpr quint64 kHeader = 8, kTrailer = 32;
        if (n_ < kHeader + kTrailer)
            return ScanVerdict::Malformed; // libplist reads nothing from it either
        const uchar *trailer = d_ + n_ - kTrailer;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = number(trailer + 8, 8);
        const quint64 root = number(trailer + 16, 8);
        table_ = number(trailer + 24, 8);
        if (count_ == 0 || offsetSize_ == 0 || refSize_ == 0 || root >= count_ || table_ < kHeader ||
            table_ >= n_ - kTrailer || count_ > (n_ - kTrailer - table_) / offsetSize_)
            return ScanVerdict::Malformed;
        return walk(root);
    }

private:
    struct Cost {
        quint64 values = 0;
        quint64 bytes = 0;
        quint64 levels = 0; // containers nested at and below it; none for a leaf
    };
    struct Known {
        Cost cost;
        bool done = false; // false: on the walk's stack
    };
    struct Object {
        quint64 offset = 0;
        uchar kind = 0;
        quint64 length = 0; // entries, characters or bytes
        quint64 body = 0;   // where its own bytes start
        bool container() const { return kind == 0xA || kind == 0xC || kind == 0xD; }
    };
    struct Frame {
        quint64 offset;
        quint64 refs;
        quint64 size; // entries (a dictionary has twice as many references)
        bool dictionary;
        quint64 next = 0; // the next reference to follow
        Cost cost{1, kValueBytes, 1};
    };

    // Big-endian unsigned of `width` bytes; wider ones read their last eight, as libplist does.
    static quint64 number(const uchar *p, quint64 width)
    {
        if (width > 8) {
            p += width - 8;
            width = 8;
        }
        quint64 v = 0;
        for (quint64 i = 0; i < width; ++i)
            v = (v << 8) | p[i];
        return v;
    }

    // The object `index` names: its marker (kind in the high nibble, the length from the low
    // nibble or the integer object after it) and where its bytes start. False where libplist
    // would fail on it: outside the objects, or references or text running past them.
    bool describe(quint64 index, Object &o) const
    {
        if (index >= count_)
            return false;
        o.offset = number(d_ + table_ + index * offsetSize_, offsetSize_);
        if (o.offset >= table_)
            return false;
        o.kind = d_[o.offset] >> 4;
        o.length = d_[o.offset] & 0x0F;
        o.body = o.offset + 1;
        const bool sized = o.kind == 0x4 || o.kind == 0x5 || o.kind == 0x6 || o.container();
        if (sized && o.length == 0x0F) {
            if (o.body >= table_ || (d_[o.body] >> 4) != 0x1)
                return false;
            const quint64 width = quint64{1} << (d_[o.body] & 0x0F);
            ++o.body;
            if (width > table_ - o.body)
                return false;
            o.length = number(d_ + o.body, width);
            o.body += width;
        }
        const quint64 room = table_ - o.body;
        if (o.container())
            return o.length <= room / refSize_ / (o.kind == 0xD ? 2 : 1);
        if (sized)
            return o.length <= room / (o.kind == 0x6 ? 2 : 1);
        return true;
    }

    // A leaf as libplist keeps it: a string with its terminator (UTF-16 made UTF-8, at most three
    // bytes a unit), data as it is, anything else within the value itself.
    static Cost leafCost(const Object &o)
    {
        switch (o.kind) {
        case 0x4: return {1, kValueBytes + o.length, 0};
        case 0x5: return {1, kValueBytes + o.length + 1, 0};
        case 0x6: return {1, kValueBytes + 3 * o.length + 1, 0};
        default: return {1, kValueBytes, 0};
        }
    }

    // A dictionary key must be a string, and one without a NUL, on which libplist aborts.
    bool keyIsSound(const Object &key)
    {
        if (key.kind != 0x5 && key.kind != 0x6)
            return false;
        const uchar *text = d_ + key.body;
        if (key.kind == 0x5) {
            keyBytes_ += key.length;
            return std::memchr(text, 0, key.length) == nullptr;
        }
        keyBytes_ += 2 * key.length;
        for (quint64 i = 0; i < key.length; ++i) {
            if (text[2 * i] == 0 && text[2 * i + 1] == 0)
                return false;
        }
        return true;
    }

    bool add(Frame &to, const Cost &c) const
    {
        to.cost.values += c.values;
        to.cost.bytes += c.bytes;
        to.cost.levels = std::max(to.cost.levels, c.levels + 1);
        return to.cost.values <= maxValues_ && to.cost.bytes <= maxBytes_;
    }

    ScanVerdict walk(quint64 root)
    {
        Object o;
        if (!describe(root, o))
            return ScanVerdict::Malformed;
        if (!o.container()) {
            const Cost c = leafCost(o);
            return c.bytes <= maxBytes_ ? ScanVerdict::Safe : ScanVerdict::TooCostly;
        }
        if (maxDepth_ < 1)
            return ScanVerdict::TooDeep;
        std::vector<Frame> stack;
        known_[o.offset] = Known{};
        stack.push_back(Frame{o.offset, o.body, o.length, o.kind == 0xD});
        while (!stack.empty()) {
            Frame &top = stack.back();
            const quint64 total = top.dictionary ? 2 * top.size : top.size;
            if (top.next == total) {
                const Frame finished = top;
                stack.pop_back();
                known_[finished.offset] = Known{finished.cost, true};
                if (stack.empty())
                    return ScanVerdict::Safe;
                if (!add(stack.back(), finished.cost))
                    return ScanVerdict::TooCostly;
                continue;
            }
            const quint64 at = top.next++;
            if (++followed_ > maxValues_)
                return ScanVerdict::TooCostly;
            Object child;
            if (!describe(number(d_ + top.refs + at * refSize_, refSize_), child))
                return ScanVerdict::Malformed;
            if (!child.container()) {
                const bool key = top.dictionary && at < top.size;
                // A key's bytes count before they are looked at, so the looking stays bounded.
                if (!add(top, leafCost(child)))
                    return ScanVerdict::TooCostly;
                if (key && !keyIsSound(child))
                    return ScanVerdict::Malformed;
                if (keyBytes_ > maxBytes_)
                    return ScanVerdict::TooCostly;
                continue;
            }
            if (top.dictionary && at < top.size)
                return ScanVerdict::Malformed; // a container as a key
            if (const auto it = known_.find(child.offset); it != known_.end()) {
                if (!it->second.done)
                    return ScanVerdict::HoldsItself;
                if (stack.size() + it->second.cost.levels > maxDepth_)
                    return ScanVerdict::TooDeep;
                if (!add(top, it->second.cost))
                    return ScanVerdict::TooCostly;
                continue;
            }
            if (stack.size() >= maxDepth_)
                return ScanVerdict::TooDeep;
            known_.emplace(child.offset, Known{});
            // `top` is not used past this point: the push may move the stack.
            stack.push_back(Frame{child.offset, child.body, child.length, child.kind == 0xD});
        }
        return ScanVerdict::Safe;
    }

    const uchar *d_;
    quint64 n_;
    quint64 maxDepth_, maxValues_, maxBytes_;
    quint64 offsetSize_ = 0, refSize_ = 0, count_ = 0, table_ = 0;
    quint64 followed_ = 0; // references followed, in every container walked
    quint64 keyBytes_ = 0; // key bytes looked at
    std::unordered_map<quint64, Known> known_; // containers by offset: a leaf costs what its marker says
};

} // namespace

quint64 ScanLimits::valuesAllowed(quint64 fileSize) const
{
    return std::max(maxValues, fileBytesPerValue ? fileSize / fileBytesPerValue : 0);
}

quint64 ScanLimits::bytesAllowed(quint64 fileSize) const
{
    return std::max(maxBytes, bytesPerFileByte * fileSize);
}

quint64 ScanLimits::keyStepsAllowed(quint64 fileSize) const
{
    return std::max(maxKeySteps, keyStepsPerFileByte * fileSize);
}

ScanVerdict scan(const QByteArray &bytes, const ScanLimits &limits)
{
    if (bytes.size() >= 8 && bytes.startsWith("bplist00"))
        return BinaryScan(bytes, limits).verdict();
    return XmlScan(bytes, limits).verdict();
}

} // namespace rv::plist

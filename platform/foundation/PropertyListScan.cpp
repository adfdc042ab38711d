#include "foundation/PropertyListScan.h"

#include <algorithm>
#include <cstring>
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
// DOCTYPE with quoted runs, comments, text with comments and CDATA) so that it sees exactly
// the tags the reader sees. Where the reader gives up, the scan stops too: what was open then
// is the deepest the tree gets. Where in doubt, the scan goes on, which can only count more.
class XmlScan {
public:
    XmlScan(const QByteArray &bytes, int maxDepth)
        : d_(bytes.constData()), n_(bytes.size()), maxDepth_(maxDepth)
    {
    }

    bool withinDepth()
    {
        while (pos_ < n_) {
            skipSpace();
            if (pos_ >= n_ || d_[pos_] != '<')
                return true; // the reader stops at anything but a tag
            if (++pos_ >= n_)
                return true;
            const Step step = d_[pos_] == '?' ? instruction() : d_[pos_] == '!' ? declaration() : tag();
            if (step == Step::TooDeep)
                return false;
            if (step == Step::Stop)
                return true;
        }
        return true;
    }

private:
    enum class Step { Next, Stop, TooDeep };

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

    // The text of a value up to its closing tag, through comments and CDATA sections.
    bool text(std::string_view name)
    {
        for (;;) {
            if (!findChar('<') || ++pos_ >= n_)
                return false;
            if (d_[pos_] == '/')
                break;
            if (d_[pos_] != '!' || ++pos_ >= n_ - 1)
                return false;
            if (d_[pos_] == '-' && d_[pos_ + 1] == '-') {
                pos_ += 2;
                if (!findString("-->", false))
                    return false;
                pos_ += 3;
            } else if (d_[pos_] == '[') {
                if (++pos_ >= n_ - 8 || !at("CDATA["))
                    return false;
                pos_ += 6;
                if (!findString("]]>", false))
                    return false;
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
        return true;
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
            if ((open_.empty() && haveRoot_) || empty)
                return Step::Stop;
            open_.push_back('p');
            return Step::Next;
        }
        if (name == "dict" || name == "array") {
            // An empty root still becomes the parent of whatever follows it.
            if (!haveRoot_ && empty)
                ++containers_;
            haveRoot_ = true;
            if (!empty) {
                open_.push_back(name[0]);
                if (++containers_ > maxDepth_)
                    return Step::TooDeep;
            }
            return Step::Next;
        }
        if (name == "integer" || name == "real" || name == "true" || name == "false" || name == "string" ||
            name == "key" || name == "data" || name == "date") {
            if (!empty && !text(name))
                return Step::Stop;
            if (!haveRoot_)
                return Step::Stop; // a lone value is the whole list
            return Step::Next;
        }
        if (!name.empty() && name[0] == '/') {
            const std::string_view closed = name.substr(1);
            const char kind = closed == "dict" ? 'd' : closed == "array" ? 'a' : closed == "plist" ? 'p' : 0;
            if (open_.empty() || open_.back() != kind)
                return Step::Stop;
            open_.pop_back();
            if (kind != 'p')
                --containers_;
            return Step::Next;
        }
        return Step::Stop; // an unknown tag ends the reading
    }

    const char *d_;
    qsizetype n_;
    qsizetype pos_ = 0;
    int maxDepth_;
    int containers_ = 0;
    bool haveRoot_ = false;
    std::vector<char> open_; // 'p' plist, 'd' dict, 'a' array; never longer than maxDepth + plists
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

ScanVerdict scan(const QByteArray &bytes, const ScanLimits &limits)
{
    if (bytes.size() >= 8 && bytes.startsWith("bplist00"))
        return BinaryScan(bytes, limits).verdict();
    return XmlScan(bytes, limits.maxDepth).withinDepth() ? ScanVerdict::Safe : ScanVerdict::TooDeep;
}

} // namespace rv::plist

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
// Objects are walked from the root as libplist walks them, depth first with a stack of our own;
// each object's expanded size (itself plus, for a container, the expanded sizes of everything
// it refers to, however often) is worked out once and remembered.
class BinaryScan {
public:
    BinaryScan(const QByteArray &bytes, const ScanLimits &limits)
        : d_(reinterpret_cast<const uchar *>(bytes.constData())), n_(static_cast<quint64>(bytes.size())),
          limits_(limits)
    {
    }

    bool withinLimits()
    {
        constexpr quint64 kHeader = 8, kTrailer = 32;
        if (n_ < kHeader + kTrailer)
            return false; // libplist reads nothing from it either
        const uchar *trailer = d_ + n_ - kTrailer;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = number(trailer + 8, 8);
        const quint64 root = number(trailer + 16, 8);
        table_ = number(trailer + 24, 8);
        if (count_ == 0 || offsetSize_ == 0 || refSize_ == 0 || root >= count_ || table_ < kHeader ||
            table_ >= n_ - kTrailer || count_ > (n_ - kTrailer - table_) / offsetSize_)
            return false;
        maxValues_ = std::max(limits_.maxObjects, limits_.maxExpansion * count_);
        return walk(root);
    }

private:
    struct Info {
        quint64 expanded = 0; // never past the limit
        bool done = false;    // false: on the walk's stack
    };
    struct Frame {
        quint64 index;
        quint64 refs;     // where the references start
        quint64 size;     // entries (a dictionary has twice as many references)
        bool dictionary;
        quint64 next = 0; // the next reference to follow
        quint64 expanded = 1;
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

    bool offsetOf(quint64 index, quint64 &offset) const
    {
        if (index >= count_)
            return false;
        offset = number(d_ + table_ + index * offsetSize_, offsetSize_);
        return offset < table_;
    }

    // Reads the marker at `offset`: kind in the high nibble, and the length (from the low
    // nibble, or the integer object after it) for the kinds that have one; `body` is where the
    // object's own bytes start.
    bool marker(quint64 offset, uchar &kind, quint64 &length, quint64 &body) const
    {
        kind = d_[offset] >> 4;
        length = d_[offset] & 0x0F;
        body = offset + 1;
        const bool sized = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD;
        if (sized && length == 0x0F) {
            if (body >= n_ || (d_[body] >> 4) != 0x1)
                return false;
            const quint64 width = quint64{1} << (d_[body] & 0x0F);
            ++body;
            if (width > table_ - std::min(body, table_))
                return false;
            length = number(d_ + body, width);
            body += width;
        }
        return true;
    }

    // A dictionary key: a string, and one without a NUL byte, on which libplist aborts.
    bool keyIsSound(quint64 index) const
    {
        quint64 offset = 0, length = 0, body = 0;
        uchar kind = 0;
        if (!offsetOf(index, offset) || !marker(offset, kind, length, body) || (kind != 0x5 && kind != 0x6))
            return false;
        const quint64 unit = kind == 0x6 ? 2 : 1;
        if (length > (table_ - std::min(body, table_)) / unit)
            return false;
        for (quint64 i = 0; i < length; ++i) {
            const uchar *c = d_ + body + i * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0))
                return false;
        }
        return true;
    }

    // Leaves cost one object; a container starts a frame. False when the object is refused.
    bool enter(quint64 index, std::vector<Frame> &stack, quint64 &leafExpanded)
    {
        quint64 offset = 0, length = 0, body = 0;
        uchar kind = 0;
        if (!offsetOf(index, offset) || !marker(offset, kind, length, body))
            return false;
        leafExpanded = 0;
        if (kind != 0xA && kind != 0xC && kind != 0xD) {
            leafExpanded = 1;
            return true;
        }
        const quint64 refs = kind == 0xD ? 2 : 1;
        if (body > table_ || length > (table_ - body) / refSize_ / refs)
            return false;
        if (stack.size() >= static_cast<size_t>(limits_.maxDepth))
            return false;
        if (++distinct_ > maxValues_)
            return false;
        seen_[index] = Info{};
        stack.push_back(Frame{index, body, length, kind == 0xD});
        return true;
    }

    bool walk(quint64 root)
    {
        std::vector<Frame> stack;
        quint64 expanded = 0;
        if (!enter(root, stack, expanded))
            return false;
        while (!stack.empty()) {
            Frame &top = stack.back();
            const quint64 total = top.dictionary ? 2 * top.size : top.size;
            if (top.next == total) {
                const Frame finished = top;
                stack.pop_back();
                seen_[finished.index] = Info{finished.expanded, true};
                if (stack.empty())
                    return true;
                stack.back().expanded += finished.expanded;
                if (stack.back().expanded > maxValues_)
                    return false;
                continue;
            }
            const quint64 at = top.next++;
            const quint64 child = number(d_ + top.refs + at * refSize_, refSize_);
            if (child >= count_)
                return false;
            if (top.dictionary && at < top.size && !keyIsSound(child))
                return false;
            if (auto it = seen_.find(child); it != seen_.end()) {
                if (!it->second.done)
                    return false; // a list that contains itself
                top.expanded += it->second.expanded;
            } else {
                // `top` is not used past this point: entering a container may move the stack.
                quint64 leaf = 0;
                if (!enter(child, stack, leaf))
                    return false;
                stack.back().expanded += leaf;
            }
            if (stack.back().expanded > maxValues_)
                return false;
        }
        return true;
    }

    const uchar *d_;
    quint64 n_;
    ScanLimits limits_;
    quint64 offsetSize_ = 0, refSize_ = 0, count_ = 0, table_ = 0;
    quint64 maxValues_ = 0;
    quint64 distinct_ = 0;
    std::unordered_map<quint64, Info> seen_; // containers only: leaves cost one each time
};

} // namespace

bool isSafeToParse(const QByteArray &bytes, const ScanLimits &limits)
{
    if (bytes.size() >= 8 && bytes.startsWith("bplist00"))
        return BinaryScan(bytes, limits).withinLimits();
    return XmlScan(bytes, limits.maxDepth).withinDepth();
}

} // namespace rv::plist

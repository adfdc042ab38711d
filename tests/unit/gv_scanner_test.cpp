/*
 * Runs the text scanner and the escaping helper through tables of input and expected result. Key
 * lookup is checked on both of its outputs, the returned text and the byte range written through a
 * pointer. The SMS cases put small pages together from contact links and quick-call inputs, then
 * ask for the number that belongs to a sender. Throughout, a null QString means nothing was found,
 * while an empty one is a present but empty value, so the tests check isNull besides comparing
 * text.
 */
#include "GVInterface.h"
#include "GVResponseScanner.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Range = GVResponseScanner::Range;
// Replaces the location alone when the key is not in the range; the length keeps its old value,
// hence {kNotFound, 456} in the table.
constexpr quint64 kNotFound = GVResponseScanner::kNotFound;
constexpr quint64 kWhole = ~0ULL; // stands for "the whole data" in the table

struct ScanCase {
    const char *name;
    QByteArray key;
    QByteArray data;
    quint64 start;
    quint64 length; // kWhole: to the data's end
    uchar endChar;
    std::optional<QByteArray> value; // nullopt: nothing
    // Counted in bytes, not characters: in utf8_key_and_value the key takes bytes 1 to 3, so the
    // value starts at 4 and its three characters have length 5.
    Range out;                       // {123, 456}: left as it was
};

const Range kUntouched{123, 456};

// Readable, stable test names.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class ScannerTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerTable, FindsValue)
{
    const ScanCase &c = GetParam();
    Range out = kUntouched;
    // kWhole is resolved against start: range_skips_first has 7 bytes and starts at 1, so the
    // length is 6 and the first K= lies outside the range.
    const quint64 length = c.length == kWhole ? static_cast<quint64>(c.data.size()) - c.start : c.length;
    const QString value = GVResponseScanner::findValueForKey(QString::fromUtf8(c.key), c.data, Range{c.start, length}, &out, c.endChar);
    if (c.value) {
        // A null and an empty QString both give empty UTF-8, so only this check tells
        // lt_ends_at_once from a failed lookup.
        ASSERT_FALSE(value.isNull());
        EXPECT_EQ(value.toUtf8(), *c.value);
    } else {
        EXPECT_TRUE(value.isNull()) << value.toStdString();
    }
    // Checked after failures too, because they differ: an absent key changes the location, a key
    // with only blanks behind it changes nothing, and invalid_utf8 returns null yet reports {2,
    // 2}.
    EXPECT_EQ(out.location, c.out.location);
    EXPECT_EQ(out.length, c.out.length);
}

// The range limits where the key may lie, not how far its value reaches: with length 4 the key in
// abK=value123 fits and the value runs on to the data's end; with length 3 the key is cut and
// counts as absent. A value whose end character never comes also runs to the end, so
// connect_ok_last keeps the brace. Data with a zero byte is given with its size, since a C string
// would stop there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerTable,
    ::testing::Values(
        ScanCase{"lt_ends_at_once", "K=", "K=<x", 0, kWhole, 0, QByteArray(""), {2, 0}},
        ScanCase{"skips_breaks_and_spaces", "K=", "K=\r\n  abc\nrest", 0, kWhole, 0, QByteArray("abc"), {6, 3}},
        ScanCase{"tab_is_kept", "K=", "K=\tabc", 0, kWhole, 0, QByteArray("\tabc"), {2, 4}},
        ScanCase{"key_at_end", "K=", "xxK=", 0, kWhole, 0, std::nullopt, kUntouched},
        ScanCase{"only_blanks_behind", "K=", "K=\r\n  ", 0, kWhole, 0, std::nullopt, kUntouched},
        ScanCase{"absent", "K=", "nothing here", 0, kWhole, 0, std::nullopt, {kNotFound, 456}},
        ScanCase{"empty_key", "", "K=a", 0, kWhole, 0, std::nullopt, {kNotFound, 456}},
        ScanCase{"empty_data", "K=", "", 0, kWhole, 0, std::nullopt, {kNotFound, 456}},
        ScanCase{"value_runs_past_range", "K=", "abK=value123", 0, 4, 0, QByteArray("value123"), {4, 8}},
        ScanCase{"key_cut_by_range", "K=", "abK=v", 0, 3, 0, std::nullopt, {kNotFound, 456}},
        ScanCase{"range_skips_first", "K=", "K=a K=b", 1, kWhole, 0, QByteArray("b"), {6, 1}},
        ScanCase{"connect_ok_comma", "\"ok\":", "{\"ok\":true,\"data\":1}", 0, kWhole, ',', QByteArray("true"), {6, 4}},
        ScanCase{"connect_ok_last", "\"ok\":", "{\"ok\":true}", 0, kWhole, ',', QByteArray("true}"), {6, 5}},
        ScanCase{"cancel_ok_brace", "\"ok\" : ", "{\"ok\" : true}", 0, kWhole, '}', QByteArray("true"), {8, 4}},
        ScanCase{"cancel_ok_more", "\"ok\" : ", "{\"ok\" : true, \"x\": 1}", 0, kWhole, '}', QByteArray("true, \"x\": 1"), {8, 12}},
        ScanCase{"zero_byte_ends_with_end_zero", "K=", QByteArray("K=ab\0cd", 7), 0, kWhole, 0, QByteArray("ab"), {2, 2}},
        ScanCase{"zero_byte_kept_otherwise", "K=", QByteArray("K=a\0b\"", 6), 0, kWhole, '"', QByteArray("a\0b", 3), {2, 3}},
        ScanCase{"line_feed_ends_any_value", "K=", "K=ab\ncd\"", 0, kWhole, '"', QByteArray("ab"), {2, 2}},
        ScanCase{"invalid_utf8", "K=", "K=\xff\xfe<", 0, kWhole, 0, std::nullopt, {2, 2}},
        ScanCase{"utf8_key_and_value", "\xc3\x9c=", "x\xc3\x9c=\xc3\xa9t\xc3\xa9<", 0, kWhole, 0, QByteArray("\xc3\xa9t\xc3\xa9"), {4, 5}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Scanner, WithoutOutputRange)
{
    // The 15 bytes are the whole text; a null output pointer has to work for a hit here and for a
    // miss below.
    EXPECT_EQ(GVResponseScanner::findValueForKey(QStringLiteral("Auth="), "SID=1\nAuth=tok\n", Range{0, 15}, nullptr, 0),
              QStringLiteral("tok"));
    EXPECT_TRUE(GVResponseScanner::findValueForKey(QStringLiteral("Auth="), "SID=1\n", Range{0, 6}, nullptr, 0).isNull());
}

// ---- SMS page ----

QByteArray contact(const QByteArray &name)
{
    return "<a class=\"n\" title=\"Go to contact\" href=\"javascript://\">" + name + "</a>\n";
}

QByteArray quickCall(const QByteArray &number)
{
    return "<input class=\"gc-quickcall-ac\" value=\"" + number + "\"/>\n";
}

struct SmsCase {
    const char *name;
    QByteArray page;
    QString sender;
    std::optional<QString> number;
};

void PrintTo(const SmsCase &c, std::ostream *os) { *os << c.name; }

class SmsPageTable : public ::testing::TestWithParam<SmsCase> {};

TEST_P(SmsPageTable, PicksTheSendersQuickCallNumber)
{
    const SmsCase &c = GetParam();
    const QString number = GVResponseScanner::parseSMSData(c.page, c.sender);
    if (c.number) {
        ASSERT_FALSE(number.isNull());
        EXPECT_EQ(number, *c.number);
    } else {
        EXPECT_TRUE(number.isNull()) << number.toStdString();
    }
}

// A number belongs to the contact before it, so Bob must give the second one although Ann's comes
// first on the page.
const QByteArray kTwoContacts = contact("Ann") + quickCall("+12125550001") + contact("Bob") + quickCall("+12125550002");

// The reference rows fix the order of decoding: an ampersand reference is resolved before the
// less-than one, so the two combine into a real less-than sign, but quote and apostrophe
// references that only appear through it stay as text. A quick call counts only behind the
// matching contact, and a name that is not valid UTF-8 is passed over without ending the search.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmsPageTable,
    ::testing::Values(
        SmsCase{"first", kTwoContacts, QStringLiteral("Ann"), QStringLiteral("+12125550001")},
        SmsCase{"second", kTwoContacts, QStringLiteral("Bob"), QStringLiteral("+12125550002")},
        SmsCase{"case_sensitive", kTwoContacts, QStringLiteral("bob"), std::nullopt},
        SmsCase{"no_such_sender", kTwoContacts, QStringLiteral("Cy"), std::nullopt},
        SmsCase{"apostrophe_reference", contact("Jane O&#39;Neil") + quickCall("1"), QStringLiteral("Jane O'Neil"), QStringLiteral("1")},
        SmsCase{"amp_then_lt", contact("A &amp;lt; B") + quickCall("2"), QStringLiteral("A < B"), QStringLiteral("2")},
        SmsCase{"amp_then_quot_stays", contact("x&amp;quot;") + quickCall("3"), QStringLiteral("x&quot;"), QStringLiteral("3")},
        SmsCase{"amp_then_quot_not_decoded_twice", contact("x&amp;quot;") + quickCall("3"), QStringLiteral("x\""), std::nullopt},
        SmsCase{"amp_then_apos_stays", contact("x&amp;#39;") + quickCall("4"), QStringLiteral("x&#39;"), QStringLiteral("4")},
        SmsCase{"match_without_quick_call_behind", quickCall("5") + contact("Ann"), QStringLiteral("Ann"), std::nullopt},
        SmsCase{"no_contacts", quickCall("6"), QStringLiteral("Ann"), std::nullopt},
        SmsCase{"empty_page", QByteArray(), QStringLiteral(""), std::nullopt},
        SmsCase{"undecodable_name_is_skipped", contact("\xff") + quickCall("7") + contact("Ann") + quickCall("8"),
                QStringLiteral("Ann"), QStringLiteral("8")},
        // A marker with nothing but blanks behind gives the parser no place to go on: it ends.
        SmsCase{"marker_alone_at_end",
                QByteArray("<a title=\"Go to contact\" href=\"javascript://\">\n  "), QStringLiteral("Ann"), std::nullopt},
        SmsCase{"marker_at_end_after_others",
                contact("Bob") + quickCall("9") + "Go to contact\" href=\"javascript://\">\r\n ", QStringLiteral("Ann"),
                std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- escaping ----

struct EscapeCase {
    QString in;
    QString out;
};

TEST(Escape, EveryByteButUnreservedBecomesUppercaseHex)
{
    // Text outside ASCII is escaped byte by byte from its UTF-8 form: the row with two such
    // characters, of 2 and 3 bytes, gives five groups.
    const EscapeCase cases[] = {
        {QStringLiteral("AZaz09-._~"), QStringLiteral("AZaz09-._~")},
        {QStringLiteral("a b"), QStringLiteral("a%20b")},
        {QStringLiteral("+1#"), QStringLiteral("%2B1%23")},
        {QStringLiteral("!*'();:@&=+$,/?%#[]"),
         QStringLiteral("%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D")},
        {QString::fromUtf8("\xc3\xa9\xe2\x82\xac"), QStringLiteral("%C3%A9%E2%82%AC")},
        {QStringLiteral("\n\"<>"), QStringLiteral("%0A%22%3C%3E")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GVInterface::escape(c.in), c.out) << c.in.toStdString();
    // Absent stays absent, empty stays an (present) empty text.
    EXPECT_TRUE(GVInterface::escape(QString()).isNull());
    const QString empty = GVInterface::escape(QStringLiteral(""));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isNull());
}

} // namespace

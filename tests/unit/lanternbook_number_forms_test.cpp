#include "NumberForms.h"

#include <gtest/gtest.h>

using namespace lanternbook;

struct FormCase {
    const char16_t *input; // nullptr: an absent text
    const char *canonical;
    const char *international;
};

class LanternbookNumberForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(LanternbookNumberForms, CanonicalAndInternational)
{
    const FormCase &c = GetParam();
    const QString input = c.input ? QString::fromUtf16(c.input) : QString();
    EXPECT_EQ(toCanonicalPhoneNumber(input), QString::fromUtf8(c.canonical)) << input.toStdString();
    EXPECT_EQ(toInternationalPhoneNumber(input), QString::fromUtf8(c.international)) << input.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    WorkedResults, LanternbookNumberForms,
    ::testing::Values(FormCase{u"(212) 555-1212", "12125551212", "+12125551212"},
                      FormCase{u"212-555-1212", "12125551212", "+12125551212"},
                      FormCase{u"1 212 555 1212", "12125551212", "+12125551212"},
                      FormCase{u"+1 212 555 1212", "12125551212", "+12125551212"},
                      FormCase{u"+44 20 7946 0000", "011442079460000", "+442079460000"},
                      FormCase{u"011 44 20 7946 0000", "011442079460000", "+442079460000"},
                      FormCase{u"911", "911", "+1911"},
                      FormCase{u"*86", "86", "+86"},
                      FormCase{u"", "1", "+1"},
                      FormCase{u"+", "1", "+1"},
                      FormCase{u"0", "0", "+1"},
                      FormCase{u"2", "12", "+12"}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LanternbookNumberForms,
    ::testing::Values(
        // Absent reads as empty.
        FormCase{nullptr, "1", "+1"},
        // Any three characters ending in 11 are kept as typed by the key form only.
        FormCase{u"x11", "x11", "+11"}, FormCase{u"(11", "(11", "+111"}, FormCase{u"411", "411", "+1411"},
        // Four characters are no service number.
        FormCase{u"9111", "19111", "+19111"},
        // A leading 0 survives the key form; the international form drops it with the 0s and 1s after it.
        FormCase{u"01 212", "01212", "+212"}, FormCase{u"0011 44 20", "00114420", "+4420"},
        FormCase{u"0207 946 0000", "02079460000", "+2079460000"}, FormCase{u"0101", "0101", "+1"},
        // Other first characters: digits copied as they come, nothing prepended.
        FormCase{u"12345678", "12345678", "+12345678"}, FormCase{u"555-1212", "15551212", "+15551212"},
        FormCase{u"#31#555", "31555", "+31555"},
        // '+' then something other than 1: the exit prefix even when it is no digit.
        FormCase{u"+ 44", "01144", "+44"}, FormCase{u"+1", "1", "+1"},
        // An opening parenthesis counts as a national number.
        FormCase{u"(", "1", "+1"},
        // Only ASCII digits reach the output: letters, full-width and Arabic-Indic digits are dropped.
        FormCase{u"212-FLOWERS", "1212", "+1212"}, FormCase{u"2\uFF11\u0661 3", "123", "+123"},
        FormCase{u"\u00e9\u00e8", "", "+"}));

TEST(LanternbookNumberForms, SpecialNumbers)
{
    const struct {
        const char16_t *text;
        bool special;
    } cases[] = {{u"911", true}, {u"411", true}, {u"x11", true}, {u"011", true},   {u"911 ", false},
                 {u"91", false}, {u"11", false}, {u"", false},   {u"912", false}, {u"921", false}};
    for (const auto &c : cases)
        EXPECT_EQ(isaSpecialNumber(QString::fromUtf16(c.text)), c.special) << QString::fromUtf16(c.text).toStdString();
    EXPECT_FALSE(isaSpecialNumber(QString()));
}

// The key the list stores for a contact's number: the canonical form of the international one.
TEST(LanternbookNumberForms, ContactNumberBecomesRuleKey)
{
    EXPECT_EQ(toCanonicalPhoneNumber(toInternationalPhoneNumber(QStringLiteral("(212) 555-1212"))),
              QStringLiteral("12125551212"));
    EXPECT_EQ(toCanonicalPhoneNumber(toInternationalPhoneNumber(QStringLiteral("+44 20 7946 0000"))),
              QStringLiteral("011442079460000"));
}

// Which rule keys some routed number can start with: US numbers are 1, an area code from 2 to
// 9 and seven more digits; international ones 011 and the digits.
TEST(LanternbookNumberForms, RuleKeysThatNeverMatchACallSayWhy)
{
    const struct {
        const char *key;
        const char *why; // nullptr: it can match
    } cases[] = {
        {"1", nullptr},           {"1212", nullptr},      {"12125551212", nullptr}, {"0", nullptr},
        {"01", nullptr},          {"011", nullptr},       {"011442079", nullptr},   {"02079460000", "leading 0"},
        {"00", "leading 0"},      {"0207", "leading 0"},  {"10", "area code"},      {"1123", "area code"},
        {"121255512120", "longer"}, {"911", "service number"}, {"411", "service number"}, {"+11", "other characters"},
        {"*11", "other characters"},
    };
    for (const auto &c : cases) {
        const QString why = whyRuleNeverMatches(QLatin1String(c.key));
        if (!c.why)
            EXPECT_TRUE(why.isEmpty()) << c.key << ": " << why.toStdString();
        else
            EXPECT_TRUE(why.contains(QLatin1String(c.why))) << c.key << ": " << why.toStdString();
    }
}

/*
 * Checks the CommonUtils phone number functions, mostly with tables of inputs and expected
 * results. One table type runs each text through classification, the call and SMS checks and both
 * output forms; the other runs the lower-level byte tests separately, so that their overlaps show.
 * Single tests cover null text, spaces, digit extraction and the process role, which depends on a
 * global bundle identifier.
 */
#include "CommonUtils.h"

#include "foundation/BundleIdentity.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct NumberCase {
    const char *input;
    PhoneNumberType type;
    const char *canonical;
    const char *international;
};

// GoogleTest finds this through argument-dependent lookup, so a failing row is reported by its
// input text and not as raw bytes.
void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << '"' << c.input << '"';
}

class NumberForms : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberForms, TypeRoutingAndBothForms)
{
    const NumberCase &c = GetParam();
    const QString input = QString::fromUtf8(c.input);
    EXPECT_EQ(CommonUtils::phoneNumberType(input), c.type);
    // Types 2 and 3 can be called, and type 4 can be texted as well. So 12345 (type 4) passes for
    // SMS but not for a call, while 911 (type 1) and anything of type 0 fail both.
    EXPECT_EQ(CommonUtils::isNumberValidforCall(input), c.type == 2 || c.type == 3);
    EXPECT_EQ(CommonUtils::isNumberValidforSMS(input), c.type >= 2 && c.type <= 4);
    // Types 0 and 1 come back unchanged, punctuation included. Type 4 is reduced to its digits in
    // both forms, (12) 34 giving 1234.
    EXPECT_EQ(CommonUtils::toCanonicalPhoneNumber(input), QString::fromUtf8(c.canonical));
    EXPECT_EQ(CommonUtils::toInternationalPhoneNumber(input), QString::fromUtf8(c.international));
}

// The published worked results, row by row.
const NumberCase kWorkedResults[] = {
    NumberCase{"(212) 555-1212", 2, "12125551212", "+12125551212"},
    NumberCase{"212.555.1212", 2, "12125551212", "+12125551212"},
    NumberCase{"1-212-555-1212", 2, "12125551212", "+12125551212"},
    NumberCase{"1 (212) 555-1212", 2, "12125551212", "+12125551212"},
    NumberCase{"+1 212 555 1212", 2, "12125551212", "+12125551212"},
    NumberCase{"+2125551212", 2, "12125551212", "+12125551212"},
    NumberCase{"+44 20 7946 0000", 3, "011442079460000", "+442079460000"},
    NumberCase{"011 44 20 7946 0000", 3, "011442079460000", "+442079460000"},
    NumberCase{"0207 946 0000", 3, "0112079460000", "+2079460000"},
    NumberCase{"12345678", 3, "01112345678", "+12345678"},
    NumberCase{"(212)-555-1212", 3, "0112125551212", "+2125551212"},
    NumberCase{"1-(212) 555-1212", 3, "01112125551212", "+12125551212"},
    NumberCase{"555-1212", 0, "555-1212", "555-1212"},
    NumberCase{"911", 1, "911", "911"},
    NumberCase{"12345", 4, "12345", "12345"},
    NumberCase{"(12) 34", 4, "1234", "1234"},
    NumberCase{"*#06#", 0, "*#06#", "*#06#"},
    NumberCase{"(212 555 1212", 0, "(212 555 1212", "(212 555 1212"},
};
// A number outside the US shapes falls to type 3 if it has enough digits, even when they look
// American: in (212)-555-1212 the hyphen after the bracket breaks the shape, so its ten digits get
// 011 in front. Leading zeros are dropped before that prefix: 0207 946 0000 becomes 011 followed
// by 2079460000.
INSTANTIATE_TEST_SUITE_P(WorkedResults, NumberForms, ::testing::ValuesIn(kWorkedResults));

// Edge cases: shapes the US grammar accepts or refuses, digit counts, foreign characters.
const NumberCase kEdgeCases[] = {
    NumberCase{"", 0, "", ""},
    NumberCase{"   ", 0, "   ", "   "},
    NumberCase{"5551234", 0, "5551234", "5551234"},
    NumberCase{"123456", 4, "123456", "123456"},
    NumberCase{"1", 4, "1", "1"},
    NumberCase{"-", 0, "-", "-"},
    NumberCase{"2125551212", 2, "12125551212", "+12125551212"},
    NumberCase{"12125551212", 2, "12125551212", "+12125551212"},
    NumberCase{"212 555 1212", 2, "12125551212", "+12125551212"},
    NumberCase{"(212)555-1212", 2, "12125551212", "+12125551212"},
    NumberCase{"(212)   555 1212", 2, "12125551212", "+12125551212"},
    NumberCase{"1(212)5551212", 2, "12125551212", "+12125551212"},
    NumberCase{"1.212.555.1212", 2, "12125551212", "+12125551212"},
    NumberCase{"+12125551212", 2, "12125551212", "+12125551212"},
    NumberCase{"  212 555 1212  ", 2, "12125551212", "+12125551212"},
    NumberCase{"1 212 555 1212x", 0, "1 212 555 1212x", "1 212 555 1212x"},
    NumberCase{"212--555-1212", 3, "0112125551212", "+2125551212"},
    NumberCase{"1212555121", 3, "0111212555121", "+1212555121"},
    NumberCase{"+1 234", 0, "+1 234", "+1 234"},
    NumberCase{"+", 0, "+", "+"},
    NumberCase{"011", 1, "011", "011"},
    NumberCase{"x11", 1, "x11", "x11"},
    NumberCase{"0112", 3, "0112", "+2"},
    NumberCase{"01 44 20 7946 0000", 3, "011442079460000", "+442079460000"},
    NumberCase{"+44 (20) 7946-0000", 3, "011442079460000", "+442079460000"},
    NumberCase{"212+5551212", 0, "212+5551212", "212+5551212"},
    NumberCase{"212555121#", 0, "212555121#", "212555121#"},
    NumberCase{"212,5551212", 0, "212,5551212", "212,5551212"},
    NumberCase{"212-555-CALL", 0, "212-555-CALL", "212-555-CALL"},
    NumberCase{"212) 555 1212", 0, "212) 555 1212", "212) 555 1212"},
    NumberCase{"212\xc2\xa0" "555 1212", 0, "212\xc2\xa0" "555 1212", "212\xc2\xa0" "555 1212"},
    NumberCase{"\xef\xbc\x92\xef\xbc\x91\xef\xbc\x92 555 1212", 0, "\xef\xbc\x92\xef\xbc\x91\xef\xbc\x92 555 1212",
               "\xef\xbc\x92\xef\xbc\x91\xef\xbc\x92 555 1212"},
};
// Some literals above are split in two because a hex escape takes in every hex digit after it:
// without the break, \xa0 would swallow the 555 that follows. A no-break space and full-width
// digits both make the text type 0.
INSTANTIATE_TEST_SUITE_P(EdgeCases, NumberForms, ::testing::ValuesIn(kEdgeCases));

TEST(CommonUtils, AbsentTextIsTypeZeroAndStaysAbsent)
{
    const QString absent;
    EXPECT_EQ(CommonUtils::phoneNumberType(absent), 0);
    EXPECT_TRUE(CommonUtils::toCanonicalPhoneNumber(absent).isNull());
    EXPECT_TRUE(CommonUtils::toInternationalPhoneNumber(absent).isNull());
    // Empty text must stay distinct from null: null goes in and comes out null, while empty comes
    // out empty but not null.
    EXPECT_FALSE(CommonUtils::toCanonicalPhoneNumber(QLatin1String("")).isNull());
    EXPECT_FALSE(CommonUtils::isaSpecialUSNumber(absent));
    EXPECT_FALSE(CommonUtils::isNumberValidforSMS(absent));
}

// A NUL character must not hide what follows it from the tests.
TEST(CommonUtils, EmbeddedNulIsNotANumber)
{
    const QString text = QStringLiteral("2125551212") + QChar(0) + QStringLiteral("999");
    // The part before the NUL is a type 2 number by itself, so a conversion that stopped there
    // would return 2.
    EXPECT_EQ(CommonUtils::phoneNumberType(text), 0);
    EXPECT_EQ(CommonUtils::toCanonicalPhoneNumber(text), text);
}

TEST(CommonUtils, AllSpaces)
{
    // Null and empty text count as all spaces because no character contradicts it. The test is for
    // the space character itself, so a tab fails.
    EXPECT_TRUE(CommonUtils::allSpaces(QString()));
    EXPECT_TRUE(CommonUtils::allSpaces(QLatin1String("")));
    EXPECT_TRUE(CommonUtils::allSpaces(QLatin1String("    ")));
    EXPECT_FALSE(CommonUtils::allSpaces(QLatin1String("  x ")));
    EXPECT_FALSE(CommonUtils::allSpaces(QLatin1String("\t")));
    EXPECT_FALSE(CommonUtils::allSpaces(QLatin1String("1")));
}

struct ByteCase {
    const char *input; // nullptr: absent
    // The number of digits, or 0 when the text is ill-formed. Brackets must balance, at least one
    // digit is needed, and a plus sign makes the result 0.
    quint32 wellFormed;
    PhoneNumberType other;
    bool international;
    bool us;
};

void PrintTo(const ByteCase &c, std::ostream *os)
{
    *os << (c.input ? c.input : "(absent)");
}

class ByteTests : public ::testing::TestWithParam<ByteCase> {};

// The tests may overlap, so their order matters to the combined classification. 0114 is
// international and also type 4 by its four digits, yet phoneNumberType gives 3 for the similar
// 0112, so there the international test has to win. In the same way 1 212-555.1212 is a US number
// although its eleven digits alone suggest type 3.
TEST_P(ByteTests, EachTestOnItsOwn)
{
    const ByteCase &c = GetParam();
    EXPECT_EQ(CommonUtils::isWellFormedNumber(c.input), c.wellFormed);
    EXPECT_EQ(CommonUtils::possibleOtherTypes(c.input), c.other);
    EXPECT_EQ(CommonUtils::isInternationalPhoneNumber(c.input), c.international);
    EXPECT_EQ(CommonUtils::isUSPhoneNumber(c.input), c.us);
}

const ByteCase kByteCases[] = {
    ByteCase{nullptr, 0, 0, false, false},
    ByteCase{"", 0, 0, false, false},
    ByteCase{"- . -", 0, 0, false, false},
    ByteCase{"((1))", 1, 4, false, false},
    ByteCase{"(1", 0, 0, false, false},
    ByteCase{")1(", 0, 0, false, false},
    ByteCase{"555-1212", 7, 0, false, false},
    ByteCase{"12345678", 8, 3, false, false},
    ByteCase{"1\t2", 0, 0, false, false},
    ByteCase{"12\xc3\xa9", 0, 0, false, false},
    ByteCase{"011", 3, 4, false, false},
    ByteCase{"0114", 4, 4, true, false},
    ByteCase{"+44", 0, 0, true, false},
    ByteCase{"+1 44", 0, 0, false, false},
    ByteCase{"+", 0, 0, false, false},
    ByteCase{"+()", 0, 0, false, false},
    ByteCase{"0441234", 7, 0, false, false},
    ByteCase{"+2125551212", 0, 0, true, true},
    ByteCase{"+ (212) 555 1212", 0, 0, true, true},
    ByteCase{"1 212-555.1212   ", 11, 3, false, true},
    ByteCase{"1-(212)555-1212", 11, 3, false, false},
    ByteCase{"1- 212 555 1212", 11, 3, false, false},
    ByteCase{"(212) -555-1212", 10, 3, false, false},
    ByteCase{"212 -555-1212", 10, 3, false, false},
    ByteCase{"112 555 1212", 10, 3, false, false},
    ByteCase{"212555121", 9, 3, false, false},
    ByteCase{"21255512123", 11, 3, false, false},
};
// The international test needs more than a prefix: 011 and + alone fail, while 0114 and +44 pass.
// +1 44 fails too, since a 1 after the plus is not taken as a foreign code, but +2125551212 passes
// both this test and the US one.
INSTANTIATE_TEST_SUITE_P(Bytes, ByteTests, ::testing::ValuesIn(kByteCases));

TEST(CommonUtils, SpecialNumbersAreThreeCharactersEndingInOneOne)
{
    EXPECT_TRUE(CommonUtils::isaSpecialUSNumber(QStringLiteral("911")));
    EXPECT_TRUE(CommonUtils::isaSpecialUSNumber(QStringLiteral("*11")));
    // The accented letter takes two bytes in UTF-8 but one QChar, so the length is counted in
    // QChars and the first character may be anything.
    EXPECT_TRUE(CommonUtils::isaSpecialUSNumber(QString::fromUtf8("\xc3\xa9" "11"))); // one 16-bit character
    EXPECT_FALSE(CommonUtils::isaSpecialUSNumber(QStringLiteral("9111")));
    EXPECT_FALSE(CommonUtils::isaSpecialUSNumber(QStringLiteral("912")));
    EXPECT_FALSE(CommonUtils::isaSpecialUSNumber(QStringLiteral("11")));
}

TEST(CommonUtils, ExtractDigitsFromStartIndexWithoutTerminator)
{
    char out[16];
    // The filler shows where writing stops, as the function adds no terminating NUL.
    std::memset(out, 'z', sizeof out);
    // Index 2 is the space after +1, so the country code is skipped and 2, 1, 2, 5, 5 are copied.
    // The sixth byte must still be the filler.
    EXPECT_EQ(CommonUtils::extractDigits(QStringLiteral("+1 (212) 55"), 2, out), 5u);
    EXPECT_EQ(QByteArray(out, 6), QByteArray("21255z"));

    std::memset(out, 'z', sizeof out);
    // A start index at or past the end yields no digits instead of reading beyond the text.
    EXPECT_EQ(CommonUtils::extractDigits(QStringLiteral("123"), 3, out), 0u);
    EXPECT_EQ(CommonUtils::extractDigits(QStringLiteral("123"), 7, out), 0u);
    EXPECT_EQ(CommonUtils::extractDigits(QString(), 0, out), 0u);
    EXPECT_EQ(CommonUtils::extractDigits(QString::fromUtf8("1\xd9\xa2" "3"), 0, out), 2u); // Arabic-Indic two is no digit
    EXPECT_EQ(QByteArray(out, 3), QByteArray("13z"));
}

TEST(CommonUtils, ProcessRoleFollowsBundleIdentifier)
{
    // The identifier is global to the process. It is put back at the end, and the loop uses EXPECT
    // and not ASSERT so that a failure cannot skip that step.
    const QString saved = rv::mainBundleIdentifier();
    struct Case {
        const char *id;
        bool springBoard;
        bool mobilePhone;
    };
    // The whole identifier must match, case included: a longer one with the same beginning gives
    // neither role.
    for (const Case &c : {Case{"com.apple.springboard", true, false}, Case{"com.apple.mobilephone", false, true},
                          Case{"com.apple.springboard.x", false, false}, Case{"com.apple.MobilePhone", false, false}}) {
        rv::setMainBundleIdentifier(QLatin1String(c.id));
        EXPECT_EQ(CommonUtils::isSpringBoard(), c.springBoard) << c.id;
        EXPECT_EQ(CommonUtils::isMobilePhone(), c.mobilePhone) << c.id;
    }
    rv::setMainBundleIdentifier(saved);
}

} // namespace

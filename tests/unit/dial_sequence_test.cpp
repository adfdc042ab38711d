// How a dial string is placed on oFono: the number for Dial, the tones after the pauses.
#include "coretelephony/DialSequence.h"

#include <gtest/gtest.h>

namespace {

// "3:4321#|1:2" = after three pauses "4321#", then after one "2".
QString describe(const rv::DialSequence &sequence)
{
    // With no tones the list stays empty and joins to "", which is what the table holds for a
    // plain number.
    QStringList groups;
    for (const auto &group : sequence.afterwards)
        groups << QStringLiteral("%1:%2").arg(group.pauses).arg(group.tones);
    return groups.join(u'|');
}

TEST(DialSequence, SplitsTheNumberFromTheTonesAndCountsThePauses)
{
    const struct {
        const char *text;
        const char *number; // nullptr: nothing oFono could dial
        const char *afterwards;
    } cases[] = {
        {"12125551212", "12125551212", ""},
        {"(212) 555-1212", "2125551212", ""},
        {"+44 20 7946.0000", "+442079460000", ""},
        {"*67#", "*67#", ""},
        {"\uff08\uff12\uff11\uff12\uff09 \uff15\uff15\uff15-\uff11\uff12\uff11\uff12", nullptr, ""}, // full-width brackets: not separators
        {"\uff12\uff11\uff12 \uff15\uff15\uff15 \uff11\uff12\uff11\uff12", "2125551212", ""},
        {"\u0662\u0661\u0662\u0665\u0665\u0665\u0661\u0662\u0661\u0662,\u0661#", "2125551212", "1:1#"},
        {"16465550000,4321#,2,011442079460000#", "16465550000", "1:4321#|1:2|1:011442079460000#"},
        {"16465550000,,,12ab*", "16465550000", "3:12AB*"},
        {"911,", "911", ""},
        {"123,4,,", "123", "1:4"},
        {"", nullptr, ""},
        {"+", nullptr, ""},
        {"(  )", nullptr, ""},
        {",123", nullptr, ""},
        {"1+23", nullptr, ""},
        {"555 CALL", nullptr, ""},
        {"123,4x", nullptr, ""},
        {"123,4 5", nullptr, ""},
        {"123456789012345678901234567890123456789012345678901234567890123456789012345678901", nullptr, ""},
    };
    for (const auto &c : cases) {
        const rv::DialSequence sequence = rv::splitDialString(QString::fromUtf8(c.text));
        EXPECT_EQ(sequence.valid, c.number != nullptr) << c.text;
        if (!c.number)
            continue;
        EXPECT_EQ(sequence.number, QString::fromLatin1(c.number)) << c.text;
        EXPECT_EQ(describe(sequence), QString::fromLatin1(c.afterwards)) << c.text;
    }
}

} // namespace

/*
 * Prepares dialled text for oFono: keypadDigits() turns the letters of a number into digits, and
 * splitDialString() cuts the text at its first comma into a number and groups of tones. Neither
 * calls the other, and splitDialString() refuses a letter in the number, so text such as
 * "1-800-FLOWERS" has to pass through keypadDigits() first.
 */
#include "coretelephony/DialSequence.h"

#include <cstring>

namespace rv {

namespace {

constexpr qsizetype kMaxNumber = 80; // oFono's longest dialable number

bool isDialCharacter(QChar c)
{
    return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#';
}

// A digit of another script ("２", "٢") is the keypad's digit, as a contact may hold it.
QChar keypadCharacter(QChar c)
{
    if (c.isDigit() && c.digitValue() >= 0 && c.digitValue() <= 9)
        return QChar(u'0' + c.digitValue());
    return c;
}

// What people write between digits and a phone ignores.
bool isSeparator(QChar c)
{
    return c.isSpace() || c == u'(' || c == u')' || c == u'-' || c == u'.' || c == u'/';
}

} // namespace

DialSequence splitDialString(const QString &text)
{
    DialSequence result;
    const qsizetype pause = text.indexOf(u',');
    const QString line = pause < 0 ? text : text.left(pause);
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = keypadCharacter(line.at(i));
        // A '+' is taken only while the number is still empty; a later one is no separator either,
        // so "12+3" is refused.
        if (isDialCharacter(c) || (c == u'+' && result.number.isEmpty()))
            result.number += c;
        else if (!isSeparator(c))
            return result;
    }
    // The '+' is not counted, so a lone "+" has 0 digits and is refused.
    const qsizetype digits = result.number.size() - (result.number.startsWith(u'+') ? 1 : 0);
    if (digits <= 0 || digits > kMaxNumber)
        return result;

    if (pause >= 0) {
        DialSequence::Tones group;
        for (qsizetype i = pause; i < text.size(); ++i) {
            const QChar c = keypadCharacter(text.at(i));
            if (c == u',') {
                // A comma closes a group only once it holds tones, so commas in a row add up:
                // ",,1,2" gives 2 pauses with "1", then 1 pause with "2".
                if (!group.tones.isEmpty()) {
                    result.afterwards.append(group);
                    group = {};
                }
                ++group.pauses;
            } else if (isDialCharacter(c) || (c >= u'A' && c <= u'D') || (c >= u'a' && c <= u'd')) {
                group.tones += c.toUpper();
            } else {
                return result;
            }
        }
        if (!group.tones.isEmpty()) // pauses at the end key nothing
            result.afterwards.append(group);
    }
    result.valid = true;
    return result;
}

QChar keypadDigit(QChar letter)
{
    static const char *const kGroups[] = {"ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
    const QChar upper = letter.toUpper();
    // This also keeps a character outside Latin-1 from strchr(): it would become 0, which matches
    // the end of the first string and would give '2'.
    if (upper < u'A' || upper > u'Z')
        return {};
    for (int g = 0; g < 8; ++g)
        if (std::strchr(kGroups[g], upper.toLatin1()))
            return QChar(u'2' + g);
    return {};
}

QString keypadDigits(const QString &text)
{
    const qsizetype pause = text.indexOf(u',');
    const qsizetype end = pause < 0 ? text.size() : pause;
    bool digit = false;
    bool letter = false;
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = keypadCharacter(text.at(i));
        if (c >= u'0' && c <= u'9')
            digit = true;
        else if (!keypadDigit(c).isNull())
            letter = true;
        else if (!isSeparator(c) && c != u'+' && c != u'*' && c != u'#')
            return text;
    }
    if (!digit || !letter)
        return text;
    QString out = text;
    for (qsizetype i = 0; i < end; ++i)
        if (const QChar d = keypadDigit(out.at(i)); !d.isNull())
            out[i] = d;
    return out;
}

} // namespace rv

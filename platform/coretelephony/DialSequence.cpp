#include "coretelephony/DialSequence.h"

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
        if (isDialCharacter(c) || (c == u'+' && result.number.isEmpty()))
            result.number += c;
        else if (!isSeparator(c))
            return result;
    }
    const qsizetype digits = result.number.size() - (result.number.startsWith(u'+') ? 1 : 0);
    if (digits <= 0 || digits > kMaxNumber)
        return result;

    if (pause >= 0) {
        DialSequence::Tones group;
        for (qsizetype i = pause; i < text.size(); ++i) {
            const QChar c = keypadCharacter(text.at(i));
            if (c == u',') {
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

} // namespace rv

/*
 * Splits a dial string at its first comma and checks both halves, since the line and the tones
 * accept different characters.
 */
#include "DialString.h"

namespace rv::modem {

namespace {

bool isLineCharacter(QChar c)
{
    return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#';
}

bool isToneCharacter(QChar c)
{
    // Tones may hold A to D and pauses, which a line may not; '+' is no tone.
    return isLineCharacter(c) || c == u',' || (c >= u'A' && c <= u'D') || (c >= u'a' && c <= u'd');
}

} // namespace

bool isToneString(const QString &text)
{
    for (QChar c : text) {
        if (!isToneCharacter(c))
            return false;
    }
    return true;
}

DialString parseDialString(const QString &text)
{
    DialString result;
    const qsizetype pause = text.indexOf(u',');
    result.line = pause < 0 ? text : text.left(pause);
    result.tones = pause < 0 ? QString() : text.mid(pause + 1);

    // One leading '+' for international form; a line of only '+' is no number.
    const qsizetype digitsFrom = result.line.startsWith(u'+') ? 1 : 0;
    // Early returns leave valid false, though line and tones are already filled in.
    if (result.line.size() <= digitsFrom)
        return result;
    for (qsizetype i = digitsFrom; i < result.line.size(); ++i) {
        if (!isLineCharacter(result.line.at(i)))
            return result;
    }
    // An empty tone string passes, so a plain number is valid.
    result.valid = isToneString(result.tones);
    return result;
}

} // namespace rv::modem

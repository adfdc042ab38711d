/*
 * Cuts text to a limit first and escapes what is left afterwards, so the limit counts input UTF-16
 * units and the result can be longer than it.
 */
#include "foundation/SafeText.h"

namespace rv::text {

bool isUnsafeCharacter(char32_t c)
{
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

QString printable(const QString &text, qsizetype maxChars)
{
    // A negative limit never cuts, and a text of exactly `maxChars` units stays whole.
    const bool cut = maxChars >= 0 && text.size() > maxChars;
    QStringView kept = cut ? QStringView(text).left(maxChars) : QStringView(text);
    // Never split a surrogate pair at the cut.
    if (cut && !kept.isEmpty() && kept.back().isHighSurrogate())
        kept.chop(1);
    QString out;
    out.reserve(kept.size() + 16);
    // One unit at a time is enough: surrogates fall in none of the escaped ranges, so pairs pass
    // through intact.
    for (QChar c : kept) {
        const char16_t u = c.unicode();
        if (!isUnsafeCharacter(u)) {
            out += c;
            continue;
        }
        switch (u) {
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += u < 0x100 ? QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'))
                             : QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        }
    }
    if (cut)
        out += QStringLiteral("… (%1 characters)").arg(text.size());
    return out;
}

} // namespace rv::text

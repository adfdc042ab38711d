/*
 * Rewrites number text into a digits-only key or a '+' form, and explains which keys can never
 * match a call. Both conversions choose a prefix from the first character and then copy the digits
 * from index i on. No state is kept between calls.
 */
#include "NumberForms.h"

namespace lanternbook {
namespace {

// QChar::isDigit() would also accept the digits of other scripts, so the range is spelled out.
bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A North American number written without its country code, possibly as "(212) ...".
bool startsNationalUS(QChar c0)
{
    return (c0 >= QLatin1Char('2') && c0 <= QLatin1Char('9')) || c0 == QLatin1Char('(');
}

// Only '0'-'9' are kept: spaces, punctuation, '*', '#', letters and non-ASCII are dropped.
void appendDigits(const QString &text, qsizetype from, QString &out)
{
    for (qsizetype i = from; i < text.size(); ++i)
        if (isDigit(text.at(i)))
            out.append(text.at(i));
}

} // namespace

// Only the length and the last two characters count, so "011" and "+11" pass as well as "911".
bool isaSpecialNumber(const QString &text)
{
    return text.size() == 3 && text.at(1) == QLatin1Char('1') && text.at(2) == QLatin1Char('1');
}

// For example "(212) 555-0100" becomes "12125550100", "+44 20" becomes "0114420" and "+1 212"
// becomes "1212". Other first characters add no prefix: "020" stays "020", and "*" leaves an empty
// string.
QString toCanonicalPhoneNumber(const QString &text)
{
    if (isaSpecialNumber(text))
        return text;
    const qsizetype n = text.size();
    const QChar c0 = n > 0 ? text.at(0) : QChar(0);
    QString out;
    out.reserve(n + 4);
    qsizetype i = 0;
    if (startsNationalUS(c0)) {
        out.append(QLatin1Char('1'));
    } else if (c0 == QLatin1Char('+')) {
        i = 1;
        if (n > 1 && text.at(1) != QLatin1Char('1'))
            out.append(QLatin1String("011")); // the exit prefix the library expects
    }
    // True for an empty text and for a lone "+", where i has moved past the only character.
    if (i == n)
        out.append(QLatin1Char('1')); // nothing to copy: the bare US country code
    else
        appendDigits(text, i, out);
    return out;
}

// For example "212" becomes "+1212", and both "0044 20" and "011 44 20" become "+4420".
QString toInternationalPhoneNumber(const QString &text)
{
    const qsizetype n = text.size();
    const QChar c0 = n > 0 ? text.at(0) : QChar(0);
    QString out(QLatin1Char('+'));
    out.reserve(n + 3);
    qsizetype i = 0;
    if (startsNationalUS(c0)) {
        out.append(QLatin1Char('1'));
    } else if (c0 == QLatin1Char('+')) {
        i = 1;
    } else if (c0 == QLatin1Char('0')) {
        // Drop an exit prefix such as 00, 011 or 0011.
        i = 1;
        // A space ends the exit prefix: in "011 1 212" the 1 after the space is kept, giving
        // "+1212".
        while (i < n && (text.at(i) == QLatin1Char('0') || text.at(i) == QLatin1Char('1')))
            ++i;
    }
    if (i == n)
        out.append(QLatin1Char('1'));
    else
        appendDigits(text, i, out);
    return out;
}

QString whyRuleNeverMatches(const QString &key)
{
    for (const QChar c : key)
        if (!c.isDigit() || c.unicode() > '9')
            return QStringLiteral("the phone compares rules with numbers made of digits only, and %1 has other characters "
                                  "(three characters ending in 11 are kept as typed)")
                .arg(key);
    // "011" also has the shape of a service number but is the international prefix, so it goes on
    // to the checks below.
    if (key.size() == 3 && isaSpecialNumber(key) && key != QLatin1String("011"))
        return QStringLiteral("%1 is a service number, which the phone always leaves to the carrier").arg(key);
    // "0" and "01" can still grow into "011" and are accepted, as is "0114420"; "00" and "020" are
    // not.
    if (key.startsWith(QLatin1Char('0'))) {
        if (QStringLiteral("011").startsWith(key) || key.startsWith(QLatin1String("011")))
            return {};
        return QStringLiteral("the phone turns a number dialled with a leading 0 into its international form, 011 and the "
                              "country code; type the prefix with + and its country code (+44 20 for 020 in the UK)");
    }
    if (key.startsWith(QLatin1Char('1'))) {
        if (key.size() >= 2 && (key.at(1) == QLatin1Char('0') || key.at(1) == QLatin1Char('1')))
            return QStringLiteral("after the 1 of a US number comes its area code, which never starts with 0 or 1");
        // "12125550100" has exactly 11 digits and passes; shorter keys pass too, as the start of a
        // number.
        if (key.size() > 11)
            return QStringLiteral("a US number is 1 and ten digits, and %1 is longer").arg(key);
        return {};
    }
    // Reached by an empty key and by keys starting with 2 to 9, apart from service numbers such as
    // "911".
    return QStringLiteral("the phone compares rules with a number's full form, 1 and ten digits for a US number or 011 "
                          "and the digits for an international one");
}

} // namespace lanternbook

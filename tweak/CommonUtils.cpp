/*
 * Classifies phone number texts and rewrites them as plain digits behind a chosen prefix. A text
 * is first reduced to one test byte per UTF-16 unit, then tried against the patterns in a fixed
 * order, giving 1 for the x11 form, 2 for US, 3 for international or long, 4 for short and 0 for
 * the rest. The SMS and call checks and both conversions start from that type. Apart from the two
 * process checks, which compare the main bundle identifier, results depend on the argument alone.
 */
#include "CommonUtils.h"

#include "foundation/BundleIdentity.h"

#include <QVarLengthArray>

namespace {

inline bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

inline bool isSeparator(unsigned char c)
{
    return c == ' ' || c == '-' || c == '.';
}

// The byte-wise tests read a text as its UTF-8 bytes, where every byte of a non-ASCII character
// fails every character test. Writing one failing byte per such character gives the same answers
// without encoding, which keeps the dial path cheap. A NUL character would cut a C string short and
// let whatever follows it slip past the tests, so it fails too.
using ByteBuffer = QVarLengthArray<char, 64>;

void toTestBytes(const QString &text, ByteBuffer &out)
{
    const qsizetype n = text.size();
    out.resize(n + 1);
    const char16_t *in = reinterpret_cast<const char16_t *>(text.constData());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i];
        out[i] = (c == 0 || c >= 0x80) ? '\x80' : static_cast<char>(c);
    }
    // The pattern tests take no length and stop at this zero.
    out[n] = '\0';
}

// The order matters because the last test is the loosest: 911 would come out as short (4), and a
// plain ten-digit US number as long (3), if their own tests did not run first.
PhoneNumberType typeOfBytes(const QString &text, const char *bytes)
{
    if (CommonUtils::isaSpecialUSNumber(text))
        return 1;
    if (CommonUtils::isUSPhoneNumber(bytes))
        return 2;
    if (CommonUtils::isInternationalPhoneNumber(bytes))
        return 3;
    return CommonUtils::possibleOtherTypes(bytes);
}

PhoneNumberType typeOf(const QString &text)
{
    if (text.isNull())
        return 0;
    ByteBuffer bytes;
    toTestBytes(text, bytes);
    return typeOfBytes(text, bytes.constData());
}

// Shared by both conversions: `usPrefix` and `longPrefix` are what types 2 and 3 start with.
QString convert(const QString &s, const char *usPrefix, const char *longPrefix)
{
    const PhoneNumberType type = typeOf(s);
    if (type == 0 || type == 1)
        return s;

    const qsizetype n = s.size();
    const char *prefix = "";
    quint64 start = 0;
    // The existing prefix is dropped before the new one is added, longest form first: were "0"
    // tested before "011", two stray ones would stay in the result.
    if (type == 3) {
        prefix = longPrefix;
        if (s.startsWith(QLatin1Char('+')))
            start = 1;
        else if (s.startsWith(QLatin1String("011")))
            start = 3;
        else if (s.startsWith(QLatin1String("01")))
            start = 2;
        else if (s.startsWith(QLatin1Char('0')))
            start = 1;
    } else if (type == 2) {
        // The new prefix already carries the country code. An area code starts with 2 to 9, so a
        // leading 1 can only be that code.
        prefix = usPrefix;
        if (start < quint64(n) && s.at(start) == QLatin1Char('+'))
            ++start;
        if (start < quint64(n) && s.at(start) == QLatin1Char('1'))
            ++start;
    }

    // Room for a prefix of up to 3 bytes, every character as a digit, and the terminating zero.
    QVarLengthArray<char, 64> buffer(n + 4);
    qsizetype len = 0;
    for (const char *p = prefix; *p; ++p)
        buffer[len++] = *p;
    len += static_cast<qsizetype>(CommonUtils::extractDigits(s, start, buffer.data() + len));
    // extractDigits() writes no terminator. With three prefix bytes and n digits this lands on
    // index n + 3, the last one of the buffer.
    buffer[len] = '\0';
    return QString::fromLatin1(buffer.constData(), len);
}

} // namespace

bool CommonUtils::isSpringBoard()
{
    return rv::mainBundleIdentifier() == QLatin1String(rv::kSpringBoardBundleId);
}

bool CommonUtils::isMobilePhone()
{
    return rv::mainBundleIdentifier() == QLatin1String(rv::kMobilePhoneBundleId);
}

// An empty or null text counts as all spaces.
bool CommonUtils::allSpaces(const QString &text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char(' '))
            return false;
    }
    return true;
}

// Returns the digit count, with 0 standing both for a malformed text and for one without digits.
// "(12) 3-4" gives 4, while ")1(" and "(1" give 0.
quint32 CommonUtils::isWellFormedNumber(const char *s)
{
    if (!s)
        return 0;
    quint32 digits = 0;
    int depth = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        const unsigned char c = *p;
        if (isDigit(c)) {
            ++digits;
        } else if (isSeparator(c)) {
            continue;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0)
                return 0;
            --depth;
        } else {
            return 0;
        }
    }
    return depth == 0 ? digits : 0;
}

PhoneNumberType CommonUtils::possibleOtherTypes(const char *s)
{
    const quint32 n = isWellFormedNumber(s);
    if (n == 0 || n == 7) // seven digits is neither short nor long: a local number for the carrier
        return 0;
    return n <= 6 ? 4 : 3;
}

bool CommonUtils::isInternationalPhoneNumber(const char *s)
{
    if (!s)
        return false;
    if (s[0] == '0' && s[1] == '1' && s[2] == '1')
        return isWellFormedNumber(s + 3) != 0;
    // A "+1" text is left to the US test; if that fails too it ends as type 0, since
    // isWellFormedNumber() accepts no plus sign. A lone "+" fails here because no digits follow.
    if (s[0] == '+' && s[1] != '1')
        return isWellFormedNumber(s + 1) != 0;
    return false;
}

// Walks one pointer through country code, area code, exchange and line number. "+1 (212) 555-1234"
// passes; "1-(212) 555-1234" fails at the parenthesis.
bool CommonUtils::isUSPhoneNumber(const char *s)
{
    if (!s)
        return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    auto skipSpaces = [&p] {
        while (*p == ' ')
            ++p;
    };

    if (*p == '+')
        ++p;
    bool parenthesised = false;
    bool dashedCountryCode = false;
    if (*p == '1') {
        if (p[1] == '-' || p[1] == '.') {
            p += 2;
            dashedCountryCode = true; // "1-" / "1.": no parenthesis, no spaces before the area code
        } else if (p[1] == ' ') {
            p += 2;
        } else {
            ++p;
        }
    }
    if (!dashedCountryCode) {
        skipSpaces();
        if (*p == '(') {
            parenthesised = true;
            ++p;
        }
    }

    // Each test runs only if the one before it passed, so a short text stops at its terminator and
    // nothing beyond is read.
    if (!(*p >= '2' && *p <= '9') || !isDigit(p[1]) || !isDigit(p[2]))
        return false;
    p += 3;

    if (parenthesised) {
        if (*p != ')')
            return false;
        ++p;
        // After a parenthesis only spaces may follow, so "(212)-555-1234" fails; without one, a
        // single separator is allowed.
        skipSpaces();
    } else if (isSeparator(*p)) {
        ++p;
    }

    if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]))
        return false;
    p += 3;
    if (isSeparator(*p))
        ++p;

    if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]) || !isDigit(p[3]))
        return false;
    p += 4;
    skipSpaces();
    // Trailing spaces are accepted, but an extension or an extra digit is not.
    return *p == '\0';
}

bool CommonUtils::isaSpecialUSNumber(const QString &text)
{
    return text.size() == 3 && text.at(1) == QLatin1Char('1') && text.at(2) == QLatin1Char('1');
}

PhoneNumberType CommonUtils::phoneNumberType(const QString &text)
{
    return typeOf(text);
}

bool CommonUtils::isNumberValidforSMS(const QString &text)
{
    const PhoneNumberType type = typeOf(text);
    return type >= 2 && type <= 4;
}

// Stricter than the SMS check: a short number such as 12345 is type 4 and passes there but not
// here.
bool CommonUtils::isNumberValidforCall(const QString &text)
{
    const PhoneNumberType type = typeOf(text);
    return type == 2 || type == 3;
}

// `out` needs room for every character from `startIndex` on. The return value is the number of
// bytes written, 0 when the start lies at or past the end.
quint64 CommonUtils::extractDigits(const QString &text, quint64 startIndex, char *out)
{
    const quint64 n = static_cast<quint64>(text.size());
    if (text.isNull() || n <= startIndex)
        return 0;
    quint64 written = 0;
    const char16_t *in = reinterpret_cast<const char16_t *>(text.constData());
    for (quint64 i = startIndex; i < n; ++i) {
        const char16_t c = in[i];
        if (c >= u'0' && c <= u'9')
            out[written++] = static_cast<char>(c);
    }
    return written;
}

QString CommonUtils::toCanonicalPhoneNumber(const QString &text)
{
    return convert(text, "1", "011");
}

QString CommonUtils::toInternationalPhoneNumber(const QString &text)
{
    return convert(text, "+1", "+");
}

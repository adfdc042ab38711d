// Number classification and both canonical forms of the tweak, and the editor's own forms: no
// crash, the invariants every caller relies on, and fixed points: a canonical form is its own
// canonical form (a number stored in its canonical form is found again in that form).
#include "CommonUtils.h"
#ifdef RINGVANE_HAVE_LANTERNBOOK
#include "NumberForms.h"
#endif

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

// A text that starts with an ASCII digit or '+', as a number typed into the editor does.
static bool startsLikeANumber(const QString &text)
{
    return !text.isEmpty() && ((text.at(0) >= QLatin1Char('0') && text.at(0) <= QLatin1Char('9')) || text.at(0) == QLatin1Char('+'));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);
    const PhoneNumberType type = CommonUtils::phoneNumberType(text);
    if (type < 0 || type > 4)
        abort();
    const QString canonical = CommonUtils::toCanonicalPhoneNumber(text);
    const QString international = CommonUtils::toInternationalPhoneNumber(text);
    if (type == 0 || type == 1) {
        if (canonical != text || international != text)
            abort();
    } else {
        for (QChar c : canonical)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                abort();
        if (type == 2 && canonical.size() != 11)
            abort();
    }
    if (CommonUtils::toCanonicalPhoneNumber(canonical) != canonical)
        abort();
    const QByteArray zeroTerminated = bytes + '\0';
    CommonUtils::isWellFormedNumber(zeroTerminated.constData());
    CommonUtils::isUSPhoneNumber(zeroTerminated.constData());
    CommonUtils::isInternationalPhoneNumber(zeroTerminated.constData());
    CommonUtils::allSpaces(text);
#ifdef RINGVANE_HAVE_LANTERNBOOK
    // A rule key is digits only, unless it is a service number kept as typed.
    const QString key = lanternbook::toCanonicalPhoneNumber(text);
    if (!lanternbook::isaSpecialNumber(text))
        for (QChar c : key)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                abort();
    // Keyed again, a key stays (a text that starts with punctuation, "(212) 555-1212", is not
    // held to it: its key lacks the US prefix that "212-555-1212" gets, as the editor has it).
    if (startsLikeANumber(text) &&
        lanternbook::toCanonicalPhoneNumber(key) != key)
        abort();
    // The prefix field's form: '+' and digits (none for a text without any).
    const QString plus = lanternbook::toInternationalPhoneNumber(text);
    if (plus.isEmpty() || plus.at(0) != QLatin1Char('+'))
        abort();
    for (QChar c : plus.mid(1))
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            abort();
    if (startsLikeANumber(text) && plus.size() > 1 &&
        lanternbook::toInternationalPhoneNumber(plus) != plus)
        abort();
#endif
    return 0;
}

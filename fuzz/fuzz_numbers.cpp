// Number classification and both canonical forms of the tweak, and the editor's own forms: no
// crash, and the invariants every caller relies on.
#include "CommonUtils.h"
#ifdef RINGVANE_HAVE_LANTERNBOOK
#include "NumberForms.h"
#endif

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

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
    // The prefix field's form: '+' and digits (none for a text without any).
    const QString plus = lanternbook::toInternationalPhoneNumber(text);
    if (plus.isEmpty() || plus.at(0) != QLatin1Char('+'))
        abort();
    for (QChar c : plus.mid(1))
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            abort();
#endif
    return 0;
}

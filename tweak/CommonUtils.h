#pragma once
#include <QString>

using PhoneNumberType = qint32;

// Which dialled texts the system takes over, and the one canonical form every number is
// compared, stored and sent in. Stateless; any thread. Absent texts are null QStrings; the
// byte-wise tests take a zero-terminated UTF-8 string, nullptr standing for an absent one.
class CommonUtils {
public:
    static bool isSpringBoard();
    static bool isMobilePhone();

    static bool allSpaces(const QString &text);
    static quint32 isWellFormedNumber(const char *s);
    static PhoneNumberType possibleOtherTypes(const char *s);
    static bool isInternationalPhoneNumber(const char *s);
    static bool isUSPhoneNumber(const char *s);
    static bool isaSpecialUSNumber(const QString &text);
    static PhoneNumberType phoneNumberType(const QString &text);
    static bool isNumberValidforSMS(const QString &text);
    static bool isNumberValidforCall(const QString &text);
    // Writes the digits of text from startIndex on into out (no terminating zero); returns the count.
    static quint64 extractDigits(const QString &text, quint64 startIndex, char *out);
    static QString toCanonicalPhoneNumber(const QString &text);
    static QString toInternationalPhoneNumber(const QString &text);
};

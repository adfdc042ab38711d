#pragma once
#include <QString>

// The editor's own number forms. Deliberately simpler than the tweak library's: they only decide
// rule keys and fill the prefix field, and the app shares no number code with the library.
// A null text is treated as empty.
namespace lanternbook {

// Three-character service numbers such as 911 or 411; the first character is not examined.
bool isaSpecialNumber(const QString &text);

// The key form rules are stored under: "1" before a bare North American number, "011" instead
// of a '+' that is not followed by 1, digits only; service numbers are kept as typed.
QString toCanonicalPhoneNumber(const QString &text);

// The '+' form put into the prefix field from a contact's number.
QString toInternationalPhoneNumber(const QString &text);

// Why a rule stored under `key` (a key form) never applies to a call, as a sentence, or empty
// when some number the phone routes starts with it. The phone routes US numbers, "1" and ten
// digits whose area code starts with 2 to 9, and international ones, "011" and the digits, and
// matches rules against those forms.
QString whyRuleNeverMatches(const QString &key);

} // namespace lanternbook

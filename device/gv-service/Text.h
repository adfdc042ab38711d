#pragma once
#include <map>
#include <string>
#include <string_view>

namespace rv::gvs {

// Form rules: '+' is a space, %XX a byte; a broken escape stays as written.
std::string formDecode(std::string_view text);

// "a=1&b=2" into names and values, both decoded; a name without '=' gets the empty value.
// The first occurrence of a name wins.
std::map<std::string, std::string> parseForm(std::string_view text);

// The query part of a request target ("/p?q" -> "q"), undecoded.
std::string_view queryOf(std::string_view target);

std::string htmlEscape(std::string_view text); // the apostrophe as &#39;, as the service writes it
std::string jsonQuote(std::string_view text);  // a JSON string literal, quotes included

std::string digitsOf(std::string_view text);

// A North American number in its key form (1 + ten digits); other digit strings as they are.
std::string numberKey(std::string_view text);

// "16465550000" -> "(646) 555-0000"; anything that is not a NANP number comes back unchanged.
std::string displayNumber(std::string_view number);

// Characters drawn from the alphabet with the system's strong random source.
std::string randomText(std::size_t length, std::string_view alphabet);
std::string randomBytes(std::size_t length);

inline constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace rv::gvs

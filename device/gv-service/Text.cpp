/*
 * Holds the text helpers for reading form data, writing HTML and JSON, normalizing phone numbers
 * and drawing random strings. The functions keep no state, so threads can call them at the same
 * time. Some build on each other: parseForm decodes through formDecode, displayNumber formats what
 * numberKey returns, and randomText picks characters from randomBytes.
 */
#include "Text.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace rv::gvs {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Decodes in a single pass, so decoded output is not read again: "%2541" gives "%41", not "A". An
// escape needs two hex digits after the '%'; "%4" at the end and "%zz" are copied as they stand.
std::string formDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0
                   && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits at '&' and '=' before decoding, so an escaped %26 or %3D stays part of its value.
// "a=1&&b&a=2" gives a = "1" and b = "": the empty pair is skipped and try_emplace keeps the first
// a.
std::map<std::string, std::string> parseForm(std::string_view text)
{
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        std::string name = formDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
        fields.try_emplace(std::move(name), std::move(value));
    }
    return fields;
}

// The result is a view into target and is valid only as long as the target's characters are.
std::string_view queryOf(std::string_view target)
{
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string jsonQuote(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned value matters where char is signed: byte 0xff would be -1 there and pass
        // for a control character. Bytes from 0x80 up are copied unchecked, so text that is not
        // UTF-8 stays so.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string digitsOf(std::string_view text)
{
    std::string out;
    for (const char c : text)
        if (c >= '0' && c <= '9')
            out += c;
    return out;
}

// "(646) 555-0000" and "+1 646 555 0000" both give "16465550000", so the results can be compared
// as strings. Ten digits that start with 0 or 1 don't get the prefix.
std::string numberKey(std::string_view text)
{
    std::string digits = digitsOf(text);
    if (digits.size() == 10 && digits[0] >= '2')
        return "1" + digits;
    return digits;
}

std::string displayNumber(std::string_view number)
{
    const std::string key = numberKey(number);
    if (key.size() != 11 || key[0] != '1')
        return std::string(number);
    return "(" + key.substr(1, 3) + ") " + key.substr(4, 3) + "-" + key.substr(7);
}

// Throws rather than return predictable bytes when the random source fails. The length must fit an
// int, which is what RAND_bytes takes.
std::string randomBytes(std::size_t length)
{
    std::string out(length, '\0');
    if (length > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(length)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

// The alphabet must hold 1 to 256 characters. With 62, limit is 248: bytes 248 to 255 are thrown
// away, because otherwise the first eight characters would each have five byte values instead of
// four. With 64 nothing is thrown away. The outer loop draws another batch when rejected bytes
// leave the text short.
std::string randomText(std::size_t length, std::string_view alphabet)
{
    // Rejection sampling keeps every character equally likely.
    const std::size_t limit = 256 - 256 % alphabet.size();
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        for (const char b : randomBytes(length)) {
            const auto u = static_cast<unsigned char>(b);
            if (u < limit && out.size() < length)
                out += alphabet[u % alphabet.size()];
        }
    }
    return out;
}

} // namespace rv::gvs

// The web-service emulator's text handling, over what any client may send it: form decoding
// undoes form encoding, a form's names and values are what its pairs decode to (the first of a
// name wins), a query is what follows the first '?', a JSON string literal reads back as the
// text, and escaped HTML holds no markup character.
#include "Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
std::string formEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (c == ' ') {
            out += '+';
        } else if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (rv::gvs::formDecode(formEncode(text)) != text)
        abort();
    // Decoding never grows a text.
    if (rv::gvs::formDecode(text).size() > text.size())
        abort();

    const auto form = rv::gvs::parseForm(text);
    std::map<std::string, std::string> expected;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            const std::string name = rv::gvs::formDecode(pair.substr(0, eq));
            const std::string value = eq == std::string_view::npos ? std::string() : rv::gvs::formDecode(pair.substr(eq + 1));
            expected.emplace(name, value);
        }
        start = end + 1;
    }
    if (form != expected)
        abort();

    const std::string_view query = rv::gvs::queryOf(text);
    const size_t mark = text.find('?');
    if (mark == std::string_view::npos ? !query.empty() : query != text.substr(mark + 1))
        abort();

    const QString asText = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (asText.toUtf8() == QByteArray(text.data(), static_cast<qsizetype>(text.size()))) {
        const std::string quoted = "[" + rv::gvs::jsonQuote(text) + "]";
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(quoted), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().at(0).toString() != asText)
            abort();
    }
    const std::string html = rv::gvs::htmlEscape(text);
    if (html.find_first_of("<>\"'") != std::string::npos)
        abort();
    return 0;
}

#include "GVResponseScanner.h"

#include <QStringDecoder>

#include <algorithm>
#include <string_view>

namespace {

constexpr auto kContactKey = "Go to contact\" href=\"javascript://\">";
constexpr auto kQuickCallKey = "gc-quickcall-ac\" value=\"";
constexpr uchar kQuote = '"';

bool isBlank(uchar c)
{
    return c == '\n' || c == '\r' || c == ' ';
}

bool endsValue(uchar c, uchar endChar)
{
    return c == '\n' || c == '\r' || c == '<' || c == endChar;
}

QString decodeUtf8(const char *bytes, qsizetype size)
{
    if (size == 0)
        return QStringLiteral("");
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes, size));
    if (decoder.hasError())
        return {};
    return text;
}

} // namespace

QByteArray GVResponseScanner::maskAfter(QByteArray text, const QByteArray &key, uchar endChar, const QByteArray &mask)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(key, from);
        if (at < 0)
            return text;
        qsizetype p = at + key.size();
        while (p < text.size() && isBlank(static_cast<uchar>(text.at(p))))
            ++p;
        qsizetype end = p;
        while (end < text.size() && !endsValue(static_cast<uchar>(text.at(end)), endChar))
            ++end;
        if (end > p)
            text.replace(p, end - p, mask);
        from = p + (end > p ? mask.size() : 0);
        if (from <= at)
            from = at + 1;
    }
}

QString GVResponseScanner::findValueForKey(const QString &key, const QByteArray &data, Range range, Range *outputRange,
                                     uchar endChar)
{
    const QByteArray needle = key.toUtf8();
    const quint64 length = static_cast<quint64>(data.size());
    const quint64 start = std::min(range.location, length);
    const quint64 stretch = std::min(range.length, length - start);
    std::string_view::size_type at = std::string_view::npos;
    if (!needle.isEmpty()) {
        const std::string_view haystack(data.constData() + start, stretch);
        at = haystack.find(std::string_view(needle.constData(), static_cast<size_t>(needle.size())));
    }
    if (at == std::string_view::npos) {
        if (outputRange)
            outputRange->location = kNotFound;
        return {};
    }
    quint64 p = start + at + static_cast<quint64>(needle.size());
    const auto byteAt = [&data](quint64 i) { return static_cast<uchar>(data.at(static_cast<qsizetype>(i))); };
    while (p < length && isBlank(byteAt(p)))
        ++p;
    if (p == length)
        return {};
    quint64 m = 0;
    while (p + m < length && !endsValue(byteAt(p + m), endChar))
        ++m;
    if (outputRange)
        *outputRange = Range{p, m};
    return decodeUtf8(data.constData() + p, static_cast<qsizetype>(m));
}

QString GVResponseScanner::parseSMSData(const QByteArray &data, const QString &sender)
{
    const QString contactKey = QLatin1String(kContactKey);
    const quint64 length = static_cast<quint64>(data.size());
    // A location the scanner never writes: it stays when the marker stands at the page's end
    // with nothing behind it, where there is no position to go on from.
    constexpr quint64 kUntouched = kNotFound - 1;
    Range found{kUntouched, 0};
    QString name = findValueForKey(contactKey, data, Range{0, length}, &found, 0);
    while (true) {
        if (found.location == kNotFound || found.location == kUntouched)
            return {};
        const quint64 q = found.location + found.length;
        const Range rest{q, length - q};
        if (!name.isNull()) {
            name.replace(QLatin1String("&#39;"), QLatin1String("'"));
            name.replace(QLatin1String("&quot;"), QLatin1String("\""));
            name.replace(QLatin1String("&amp;"), QLatin1String("&"));
            name.replace(QLatin1String("&lt;"), QLatin1String("<"));
            name.replace(QLatin1String("&gt;"), QLatin1String(">"));
            if (name == sender)
                return findValueForKey(QLatin1String(kQuickCallKey), data, rest, nullptr, kQuote);
        }
        found = Range{kUntouched, 0};
        name = findValueForKey(contactKey, data, rest, &found, 0);
    }
}

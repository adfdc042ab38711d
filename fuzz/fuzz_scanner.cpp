// The response scanner and the SMS page parser over arbitrary bodies: no crash, no hang, a
// found value lies inside the body and holds none of the bytes that end a value (a line break,
// '<', the end character), and masking leaves no value behind a key but the mask.
#include "GVInterface.h"
#include "GVResponseScanner.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uchar endChar = data[0];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    static const char *keys[] = {"Auth=", "\"r\":\"", "\"access_number\":\"", "\"ok\":", "\"ok\" : ",
                                 "<b class=\"ms3\">", "\"send_sms_response\":"};
    for (const char *key : keys) {
        GVResponseScanner::Range out{123, 456};
        const QString v = GVResponseScanner::findValueForKey(QLatin1String(key), body,
                                                       {0, static_cast<quint64>(body.size())}, &out, endChar);
        if (v.isNull() || out.location == GVResponseScanner::kNotFound)
            continue;
        if (out.location + out.length > static_cast<quint64>(body.size()))
            abort();
        for (quint64 i = out.location; i < out.location + out.length; ++i) {
            const auto c = static_cast<uchar>(body.at(static_cast<qsizetype>(i)));
            if (c == endChar || c == '\n' || c == '\r' || c == '<')
                abort();
        }
        // Masked, every value behind the key is the mask (or nothing, where the value was empty).
        static const QByteArray mask("MASK");
        const QByteArray masked = GVResponseScanner::maskAfter(body, QByteArray(key), endChar, mask);
        const QString after = GVResponseScanner::findValueForKey(QLatin1String(key), masked,
                                                                 {0, static_cast<quint64>(masked.size())}, &out, endChar);
        if (!after.isNull() && !after.isEmpty() && after != QLatin1String(mask) &&
            !(mask.contains(static_cast<char>(endChar))))
            abort();
    }
    GVResponseScanner::parseSMSData(body, QStringLiteral("Jane O'Neil"));
    GVInterface::escape(QString::fromUtf8(body));
    return 0;
}

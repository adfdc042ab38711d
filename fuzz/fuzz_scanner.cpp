// The response scanner and the SMS page parser over arbitrary bodies: no crash, no hang,
// and a found value always lies inside the body.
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
        if (!v.isNull() && out.location != GVResponseScanner::kNotFound &&
            out.location + out.length > static_cast<quint64>(body.size()))
            abort();
    }
    GVResponseScanner::parseSMSData(body, QStringLiteral("Jane O'Neil"));
    GVInterface::escape(QString::fromUtf8(body));
    return 0;
}

// Texts the system turns into values: oFono's call start time, and every setting's value as a
// user types it (`ringvane settings set`, the settings pane). A start time read is the time the
// text names (written back at its own offset, it is the text); a setting's value is of its
// key's type and reads the same from its own plain form (a boolean from true/false, an integer
// from its digits, a text is the text).
#include "SettingsSchema.h"
#include "coretelephony/ModemBackend.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    const double at = rv::parseOfonoTime(text);
    if (!std::isfinite(at))
        abort();
    if (at != 0) {
        const int sign = text.at(19) == u'-' ? -1 : 1;
        const int offset = sign * (text.mid(20, 2).toInt() * 3600 + text.mid(22, 2).toInt() * 60);
        const QDateTime back = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(at * 1000), QTimeZone(offset));
        if (back.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) != text.left(19))
            abort();
    }

    for (const settings::Key &key : settings::keys()) {
        QString error;
        const std::optional<QVariant> value = settings::parseValue(key, text, &error);
        if (!value) {
            if (error.isEmpty())
                abort();
            continue;
        }
        settings::describe(&key, *value);
        settings::rejection(key, *value);
        QString plain;
        switch (key.type) {
        case settings::KeyType::Boolean:
            if (value->typeId() != QMetaType::Bool)
                abort();
            plain = value->toBool() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case settings::KeyType::Integer:
            if (value->typeId() != QMetaType::LongLong && value->typeId() != QMetaType::Int)
                abort();
            plain = QString::number(value->toLongLong());
            break;
        case settings::KeyType::Text:
            if (value->typeId() != QMetaType::QString)
                abort();
            plain = value->toString();
            break;
        }
        const std::optional<QVariant> again = settings::parseValue(key, plain, &error);
        if (!again || *again != *value)
            abort();
    }
    return 0;
}

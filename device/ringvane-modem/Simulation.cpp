/*
 * Gives the modem's code its shared services: owning a well-known bus name alone, stamping times
 * in oFono's form, and writing formatted lines to one log category.
 */
#include "Simulation.h"

#include <QDBusConnectionInterface>

#include <cstdarg>
#include <ctime>

namespace rv::modem {

bool claimName(QDBusConnection &bus, const QString &name, QString *error)
{
    const auto reply = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    // A valid reply can still mean that the name was not obtained, so its value is checked as
    // well.
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return true;
    *error = QStringLiteral("the name %1 is already owned on this bus").arg(name);
    return false;
}

QString ofonoTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
    return QString::fromLatin1(buffer, qsizetype(length));
}

Q_LOGGING_CATEGORY(lcModem, "ringvane.modem", QtInfoMsg)

void logLine(const char *format, ...)
{
    // Returns before formatting, so a disabled category costs no more than this check.
    if (!lcModem().isInfoEnabled())
        return;
    std::va_list args;
    va_start(args, format);
    const QString line = QString::vasprintf(format, args);
    va_end(args);
    qCInfo(lcModem).noquote() << line;
}

} // namespace rv::modem

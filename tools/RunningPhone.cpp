#include "RunningPhone.h"
#include "DeviceAccess.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonObject>

namespace device {

namespace {

std::optional<QStringList> hooksOf(const QString &role)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(QStringLiteral("com.fernhollow.Ringvane.Host.") + role, QStringLiteral("/com/fernhollow/Ringvane/Automation1"),
                                       QStringLiteral("com.fernhollow.Ringvane.Automation1"), QStringLiteral("Hooks")),
        QDBus::Block, 3000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply.arguments().value(0).toStringList();
}

} // namespace

std::optional<RunningSettings> runningSettings(const DeviceAccess &device)
{
    if (!device.device().state)
        return std::nullopt;
    const auto phone = hooksOf(QStringLiteral("MobilePhone"));
    const auto home = hooksOf(QStringLiteral("SpringBoard"));
    if (!phone || !home)
        return std::nullopt;
    return RunningSettings{!phone->isEmpty(), home->contains(QStringLiteral("CTCallDial"))};
}

QStringList startedUnderOtherSettings(const std::optional<RunningSettings> &running, bool thisTweak, bool omnigv,
                                      const QString &tool)
{
    QStringList out;
    if (!running)
        return out;
    const QString restart = QStringLiteral(" until it restarts ('%1 device restart')").arg(tool);
    if (running->thisTweak != thisTweak)
        out << (running->thisTweak ? QStringLiteral("the running phone started with the tweak on: it still routes calls") + restart
                                   : QStringLiteral("the running phone started with the tweak off: it leaves every call to the carrier") +
                                         restart);
    else if (thisTweak && running->omnigv != omnigv)
        out << (running->omnigv ? QStringLiteral("the running home screen started with Dial Everywhere on: it still routes its calls") + restart
                                : QStringLiteral("the running home screen started with Dial Everywhere off: it leaves its calls to the carrier") +
                                      restart);
    return out;
}

QJsonValue toJson(const std::optional<RunningSettings> &running)
{
    if (!running)
        return QJsonValue::Null;
    return QJsonObject{{QStringLiteral("thisTweak"), running->thisTweak}, {QStringLiteral("omnigv"), running->omnigv}};
}

} // namespace device

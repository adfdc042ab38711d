/*
 * Passes D-Bus calls on to the modem and sends its answers back. A call arrives in a slot, which
 * asks Modem or Simulation for a ModemResult; a failure goes through refused(), which sends the
 * error reply itself, and a success becomes the slot's return value. The adaptors keep no call
 * state, just a pointer to the object that does and, for a single call, its path.
 */
#include "Adaptors.h"

#include "Modem.h"

namespace rv::modem {

namespace {

// Sends the error reply for a failed result; the slot's own return value is then ignored.
bool refused(QDBusConnection bus, const QDBusMessage &message, const ModemResult &result)
{
    // On success nothing is sent, and QtDBus builds the normal reply from what the slot returns.
    if (result.ok())
        return false;
    // Marking the reply as delayed keeps QtDBus from answering on its own; without it the caller
    // would be sent a second reply.
    message.setDelayedReply(true);
    bus.send(message.createErrorReply(result.error, result.message));
    return true;
}

// For the adaptors that hold a Modem. SimulationAdaptor knows just the Simulation interface and so
// carries its own connection.
bool refused(Modem *modem, const QDBusMessage &message, const ModemResult &result)
{
    return refused(modem->bus(), message, result);
}

} // namespace

ManagerAdaptor::ManagerAdaptor(QObject *parent, Modem *modem) : QDBusAbstractAdaptor(parent), modem_(modem) {}

OfonoObjectList ManagerAdaptor::GetModems()
{
    return modem_->modems();
}

ModemAdaptor::ModemAdaptor(QObject *parent, Modem *modem) : QDBusAbstractAdaptor(parent), modem_(modem) {}

QVariantMap ModemAdaptor::GetProperties()
{
    return modem_->modemProperties();
}

VoiceCallManagerAdaptor::VoiceCallManagerAdaptor(QObject *parent, Modem *modem)
    : QDBusAbstractAdaptor(parent), modem_(modem)
{
}

QVariantMap VoiceCallManagerAdaptor::GetProperties()
{
    return {{QStringLiteral("EmergencyNumbers"), QStringList{QStringLiteral("911"), QStringLiteral("112")}}};
}

QDBusObjectPath VoiceCallManagerAdaptor::Dial(const QString &number, const QString &hideCallerId,
                                              const QDBusMessage &message)
{
    const ModemResult result = modem_->dial(number, hideCallerId);
    // The error has already gone out here, so the empty path returned does not reach the caller.
    if (refused(modem_, message, result))
        return {};
    return QDBusObjectPath(result.path);
}

OfonoObjectList VoiceCallManagerAdaptor::GetCalls()
{
    return modem_->calls();
}

void VoiceCallManagerAdaptor::HangupAll()
{
    modem_->hangupAll();
}

void VoiceCallManagerAdaptor::SendTones(const QString &tones, const QDBusMessage &message)
{
    // The outcome of refused() needs no check, as there is no value to return: success gives an
    // empty reply.
    refused(modem_, message, modem_->sendTones(tones));
}

VoiceCallAdaptor::VoiceCallAdaptor(QObject *parent, Modem *modem, QString path)
    : QDBusAbstractAdaptor(parent), modem_(modem), path_(std::move(path))
{
}

QVariantMap VoiceCallAdaptor::GetProperties()
{
    // Looks the call up by path on each request instead of holding a pointer to it.
    return modem_->callProperties(path_);
}

void VoiceCallAdaptor::Answer(const QDBusMessage &message)
{
    refused(modem_, message, modem_->answer(path_));
}

void VoiceCallAdaptor::Hangup(const QDBusMessage &message)
{
    refused(modem_, message, modem_->hangup(path_));
}

SimulationAdaptor::SimulationAdaptor(QObject *parent, Simulation *simulation, QDBusConnection bus)
    : QDBusAbstractAdaptor(parent), simulation_(simulation), bus_(std::move(bus))
{
}

void SimulationAdaptor::AnswerOutgoing(const QDBusObjectPath &call, const QDBusMessage &message)
{
    refused(bus_, message, simulation_->answerOutgoing(call.path()));
}

void SimulationAdaptor::RemoteHangup(const QDBusObjectPath &call, const QDBusMessage &message)
{
    refused(bus_, message, simulation_->remoteHangup(call.path()));
}

QDBusObjectPath SimulationAdaptor::IncomingCall(const QString &number, const QDBusMessage &message)
{
    const ModemResult result = simulation_->incomingCall(number);
    if (refused(bus_, message, result))
        return {};
    return QDBusObjectPath(result.path);
}

QString SimulationAdaptor::Tones(const QDBusObjectPath &call, const QDBusMessage &message)
{
    const ModemResult result = simulation_->tones(call.path());
    if (refused(bus_, message, result))
        return {};
    // A successful tones() result carries the keyed tones in the message field, which holds the
    // error text on failure.
    return result.message;
}

QList<QVariantMap> SimulationAdaptor::History()
{
    return simulation_->history();
}

void SimulationAdaptor::SetAutoAnswer(int delayMs)
{
    simulation_->setAutoAnswer(delayMs);
}

} // namespace rv::modem

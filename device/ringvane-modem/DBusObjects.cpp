/*
 * Bridges D-Bus callers and the modem model. Each constructor creates the generated adaptors as
 * children of the exported object, which is where QtDBus looks for the interfaces to publish.
 * Requests that can fail come back as a ModemResult and go through refused(), which sends the
 * error reply; plain queries return their value directly. The objects hold no call state of their
 * own, only a pointer to the model and, for a call, its path.
 */
#include "DBusObjects.h"

#include "Modem.h"
#include "ofonomanageradaptor.h"
#include "ofonomodemadaptor.h"
#include "ofonovoicecalladaptor.h"
#include "ofonovoicecallmanageradaptor.h"
#include "modemsimulation1adaptor.h"

namespace rv::modem {

namespace {

// Sends the error reply for a failed result; the method's own return value is then ignored.
bool refused(const QDBusContext &context, const ModemResult &result)
{
    if (result.ok())
        return false;
    context.sendErrorReply(result.error, result.message);
    return true;
}

} // namespace

ManagerObject::ManagerObject(Modem *modem) : modem_(modem)
{
    new OfonoManagerAdaptor(this);
}

OfonoObjectList ManagerObject::GetModems()
{
    return modem_->modems();
}

ModemObject::ModemObject(Modem *modem) : modem_(modem)
{
    new OfonoModemAdaptor(this);
    new OfonoVoiceCallManagerAdaptor(this);
}

QVariantMap ModemObject::GetProperties()
{
    // message() is meaningful only while a D-Bus call is being handled, so calledFromDBus() is
    // tested first; a direct C++ call gets the modem properties.
    if (calledFromDBus() && message().interface() == QLatin1String("org.ofono.VoiceCallManager"))
        return {{QStringLiteral("EmergencyNumbers"), QStringList{QStringLiteral("911"), QStringLiteral("112")}}};
    return modem_->modemProperties();
}

QDBusObjectPath ModemObject::Dial(const QString &number, const QString &hideCallerId)
{
    const ModemResult result = modem_->dial(number, hideCallerId);
    // The error reply has already gone out by then, so the empty path is only there to satisfy the
    // return type.
    if (refused(*this, result))
        return {};
    return QDBusObjectPath(result.path);
}

OfonoObjectList ModemObject::GetCalls()
{
    return modem_->calls();
}

void ModemObject::HangupAll()
{
    modem_->hangupAll();
}

void ModemObject::SendTones(const QString &tones)
{
    refused(*this, modem_->sendTones(tones));
}

VoiceCallObject::VoiceCallObject(Modem *modem, QString path, QObject *parent)
    : QObject(parent), modem_(modem), path_(std::move(path))
{
    new OfonoVoiceCallAdaptor(this);
}

QVariantMap VoiceCallObject::GetProperties()
{
    // The call is looked up by path on each request; an unknown path yields an empty map, not an
    // error.
    return modem_->callProperties(path_);
}

void VoiceCallObject::Answer()
{
    refused(*this, modem_->answer(path_));
}

void VoiceCallObject::Hangup()
{
    refused(*this, modem_->hangup(path_));
}

SimulationObject::SimulationObject(Simulation *simulation, QObject *parent) : QObject(parent), simulation_(simulation)
{
    new ModemSimulation1Adaptor(this);
}

void SimulationObject::AnswerOutgoing(const QDBusObjectPath &call)
{
    refused(*this, simulation_->answerOutgoing(call.path()));
}

void SimulationObject::RemoteHangup(const QDBusObjectPath &call)
{
    refused(*this, simulation_->remoteHangup(call.path()));
}

QDBusObjectPath SimulationObject::IncomingCall(const QString &number)
{
    const ModemResult result = simulation_->incomingCall(number);
    if (refused(*this, result))
        return {};
    return QDBusObjectPath(result.path);
}

QString SimulationObject::Tones(const QDBusObjectPath &call)
{
    const ModemResult result = simulation_->tones(call.path());
    if (refused(*this, result))
        return {};
    // On success the message field carries the keyed tones; it is an error text only when the
    // result failed.
    return result.message;
}

QList<QVariantMap> SimulationObject::History()
{
    return simulation_->history();
}

void SimulationObject::SetAutoAnswer(int delayMs)
{
    simulation_->setAutoAnswer(delayMs);
}

} // namespace rv::modem

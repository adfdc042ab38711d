#pragma once
// The modem's objects on D-Bus. Their interfaces are contracts in dbus/ (the oFono subset in
// dbus/ofono/, the far end in com.fernhollow.Ringvane.ModemSimulation1.xml); the adaptors
// generated from them call the methods below, which forward to Modem or Simulation and turn a
// failed result into the error reply oFono would send. Signals declared here are relayed by the
// adaptor that has a signal of the same signature.
#include "OfonoTypes.h"
#include "Simulation.h"

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>

namespace rv::modem {

class Modem;

// "/": org.ofono.Manager.
class ManagerObject final : public QObject {
    Q_OBJECT
public:
    explicit ManagerObject(Modem *modem);
    OfonoObjectList GetModems();

private:
    Modem *modem_;
};

// The modem: org.ofono.Modem and org.ofono.VoiceCallManager.
class ModemObject final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit ModemObject(Modem *modem);

    // Both interfaces have GetProperties; the interface the caller named tells which is meant.
    QVariantMap GetProperties();
    QDBusObjectPath Dial(const QString &number, const QString &hideCallerId);
    OfonoObjectList GetCalls();
    void HangupAll();
    void SendTones(const QString &tones);

Q_SIGNALS:
    void CallAdded(const QDBusObjectPath &path, const QVariantMap &properties);
    void CallRemoved(const QDBusObjectPath &path);

private:
    Modem *modem_;
};

// One call: org.ofono.VoiceCall.
class VoiceCallObject final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    VoiceCallObject(Modem *modem, QString path, QObject *parent);

    QVariantMap GetProperties();
    void Answer();
    void Hangup();

Q_SIGNALS:
    void PropertyChanged(const QString &property, const QDBusVariant &value);
    void DisconnectReason(const QString &reason);

private:
    Modem *modem_;
    QString path_;
};

// The far end, for the radio and the imitation alike: com.fernhollow.Ringvane.ModemSimulation1.
class SimulationObject final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit SimulationObject(Simulation *simulation, QObject *parent = nullptr);

    void AnswerOutgoing(const QDBusObjectPath &call);
    void RemoteHangup(const QDBusObjectPath &call);
    QDBusObjectPath IncomingCall(const QString &number);
    QString Tones(const QDBusObjectPath &call);
    QList<QVariantMap> History();
    void SetAutoAnswer(int delayMs);

private:
    Simulation *simulation_;
};

} // namespace rv::modem

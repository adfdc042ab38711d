/*
 * Declares the objects that QtDBus exports: the class info gives each adaptor its interface name,
 * public slots become methods and signals become D-Bus signals. An adaptor serves the path at
 * which its parent is registered, so several interfaces can share one object, as Modem does for
 * the modem path. Requests come in through the slots, while Modem emits the call signals from
 * outside through the adaptor pointers it keeps.
 */
#pragma once
// The D-Bus faces of the modem. Each forwards to Modem and turns a failed result into the
// error reply oFono would send.
#include "OfonoTypes.h"
#include "Simulation.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace rv::modem {

// A forward declaration is enough, since the adaptors here hold nothing but pointers to it.
class Modem;

class ManagerAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.ofono.Manager")
public:
    ManagerAdaptor(QObject *parent, Modem *modem);
public Q_SLOTS:
    // The type is written with its namespaces because moc records the name as spelled here.
    rv::modem::OfonoObjectList GetModems();
Q_SIGNALS:
    void ModemAdded(const QDBusObjectPath &path, const QVariantMap &properties);
    void ModemRemoved(const QDBusObjectPath &path);

private:
    // Not owned. Modem owns the parent object of this adaptor and therefore outlives it.
    Modem *modem_;
};

class ModemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.ofono.Modem")
public:
    ModemAdaptor(QObject *parent, Modem *modem);
public Q_SLOTS:
    QVariantMap GetProperties();
Q_SIGNALS:
    void PropertyChanged(const QString &name, const QDBusVariant &value);

private:
    Modem *modem_;
};

class VoiceCallManagerAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.ofono.VoiceCallManager")
public:
    VoiceCallManagerAdaptor(QObject *parent, Modem *modem);
public Q_SLOTS:
    QVariantMap GetProperties();
    // The trailing QDBusMessage is filled in by QtDBus and is not part of the D-Bus signature;
    // callers pass two strings. The slot needs it to send an error reply.
    QDBusObjectPath Dial(const QString &number, const QString &hideCallerId, const QDBusMessage &message);
    rv::modem::OfonoObjectList GetCalls();
    void HangupAll();
    void SendTones(const QString &tones, const QDBusMessage &message);
Q_SIGNALS:
    // Emitted once the call's object is registered, so a client may call the path at once.
    void CallAdded(const QDBusObjectPath &path, const QVariantMap &properties);
    void CallRemoved(const QDBusObjectPath &path);
    void PropertyChanged(const QString &name, const QDBusVariant &value);

private:
    Modem *modem_;
};

class VoiceCallAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.ofono.VoiceCall")
public:
    VoiceCallAdaptor(QObject *parent, Modem *modem, QString path);
public Q_SLOTS:
    QVariantMap GetProperties();
    void Answer(const QDBusMessage &message);
    void Hangup(const QDBusMessage &message);
Q_SIGNALS:
    void PropertyChanged(const QString &name, const QDBusVariant &value);
    // Sent before the state changes to "disconnected", with "local" or "remote" as the reason.
    void DisconnectReason(const QString &reason);

private:
    Modem *modem_;
    QString path_;
};

// The far end, for the radio and the imitation alike.
class SimulationAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.fernhollow.Ringvane.ModemSimulation")
public:
    SimulationAdaptor(QObject *parent, Simulation *simulation, QDBusConnection bus);
public Q_SLOTS:
    void AnswerOutgoing(const QDBusObjectPath &call, const QDBusMessage &message);
    void RemoteHangup(const QDBusObjectPath &call, const QDBusMessage &message);
    QDBusObjectPath IncomingCall(const QString &number, const QDBusMessage &message);
    QString Tones(const QDBusObjectPath &call, const QDBusMessage &message);
    QList<QVariantMap> History();
    void SetAutoAnswer(int delayMs);

private:
    // The interface and not Modem, so that another implementation can stand behind the same D-Bus
    // methods.
    Simulation *simulation_;
    QDBusConnection bus_;
};

} // namespace rv::modem

#pragma once
#include "OfonoTypes.h"
#include "Simulation.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace rv::modem {

inline constexpr char kServiceName[] = "org.ofono";
inline constexpr char kModemPath[] = "/ringvane_0";
inline constexpr char kModemName[] = "Ringvane emulated modem";

struct ModemOptions {
    int autoAnswerMs = 1500;  // far end answers this long after alerting; -1 never
    int alertingAfterMs = 100; // network reaches the far end
    int removeAfterMs = 100;   // a disconnected call lingers so clients read its last state
};

class ManagerObject;
class ModemCall;
class ModemObject;
class SimulationObject;
class VoiceCallObject;

// An imitation of oFono's voice-call API with the far end built in: the telephony of the
// emulated phone where the real oFono daemon is not installed. Exposed on D-Bus as an oFono
// voice-call subset plus the far end's controls (DBusObjects.h); everything runs on the main
// thread, driven by D-Bus calls and timers.
class Modem final : public QObject, public Simulation {
    Q_OBJECT
    Q_DISABLE_COPY(Modem)
public:
    Modem(QDBusConnection bus, ModemOptions options, QObject *parent = nullptr);
    ~Modem() override;

    // Exports the objects and takes the well-known names (org.ofono and the far end's control);
    // false with a reason if taken.
    bool start(QString *error);
    // Ends every call and releases the name and objects.
    void stop();

    // org.ofono.Manager / org.ofono.Modem
    OfonoObjectList modems() const;
    QVariantMap modemProperties() const;

    // org.ofono.VoiceCallManager
    ModemResult dial(const QString &dialString, const QString &hideCallerId);
    OfonoObjectList calls() const;
    void hangupAll();
    ModemResult sendTones(const QString &tones);

    // org.ofono.VoiceCall
    QVariantMap callProperties(const QString &path) const;
    ModemResult answer(const QString &path);
    ModemResult hangup(const QString &path);

    // Simulation
    ModemResult answerOutgoing(const QString &path) override;
    ModemResult remoteHangup(const QString &path) override;
    ModemResult incomingCall(const QString &number) override;
    ModemResult tones(const QString &path) const override;
    QList<QVariantMap> history() const override;
    void setAutoAnswer(int delayMs) override;

    QDBusConnection bus() const { return bus_; }

private:
    void unregisterObjects();
    ModemCall *find(const QString &path) const;
    ModemCall *addCall(const QString &number, const QString &direction, const QString &state,
                       const QString &pendingTones);
    void changeState(ModemCall *call, const QString &state);
    void disconnectCall(ModemCall *call, const QString &reason);
    void holdActiveCalls(const ModemCall *except);
    void scheduleAutoAnswer(ModemCall *call);
    void removeCall(int serial);

    QDBusConnection bus_;
    ModemOptions options_;
    bool started_ = false;
    int nextSerial_ = 1;
    int autoAnswerGeneration_ = 0;
    std::unique_ptr<ManagerObject> root_;           // "/"
    std::unique_ptr<ModemObject> modem_;            // kModemPath
    std::unique_ptr<SimulationObject> simulation_;  // kControlPath
    std::map<int, std::unique_ptr<ModemCall>> calls_;
    std::map<int, QVariantMap> ended_; // history of removed calls, by serial
};

// One call: its oFono properties and what the modem keeps for the simulation's history.
class ModemCall final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(ModemCall)
public:
    ModemCall(Modem *modem, int serial, QString path, QString number, QString direction,
              QString state, QString pendingTones);

    int serial() const { return serial_; }
    QString path() const { return path_; }
    QString state() const { return state_; }
    QString number() const { return number_; }
    QString keyedTones() const { return tones_.text(); }
    bool isLive() const { return state_ != QLatin1String("disconnected"); }

    QVariantMap properties() const;
    QVariantMap historyEntry() const;

    // Records the new state; returns the properties that changed, in the order to announce.
    QList<std::pair<QString, QVariant>> setState(const QString &state);
    // Tones keyed now (SendTones): a gap since the last ones shows as a pause.
    void keyTones(const QString &tones);
    // Tones that came with the dial string, keyed as the far end answers.
    void keyDialledTones(const QString &tones);
    QString takePendingTones();

    VoiceCallObject *busObject() const { return busObject_; }

private:
    int serial_;
    QString path_;
    QString number_;
    QString direction_;
    QString state_;
    QStringList states_;
    QString startTime_;
    QString pendingTones_;
    ToneLog tones_;
    VoiceCallObject *busObject_; // a child of this object
};

} // namespace rv::modem

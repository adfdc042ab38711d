#pragma once
// The far end of the emulated phone's line, as tests, the demo and the web-service emulator
// play it. The radio (under the real oFono daemon) and the oFono imitation both offer it, on the
// session bus under one name, so its users need not know which one runs.
#include <QDBusConnection>
#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace rv::modem {

// As in dbus/com.fernhollow.Ringvane.ModemSimulation1.xml.
inline constexpr char kControlService[] = "com.fernhollow.Ringvane.Radio";
inline constexpr char kControlPath[] = "/com/fernhollow/Ringvane/ModemSimulation1";
inline constexpr char kSimulationInterface[] = "com.fernhollow.Ringvane.ModemSimulation1";

// Outcome of an operation: an error name (oFono's) and text, or the object path made.
struct ModemResult {
    QString error;
    QString message;
    QString path;
    bool ok() const { return error.isEmpty(); }
};

// Calls are named by object paths the implementation hands out (IncomingCall, History).
class Simulation {
public:
    virtual ~Simulation() = default;
    virtual ModemResult answerOutgoing(const QString &call) = 0;
    virtual ModemResult remoteHangup(const QString &call) = 0;
    virtual ModemResult incomingCall(const QString &number) = 0;
    virtual ModemResult tones(const QString &call) const = 0; // the keyed tones in `message`
    // Every call of this run, oldest first: path, number, direction, tones, states, startTime.
    virtual QList<QVariantMap> history() const = 0;
    virtual void setAutoAnswer(int delayMs) = 0;
};

// The tones keyed on one call, with ',' where the far end heard a pause: a gap of a second (or
// `pauseMs`) or more beyond the time the previous tones took (or since the call connected)
// reads as one.
class ToneLog {
public:
    static constexpr qint64 kPauseMs = 1000;

    void connected(qint64 nowMs, qint64 pauseMs = kPauseMs)
    {
        lastEndMs_ = nowMs;
        pauseMs_ = pauseMs;
    }
    // `toneMs`: how long each of these tones sounds.
    void key(const QString &tones, qint64 nowMs, qint64 toneMs)
    {
        if (lastEndMs_ && nowMs - *lastEndMs_ >= pauseMs_)
            text_ += u',';
        text_ += tones;
        lastEndMs_ = nowMs + toneMs * tones.size();
    }
    // Tones that came with the dial string, pauses written out.
    void append(const QString &tones) { text_ += tones; }
    const QString &text() const { return text_; }

private:
    QString text_;
    std::optional<qint64> lastEndMs_;
    qint64 pauseMs_ = kPauseMs;
};

// Takes a well-known name, neither queueing behind an owner nor letting one take it over;
// false with the reason.
bool claimName(QDBusConnection &bus, const QString &name, QString *error);

// Local time in oFono's StartTime form, "%Y-%m-%dT%H:%M:%S%z".
QString ofonoTimeNow();

// The modem's log (rv::log::installProgramLog gives each line its time stamp and level).
Q_DECLARE_LOGGING_CATEGORY(lcModem)

// One readable line per event in the modem's log; never tones, they may hold a PIN.
__attribute__((format(printf, 1, 2))) void logLine(const char *format, ...);

} // namespace rv::modem

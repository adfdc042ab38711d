#pragma once
#include "Simulation.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <map>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

namespace rv::modem {

struct AtCommand;

struct RadioOptions {
    QString imsi = QStringLiteral("001010000000001"); // what AT+CIMI answers: oFono files its SIM state under it
    int autoAnswerMs = 1500;   // far end answers this long after it starts ringing; -1 never
    int alertingAfterMs = 100; // the network reaches the far end
    // Unsolicited lines go out only after the link has been quiet this long: oFono takes a final
    // result code that arrives while one of its commands is in flight for that command's answer,
    // and it sends the next queued command as soon as it has read an answer.
    int quietMs = 100;
    int toneMs = 100; // how long a keyed tone sounds (AT+VTD: 1, in tenths of a second)
    int tonePauseMs = int(ToneLog::kPauseMs); // a gap between tones the far end hears as a pause
};

// The emulated phone's radio: the AT side that oFono's phonesim driver speaks over a loopback
// TCP connection (one per power cycle), and the far end of every call. Calls follow GSM 27.007:
// ids are the lowest free from 1, AT+CLCC lists them, RING/+CRING and +CLIP announce an
// incoming call, +CCWA a waiting one, NO CARRIER a call the far end ended while oFono is not
// polling. Everything runs on the thread that owns it.
class Radio final : public QObject, public Simulation {
    Q_OBJECT
    Q_DISABLE_COPY(Radio)
public:
    explicit Radio(RadioOptions options, QObject *parent = nullptr);
    ~Radio() override;

    // Listens on 127.0.0.1 (port 0: any free one); false with the reason.
    bool listen(quint16 port, QString *error);
    // Listens on a Unix socket at `path` instead (ModemManager's virtual ports are Unix
    // sockets), made readable and writable by this user alone; a stale socket of ours there
    // is replaced, anything else is refused. Removed again when the radio goes.
    bool listenLocal(const QString &path, QString *error);
    quint16 port() const;
    QString socketPath() const;
    // Whether oFono is connected.
    bool linked() const;

    // One command line as received (without its terminator) and the whole answer to it.
    QByteArray execute(const QByteArray &line);

    // Simulation
    ModemResult answerOutgoing(const QString &call) override;
    ModemResult remoteHangup(const QString &call) override;
    ModemResult incomingCall(const QString &number) override;
    ModemResult tones(const QString &call) const override;
    QList<QVariantMap> history() const override;
    void setAutoAnswer(int delayMs) override;

private:
    // GSM 27.007 +CLCC <stat> values, then one of our own for a call that has ended.
    enum class Status { Active = 0, Held = 1, Dialing = 2, Alerting = 3, Incoming = 4, Waiting = 5, Ended = 6 };
    struct Call {
        int id = 0;     // the line's call id, reused once free
        int serial = 0; // never reused: names the call in the history
        QString path;
        QString number;
        bool incoming = false;
        Status status = Status::Dialing;
        QStringList states;
        QString startTime;
        ToneLog tones;
        bool announced = false; // RING/+CCWA sent
    };
    struct Reply {
        QList<QByteArray> lines;
        QByteArray final = "OK";
    };

    // The command set (RadioCommands.cpp).
    bool run(const AtCommand &command, Reply &reply);
    bool dial(const QByteArray &dialString, Reply &reply);
    bool hold(const QByteArray &argument);
    bool keyTone(const QByteArray &argument);
    void listCalls(Reply &reply) const;

    static bool isLineNumber(const QString &number);
    // The number and its GSM type of address: 145 international, 129 otherwise.
    static QByteArray quotedNumber(const QString &number);
    static const char *stateName(Status status);

    Call *find(const QString &path);
    const Call *find(const QString &path) const;
    Call *withStatus(Status status);
    int freeId() const;
    bool inSetup() const; // a call oFono polls for: dialing, alerting, incoming or waiting
    void setStatus(Call &call, Status status);
    void end(int serial, const char *why);
    void endAll(const char *why);
    void scheduleAutoAnswer(int serial);

    void accept();
    void closeLocal();
    bool linkClosed() const;
    void readLink();
    void dropLink();
    void announce();
    void flushUnsolicited();

    RadioOptions options_;
    QTcpServer *server_;             // child; also hands out the links of the Unix socket
    int localFd_ = -1;               // the Unix socket listened on, or -1
    QString localPath_;
    quint64 localInode_ = 0;         // its file, which is removed only while it is still ours
    QSocketNotifier *localNotifier_ = nullptr; // child
    QPointer<QTcpSocket> link_;      // child of server_
    QByteArray input_;               // received, not yet a whole line
    QElapsedTimer clock_;            // the radio's own time, for tone gaps
    QElapsedTimer quiet_;            // since the link last carried anything
    QTimer unsolicitedTimer_;
    bool noCarrierPending_ = false;
    qint64 lineTimeMs_ = 0;          // when the command line being run arrived
    int tonesInLine_ = 0;
    int nextSerial_ = 1;
    int autoAnswerGeneration_ = 0;
    int cfun_ = 1;
    int cregMode_ = 0;
    int copsFormat_ = 0;
    bool cring_ = false; // AT+CRC=1: +CRING: VOICE rather than RING
    bool clip_ = false;  // AT+CLIP=1
    bool ccwa_ = false;  // AT+CCWA=1
    std::map<int, Call> calls_; // by serial, ended ones too
};

} // namespace rv::modem

#pragma once
#include "coretelephony/DialSequence.h"
#include "coretelephony/TelephonyBackend.h"

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QDBusError;
class QDBusMessage;

namespace rv {

struct ModemManagerBackendOptions {
    QString service = QStringLiteral("org.freedesktop.ModemManager1");
    // Longest wait for one request to ModemManager; a stuck modem refuses rather than hangs a dial.
    int requestTimeoutMs = 10000;
    // One ',' of a dial string: the pause the phone's dialer makes before keying what follows.
    int pauseMs = 2000;
    // A tone ModemManager refused itself, before the line (a call it does not hold active yet),
    // is keyed again after this long, at most this many times in a row (its +CLCC polling sets
    // its view right within 2 s).
    int toneRetryMs = 500;
    int toneRetries = 12;
    // Runs on the main thread once a call has ended, before "kCTCallHistoryRecordAddNotification"
    // goes out for it (where the phone host writes its call-history record).
    std::function<void(const CTCallRef &call)> recordHistory;
};

// ModemManager's call states (MMCallState) and the platform's.
CTCallState stateFromModemManager(int state);

// Calls from ModemManager over D-Bus (the system bus on a Linux phone). The modem is the first
// object of ModemManager's ObjectManager with org.freedesktop.ModemManager1.Modem.Voice; calls
// follow Voice.CallAdded / CallDeleted and each Call's StateChanged, whoever placed them, and
// end when the modem leaves the ObjectManager or ModemManager leaves the bus. A dial string is
// placed as on oFono (DialSequence.h): the number through Voice.CreateCall and Call.Start, the
// tones once the call is active through Call.SendDtmf, one tone per request (ModemManager 1.20
// keys only the first character of what it is given), each pause timed here; a tone
// ModemManager refused itself (a call it does not hold active yet) is keyed again, a refusal
// from the line drops what was still to key (with a warning). ModemManager has
// no start time of its own: the call's is when it turned active. Calls this phone placed or
// took are deleted from ModemManager once they have ended.
//
// Create with std::make_shared, then start() on the main thread: the signals are handled there.
// dial/answer/hangUp/currentCalls may be called from any thread.
class ModemManagerBackend final : public TelephonyBackend {
public:
    explicit ModemManagerBackend(QDBusConnection bus = QDBusConnection::systemBus(),
                                 ModemManagerBackendOptions options = {});
    ~ModemManagerBackend() override;
    ModemManagerBackend(const ModemManagerBackend &) = delete;
    ModemManagerBackend &operator=(const ModemManagerBackend &) = delete;

    // Subscribes to ModemManager's signals and looks for the modem; false when none is there yet
    // (the next dial looks again, and so does a modem's appearance).
    bool start();
    QString modemPath() const;

    bool answer(const CTCallRef &call) override;
    bool hangUp(const CTCallRef &call) override;
    std::vector<CTCallRef> currentCalls() const override;
    bool sendTones(const CTCallRef &call, const QString &tones) override;
    bool radioAvailable() const override;

    // ModemManager's object path of a call of this backend; empty when unknown.
    QString pathOf(const CTCallRef &call) const;

    // The signals, as delivered on the main thread (public for the receiver only).
    void handleCallAdded(const QDBusMessage &message);
    void handleCallDeleted(const QDBusMessage &message);
    void handleStateChanged(const QDBusMessage &message);
    void handleInterfacesAdded(const QDBusMessage &message);
    void handleInterfacesRemoved(const QDBusMessage &message);
    void handleServiceOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);

protected:
    CTCallRef placeCall(const QString &dialString, const QString &address, QString *refusal) override;
    void recordEnded(const CTCallRef &call) override;

private:
    struct Entry {
        QString path;
        CTCallRef call;              // null while a call someone else created has not started
        bool ended = false;
        bool ours = false;           // placed or answered here: deleted from ModemManager once ended
        bool hungUpHere = false;
        bool waiting = false;        // ModemManager's "waiting": answered by holding the active call
        bool starting = false;       // our dial, until Start has answered: its signals wait for that
        QList<DialSequence::Tones> tones; // still to key once active
        bool keying = false;
        int toneRefusals = 0;        // of the tone at the front, in a row
    };

    bool discover();
    void watchCall(const QString &path, bool fromSignal);
    void applyState(const QString &path, int state, int reason);
    void endCalls(std::vector<CTCallRef> ended);
    void endAllCalls();
    void deleteLater(const QString &path);
    void keyTonesLater(const QString &path);
    void keyNextTones(const QString &path);
    void toneRefused(const QString &path, const QString &tone, const QDBusError &error);
    Entry *findLocked(const QString &path);
    Entry *findLocked(const CTCallRef &call);
    const Entry *findLocked(const CTCallRef &call) const;
    bool callMethod(const QString &path, const QString &interface, const QString &method, const QVariantList &args,
                    QDBusMessage *reply = nullptr) const;

    QDBusConnection bus_;
    const ModemManagerBackendOptions options_;
    std::unique_ptr<class ModemManagerSignalReceiver> receiver_;

    mutable std::mutex lock_;
    QString modemPath_;
    std::vector<Entry> calls_; // known and not yet deleted, oldest first
    QStringList unclaimed_;    // announced while one of our dials waited for CreateCall's answer
    int dialsInFlight_ = 0;
    quint64 modemGeneration_ = 0;
    quint64 nextId_ = 1;
};

} // namespace rv

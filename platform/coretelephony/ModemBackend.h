#pragma once
#include "coretelephony/DialSequence.h"
#include "coretelephony/TelephonyBackend.h"

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QDBusMessage;

namespace rv {

struct ModemBackendOptions {
    // Owner of the oFono voice-call API: ringvane-modem, python-dbusmock's template, or oFono.
    QString service = QStringLiteral("org.ofono");
    // Longest wait for one request to the modem; a stuck modem refuses rather than hangs a dial.
    int requestTimeoutMs = 5000;
    // One ',' of a dial string: the pause the phone's dialer makes before keying what follows.
    int pauseMs = 2000;
    // Runs on the main thread once a call has ended, before "kCTCallHistoryRecordAddNotification"
    // goes out for it: where the phone host writes its call-history record. Unset: the
    // notification goes out alone.
    std::function<void(const CTCallRef &call)> recordHistory;
};

// Calls from a modem service speaking oFono's voice-call API over D-Bus. The modem is found
// through org.ofono.Manager.GetModems (the first with org.ofono.VoiceCallManager); calls follow
// its CallAdded / PropertyChanged / DisconnectReason / CallRemoved signals, whoever placed them,
// and end when the modem loses its VoiceCallManager (its radio went away). Only signals from
// the current owner of the service name are believed. A dial string is placed as a phone on
// oFono places it (DialSequence.h): the number through Dial, the tones through SendTones once
// the call has connected, each pause timed here.
//
// Create with std::make_shared, then start() on the main thread: the modem's signals are
// handled there. dial/answer/hangUp/currentCalls may be called from any thread.
class ModemBackend final : public TelephonyBackend {
public:
    explicit ModemBackend(QDBusConnection bus = QDBusConnection::sessionBus(), ModemBackendOptions options = {});
    ~ModemBackend() override;
    ModemBackend(const ModemBackend &) = delete;
    ModemBackend &operator=(const ModemBackend &) = delete;

    // Subscribes to the modem's signals and looks for the modem; false when none is there yet
    // (the next dial looks again, and so does the service's appearance on the bus).
    bool start();
    // The modem's object path; empty before one was found.
    QString modemPath() const;

    bool answer(const CTCallRef &call) override;
    bool hangUp(const CTCallRef &call) override;
    std::vector<CTCallRef> currentCalls() const override;
    // Queued behind the dial string's own tones, keyed the same way.
    bool sendTones(const CTCallRef &call, const QString &tones) override;
    // A modem with oFono's VoiceCallManager has been found and has not gone.
    bool radioAvailable() const override;

    // The modem's object path of a call of this backend; empty when unknown.
    QString pathOf(const CTCallRef &call) const;

    // The modem's signals, as delivered on the main thread (public for the receiver only).
    void handleCallAdded(const QDBusMessage &message);
    void handleCallRemoved(const QDBusMessage &message);
    void handlePropertyChanged(const QDBusMessage &message);
    void handleDisconnectReason(const QDBusMessage &message);
    void handleModemChanged(const QDBusMessage &message);
    void handleServiceOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);

protected:
    // Dial on the modem. The call's address is the text as dialled (a tone string included),
    // as the phone shows it. Refused (null) when there is no modem, the modem answers with an
    // error (its name is the refusal), or the modem that took the call went away meanwhile.
    CTCallRef placeCall(const QString &dialString, const QString &address, QString *refusal) override;
    void recordEnded(const CTCallRef &call) override;

private:
    struct Entry {
        QString path;
        CTCallRef call;
        bool ended = false;
        QList<DialSequence::Tones> tones; // still to key once connected
        bool keying = false;              // tones are being keyed (or their pause runs)
        // oFono's CallAdded for it has been seen. Until then, signals at its path are the
        // previous call's there (oFono reuses paths; its Dial reply can overtake them).
        bool announced = true;
    };
    // A call that the modem announced while one of our dials was still waiting for its answer:
    // it may be ours, and then it must carry the text we dialled.
    struct Unclaimed {
        QVariantMap properties;
        bool removed = false;
    };

    bool discover();
    void adopt(const QString &path, const QVariantMap &properties, const QString &address);
    void applyProperties(const QString &path, const QVariantMap &properties);
    void endCalls(std::vector<CTCallRef> ended);
    void endAllCalls();
    // Tones of a connected call, one group after another, on the thread of the signals.
    void keyTonesLater(const QString &path);
    void keyNextTones(const QString &path);
    void sendTones(const QString &path, const QString &tones);
    void forget(const QString &path);
    // Forgets the calls the modem no longer lists, after a hang-up here of `hungUp`.
    void reconcile(const QString &hungUp);
    Entry *findLocked(const QString &path); // the call at the path that has not ended
    Entry *findLocked(const CTCallRef &call);
    const Entry *findLocked(const CTCallRef &call) const;
    bool callMethod(const QString &path, const QString &interface, const QString &method, const QVariantList &args,
                    QDBusMessage *reply = nullptr) const;

    QDBusConnection bus_;
    const ModemBackendOptions options_;
    std::unique_ptr<class ModemSignalReceiver> receiver_;

    mutable std::mutex lock_;
    QString modemPath_;
    std::vector<Entry> calls_; // announced and not yet removed, oldest first
    std::map<QString, Unclaimed> unclaimed_;
    int dialsInFlight_ = 0;
    quint64 modemGeneration_ = 0; // counts the modems that went away
    quint64 nextId_ = 1;
};

// oFono's StartTime ("%Y-%m-%dT%H:%M:%S%z") as seconds since the epoch; 0 when unreadable.
double parseOfonoTime(const QString &text);

} // namespace rv

#pragma once
// oFono's dialer-facing API served by the phone application, in front of the real telephony:
// what GNOME Calls' oFono provider uses of org.ofono.Manager, Modem, VoiceCallManager and
// VoiceCall (the contracts in dbus/dialer/ofono/). A Dial is the user dialling in the phone
// application: it goes through the hookable CTCallDial, so a library that hooks it decides
// how the call is placed; every call of the phone application shows here with the number
// the (hookable) CTCallCopyAddress gives it.
//
// What a dialer such as GNOME Calls 44 needs besides the API itself:
//  - the name is kept for the life of the process, and the radio going and coming back is
//    told as ModemRemoved / ModemAdded of one modem (it never recovers from the name's
//    owner going away);
//  - every call gets an object path never used before in the process (it breaks on a new
//    call at an ended call's path);
//  - a call's changes are held back until the dialer has read the call (its GetAll or
//    GetProperties on the path, or GetCalls) and settleMs more have passed, or readWaitMs
//    since it was added: a change that comes between CallAdded and its read is lost to it, and
//    one right after the read meets its history store still writing the new call;
//  - Dial is answered once the dial has been handed on, never after the user picked from a
//    menu: with the path the call takes (now, or when it is placed), or an error when the
//    telephony could not place it.
#include "CallTracker.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QStringList>

#include <map>
#include <memory>

namespace dialer {

struct OfonoFrontOptions {
    QString modemPath = QStringLiteral("/ringvane");
    QString modemName = QStringLiteral("Ringvane Phone");
    // Dialled with the unhooked dial: nothing may stand between them and the radio.
    QStringList emergencyNumbers{QStringLiteral("112"), QStringLiteral("911"), QStringLiteral("999"),
                                 QStringLiteral("000"), QStringLiteral("08"),  QStringLiteral("110"),
                                 QStringLiteral("118"), QStringLiteral("119")};
    int readWaitMs = 2000;
    // After the read, what was held waits this long more: GNOME Calls writes the new call's
    // history record then, and a change while that write is under way breaks its store.
    int settleMs = 300;
};

class OfonoFront final : public QDBusVirtualObject {
    Q_OBJECT
public:
    using Options = OfonoFrontOptions;

    OfonoFront(QDBusConnection bus, CallTracker &tracker, Options options, QObject *parent = nullptr);
    OfonoFront(QDBusConnection bus, CallTracker &tracker, QObject *parent = nullptr)
        : OfonoFront(std::move(bus), tracker, Options{}, parent)
    {
    }
    ~OfonoFront() override;

    // Serves the objects and owns org.ofono on the bus; false with the reason.
    bool publish(QString *error);
    // The object path of a call of the tracker.
    QString pathOf(quint64 number) const;
    // How many times a dialer has listed the calls: GNOME Calls does once it has made the
    // modem its origin, so from then on it can dial.
    int callListings() const { return callListings_; }

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    struct Shown {
        enum class Phase { Unread, Settling, Open };
        Phase phase = Phase::Unread;    // Open: the dialer has read the call and had a moment
        QList<QDBusMessage> held;       // its signals until then
        QVariantMap sent;               // State and StartTime as last told
    };

    void callAdded(quint64 number);
    void callChanged(quint64 number);
    void callRemoved(quint64 number);
    void radioChanged(bool available);
    void emitFor(quint64 number, QDBusMessage signal);
    void markRead(quint64 number);
    void release(quint64 number);
    QVariantMap callProperties(const DialerCall &call) const;
    QVariantMap modemProperties() const;
    QVariant callList() const;
    quint64 numberOf(const QString &path) const; // 0: not a call path

    bool managerMessage(const QDBusMessage &message);
    bool modemMessage(const QDBusMessage &message);
    bool callMessage(quint64 number, const QDBusMessage &message);
    void dial(const QDBusMessage &message);
    void reply(const QDBusMessage &message, const QVariantList &arguments = {});
    void fail(const QDBusMessage &message, const QString &error, const QString &text);

    QDBusConnection bus_;
    CallTracker &tracker_;
    const Options options_;
    std::map<quint64, Shown> shown_;
    bool published_ = false;
    int callListings_ = 0;
};

} // namespace dialer

#pragma once
// ModemManager's dialer-facing API served by the phone application, beside oFono's: what
// mmcli, GNOME Calls' mm provider and Plasma Dialer's modem daemon use of
// org.freedesktop.ModemManager1 (ObjectManager, Modem, Modem.Voice, Call, and the standard
// Properties with PropertiesChanged). A call a dialer creates (Voice.CreateCall) waits, as on
// ModemManager, until its Start, which is the user dialling its number in the phone
// application: it goes through the hookable CTCallDial, so a library that hooks it decides how
// the call is placed. Every call of the phone application shows here, its Number what the
// (hookable) CTCallCopyAddress gives it; each gets a path never used before in the process.
#include "CallTracker.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QStringList>

#include <map>

namespace dialer {

struct ModemManagerFrontOptions {
    QString modemPath = QStringLiteral("/org/freedesktop/ModemManager1/Modem/0");
    // Dialled with the unhooked dial: nothing may stand between them and the radio.
    QStringList emergencyNumbers{QStringLiteral("112"), QStringLiteral("911"), QStringLiteral("999"),
                                 QStringLiteral("000"), QStringLiteral("08"),  QStringLiteral("110"),
                                 QStringLiteral("118"), QStringLiteral("119")};
};

class ModemManagerFront final : public QDBusVirtualObject {
    Q_OBJECT
public:
    using Options = ModemManagerFrontOptions;

    ModemManagerFront(QDBusConnection bus, CallTracker &tracker, Options options = {}, QObject *parent = nullptr);
    ~ModemManagerFront() override;

    // Serves the objects and owns org.freedesktop.ModemManager1 on the bus; false with the reason.
    bool publish(QString *error);
    // The object path of a call of the tracker; empty when it has none here.
    QString pathOf(quint64 trackerNumber) const;

    // How often a dialer listed the objects and found the modem (GNOME Calls' mm provider has
    // its origin from then on).
    int modemListings() const { return modemListings_; }

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    // One Call object. A dialer's call exists before it dials (tracker number 0 until Start).
    struct Call {
        quint64 tracker = 0;
        QString number;    // what the dialer gave, until the phone's call shows its own
        bool outgoing = true;
        bool started = false;
        int state = 0;     // MMCallState as last told
        int reason = 0;    // MMCallStateReason as last told
        bool ended = false;
    };

    void callAdded(quint64 number);
    void callChanged(quint64 number);
    void callRemoved(quint64 number);
    void radioChanged(bool available);
    void update(quint64 id, Call &call);
    void announce(quint64 id);
    void deleteCall(quint64 id);
    QVariantMap callProperties(quint64 id, const Call &call) const;
    QVariantMap modemProperties() const;
    QVariantMap voiceProperties() const;
    QList<QDBusObjectPath> callPaths() const;
    quint64 idOf(const QString &path) const; // 0: not a call path
    quint64 idForTracker(quint64 trackerNumber) const;
    void propertiesChanged(const QString &path, const QString &interface, const QVariantMap &changed);

    bool rootMessage(const QDBusMessage &message);
    bool modemMessage(const QDBusMessage &message);
    bool callMessage(quint64 id, const QDBusMessage &message);
    bool propertiesMessage(const QDBusMessage &message, const std::map<QString, QVariantMap> &interfaces);
    void start(quint64 id, const QDBusMessage &message);
    void reply(const QDBusMessage &message, const QVariantList &arguments = {});
    void fail(const QDBusMessage &message, const QString &error, const QString &text);

    QDBusConnection bus_;
    int modemListings_ = 0;
    CallTracker &tracker_;
    const Options options_;
    std::map<quint64, Call> calls_; // by the number in their path, never reused
    quint64 nextId_ = 1;
    bool published_ = false;
};

} // namespace dialer

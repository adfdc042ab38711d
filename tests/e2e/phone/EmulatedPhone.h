#pragma once
// The emulated phone as a user starts it (`ringvane device start` on a temporary root and its
// own private bus), and what a test needs to look at it: the phone's screen through the hosts'
// automation interface, the phone line's record of calls (its far end), and the web service's
// request log. The telephony is the device's default (the oFono daemon where installed);
// RINGVANE_TELEPHONY=imitation in the environment runs the suites on the imitation instead, and
// RINGVANE_TELEPHONY=modemmanager on Debian's ModemManager (CTest runs the main suites so too).
#include "http/CurlTransport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace e2e {

// The two hosts by role, as their bus names and the automation call them.
inline const QString kPhone = QStringLiteral("MobilePhone");
inline const QString kHome = QStringLiteral("SpringBoard");


inline QString bin(const char *name)
{
    return QStringLiteral(RINGVANE_BIN_DIR "/") + QLatin1String(name);
}

struct Run {
    int status = -1;
    QString out;
    QString err;
};

// Polls (never a fixed wait) until `ready` holds or the time is up.
inline bool waitUntil(const std::function<bool()> &ready, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (ready())
            return true;
        QThread::msleep(40);
    }
    return ready();
}

// The messages of the alerts on a screen (as Screen/PhoneScreen report it), oldest first.
inline QStringList alertMessages(const QJsonObject &screen)
{
    QStringList out;
    for (const QJsonValue &a : screen.value(QStringLiteral("alerts")).toArray())
        out << a[QStringLiteral("message")].toString();
    return out;
}

class EmulatedPhone {
public:
    static constexpr auto kBusName = "e2e-phone";
    static constexpr auto kTelephonyBusName = "e2e-phone-telephony";

    // Runs the tool against this device (its root; the bus comes from the state file).
    Run ringvane(const QStringList &args, const QByteArray &input = {}) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RINGVANE_ROOT"), root());
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("RINGVANE_GV_BASE_URL"));
        env.remove(QStringLiteral("RINGVANE_GV_CA_FILE"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!display_.isEmpty()) {
            // The device's windows on this display: the hosts take the platform from it.
            env.insert(QStringLiteral("DISPLAY"), display_);
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        p.setProcessEnvironment(env);
        if (!input.isEmpty()) {
            p.start(bin("ringvane"), args);
            p.write(input);
            p.closeWriteChannel();
        } else {
            p.start(bin("ringvane"), args);
        }
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    // Starts the device; false (and why) when it did not come up.
    bool start(QString *why)
    {
        const Run run = ringvane(QStringList{QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), root(),
                                             QStringLiteral("--answer-delay"), QStringLiteral("150")} +
                                 startArguments_);
        if (run.status != 0) {
            *why = run.out + run.err;
            return false;
        }
        QFile stateFile(QDir(root()).filePath(QStringLiteral("var/run/ringvane/device.json")));
        stateFile.open(QIODevice::ReadOnly);
        state_ = QJsonDocument::fromJson(stateFile.readAll()).object();
        // A connection of that name left by an earlier device of this process is to a bus gone.
        QDBusConnection::disconnectFromBus(QLatin1String(kBusName));
        QDBusConnection::disconnectFromBus(QLatin1String(kTelephonyBusName));
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(state_.value(QStringLiteral("busAddress")).toString(), QLatin1String(kBusName)));
        control_.caFile = state_.value(QStringLiteral("gvCaFile")).toString();
        if (!bus_->isConnected()) {
            *why = QStringLiteral("cannot reach the device's bus");
            return false;
        }
        // org.ofono: on oFono's own system bus, or beside the hosts for the imitation.
        telephony_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            state_.value(QStringLiteral("telephonyBus")).toString(), QLatin1String(kTelephonyBusName)));
        if (!telephony_->isConnected()) {
            *why = QStringLiteral("cannot reach the telephony's bus");
            return false;
        }
        return true;
    }

    Run stop() const { return ringvane({QStringLiteral("device"), QStringLiteral("stop"), QStringLiteral("--root"), root()}); }

    QString root() const { return dir_.path(); }
    // An X display (":93") the device's programs show their windows on; before start().
    void useDisplay(const QString &display) { display_ = display; }
    // More options for `device start` (--dialer gnome-calls, --bus ...); before start().
    void addStartArguments(const QStringList &arguments) { startArguments_ += arguments; }
    QJsonObject state() const { return state_; }
    QString path(const char *devicePath) const { return root() + QLatin1String(devicePath); }

    // ---- the hosts ----
    QDBusMessage host(const QString &role, const QString &method, const QVariantList &args = {}) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.fernhollow.Ringvane.Host.") + role,
                                                           QStringLiteral("/com/fernhollow/Ringvane/Automation1"),
                                                           QStringLiteral("com.fernhollow.Ringvane.Automation1"), method);
        call.setArguments(args);
        return bus_->call(call, QDBus::Block, 20000);
    }
    // Any call on the device's bus.
    QDBusMessage call(const QDBusMessage &message) const { return bus_->call(message, QDBus::Block, 20000); }
    QJsonObject phoneScreen() const
    {
        return QJsonDocument::fromJson(host(kPhone, QStringLiteral("PhoneScreen")).arguments().value(0).toString().toUtf8())
            .object();
    }
    QJsonObject homeScreen() const
    {
        return QJsonDocument::fromJson(host(kHome, QStringLiteral("Screen")).arguments().value(0).toString().toUtf8())
            .object();
    }
    QJsonArray recents() const
    {
        return QJsonDocument::fromJson(host(kPhone, QStringLiteral("Recents")).arguments().value(0).toString().toUtf8())
            .array();
    }

    // ---- the phone line: its far end and oFono ----
    QList<QVariantMap> modemHistory() const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.fernhollow.Ringvane.Radio"),
                                                           QStringLiteral("/com/fernhollow/Ringvane/ModemSimulation1"),
                                                           QStringLiteral("com.fernhollow.Ringvane.ModemSimulation1"),
                                                           QStringLiteral("History"));
        const QDBusMessage reply = bus_->call(call, QDBus::Block, 10000);
        QList<QVariantMap> calls;
        const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
        arg >> calls;
        return calls;
    }
    // Whether the device's telephony is ModemManager (else oFono or its imitation).
    bool onModemManager() const { return state_.value(QStringLiteral("telephony")).toString() == QLatin1String("modemmanager"); }
    void remoteHangup(const QString &line) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.fernhollow.Ringvane.Radio"),
                                                           QStringLiteral("/com/fernhollow/Ringvane/ModemSimulation1"),
                                                           QStringLiteral("com.fernhollow.Ringvane.ModemSimulation1"),
                                                           QStringLiteral("RemoteHangup"));
        call.setArguments({QVariant::fromValue(QDBusObjectPath(line))});
        bus_->call(call, QDBus::Block, 10000);
    }
    // The modem that carries voice calls, as oFono (or ModemManager) lists it.
    QString modemPath() const
    {
        if (onModemManager()) {
            const QDBusMessage reply = telephony_->call(
                QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ModemManager1"),
                                               QStringLiteral("/org/freedesktop/ModemManager1"),
                                               QStringLiteral("org.freedesktop.DBus.ObjectManager"), QStringLiteral("GetManagedObjects")),
                QDBus::Block, 10000);
            const QDBusArgument objects = reply.arguments().value(0).value<QDBusArgument>();
            QString path;
            objects.beginMap();
            while (!objects.atEnd()) {
                QDBusObjectPath object;
                QMap<QString, QVariantMap> interfaces;
                objects.beginMapEntry();
                objects >> object >> interfaces;
                objects.endMapEntry();
                if (path.isEmpty() && interfaces.contains(QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice")))
                    path = object.path();
            }
            objects.endMap();
            return path;
        }
        const QDBusMessage reply = telephony_->call(
            QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), QStringLiteral("/"), QStringLiteral("org.ofono.Manager"),
                                           QStringLiteral("GetModems")),
            QDBus::Block, 10000);
        const QDBusArgument modems = reply.arguments().value(0).value<QDBusArgument>();
        QString path;
        modems.beginArray();
        while (!modems.atEnd()) {
            QDBusObjectPath modem;
            QVariantMap properties;
            modems.beginStructure();
            modems >> modem >> properties;
            modems.endStructure();
            if (path.isEmpty())
                path = modem.path();
        }
        modems.endArray();
        return path;
    }
    // Every call ends; oFono refuses while it keys tones (a second or so), so until it takes it.
    // Its HangupAll leaves a waiting call (a call back ringing in during a call): that one is
    // hung up on its own. ModemManager's HangupAll ends them all, and then every call the
    // phone's telephony follows has turned terminated (it deletes them itself).
    void hangupAll() const
    {
        if (onModemManager()) {
            const QString modem = modemPath();
            const auto list = [&] {
                const QDBusMessage reply = telephony_->call(
                    QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ModemManager1"), modem,
                                                   QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice"), QStringLiteral("ListCalls")),
                    QDBus::Block, 10000);
                return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0));
            };
            const auto state = [&](const QDBusObjectPath &call) {
                QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ModemManager1"), call.path(),
                                                                  QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
                get.setArguments({QStringLiteral("org.freedesktop.ModemManager1.Call"), QStringLiteral("State")});
                return telephony_->call(get, QDBus::Block, 10000).arguments().value(0).value<QDBusVariant>().variant().toInt();
            };
            for (const QDBusObjectPath &call : list()) {
                if (state(call) != 7) // terminated already
                    telephony_->call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ModemManager1"), call.path(),
                                                                    QStringLiteral("org.freedesktop.ModemManager1.Call"),
                                                                    QStringLiteral("Hangup")),
                                     QDBus::Block, 10000);
            }
            // ModemManager's hang-up of a call waiting beside another is the radio's +CHUP,
            // which leaves it waiting: the far end gives those up.
            for (const QVariantMap &line : modemHistory()) {
                if (!line.value(QStringLiteral("states")).toStringList().contains(QLatin1String("disconnected")))
                    remoteHangup(line.value(QStringLiteral("path")).toString());
            }
            waitUntil([&] {
                const auto calls = list();
                return std::all_of(calls.begin(), calls.end(), [&](const QDBusObjectPath &call) { return state(call) == 7; });
            });
            return;
        }
        const auto until = [&](const QString &path, const QString &interface, const QString &method) {
            const QDBusMessage request = QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), path, interface, method);
            waitUntil([&] {
                return telephony_->call(request, QDBus::Block, 10000).errorName() != QLatin1String("org.ofono.Error.InProgress");
            });
        };
        const QString modem = modemPath();
        until(modem, QStringLiteral("org.ofono.VoiceCallManager"), QStringLiteral("HangupAll"));
        const QDBusMessage reply = telephony_->call(
            QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), modem, QStringLiteral("org.ofono.VoiceCallManager"),
                                           QStringLiteral("GetCalls")),
            QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return;
        const QDBusArgument calls = reply.arguments().value(0).value<QDBusArgument>();
        QStringList left;
        calls.beginArray();
        while (!calls.atEnd()) {
            QDBusObjectPath call;
            QVariantMap properties;
            calls.beginStructure();
            calls >> call >> properties;
            calls.endStructure();
            left << call.path();
        }
        calls.endArray();
        for (const QString &call : left)
            until(call, QStringLiteral("org.ofono.VoiceCall"), QStringLiteral("Hangup"));
    }

    // ---- the web service's control interface ----
    QJsonObject control(const QByteArray &method, const QString &path) const
    {
        rv::HttpRequest req;
        req.method = method;
        req.url = state_.value(QStringLiteral("gvBaseUrl")).toString() + path;
        if (method == "POST") {
            req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            req.body = "{}";
        }
        // A connection of its own each time: the service may close an idle kept-alive one just as
        // the next request goes out on it, and a POST lost that way is not resent.
        const rv::HttpResponse response = rv::CurlTransport(control_).send(req);
        EXPECT_EQ(response.status, 200) << method.constData() << ' ' << path.toStdString() << ": " << response.error.toStdString();
        return QJsonDocument::fromJson(response.body).object();
    }
    QStringList serviceRequests() const
    {
        QStringList out;
        for (const QJsonValue &r : control("GET", QStringLiteral("/_control/requests")).value(QStringLiteral("requests")).toArray())
            out << r[QStringLiteral("endpoint")].toString();
        return out;
    }

private:
    QTemporaryDir dir_;
    QString display_;
    QStringList startArguments_;
    QJsonObject state_;
    std::unique_ptr<QDBusConnection> bus_;
    std::unique_ptr<QDBusConnection> telephony_;
    rv::CurlTransport::Options control_;
};

// One device for a whole test binary: started before its first test, stopped after its last.
// A scenario checks `deviceStarted()` first (ASSERT_TRUE) to stop with the reason it did not.
class DeviceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        device_ = new EmulatedPhone;
        if (prepare_)
            prepare_(*device_);
        QString why;
        if (!device_->start(&why))
            startError_ = new QString(why.isEmpty() ? QStringLiteral("the device did not start") : why);
    }
    static void TearDownTestSuite()
    {
        device_->stop();
        delete device_;
        delete startError_;
        device_ = nullptr;
        startError_ = nullptr;
    }
    static ::testing::AssertionResult deviceStarted()
    {
        if (!startError_)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << startError_->toStdString();
    }
    static EmulatedPhone &d() { return *device_; }
    // What a suite does to its device before it starts (more start options); before SetUpTestSuite.
    static void prepare(std::function<void(EmulatedPhone &)> step) { prepare_ = std::move(step); }

    // The hosts' screens and buttons by role (kPhone or kHome).
    static QJsonObject screen(const QString &role)
    {
        return role == kPhone ? d().phoneScreen() : d().homeScreen();
    }
    static bool tap(const QString &role, const QString &title)
    {
        return d().host(role, QStringLiteral("Tap"), {title}).arguments().value(0).toBool();
    }
    // Every alert and menu on both screens closed, as far as Dismiss and Cancel go.
    static void clearScreens(int rounds = 10)
    {
        for (const QString &role : {kPhone, kHome})
            for (int i = 0; i < rounds && (tap(role, QStringLiteral("Dismiss")) || tap(role, QStringLiteral("Cancel"))); ++i) {
            }
    }
    // Notifications reach a host before a later call on the bus does: after this round trip the
    // host has handled everything posted before it.
    static void settle(const QString &role) { d().host(role, QStringLiteral("Ping")); }

private:
    static inline EmulatedPhone *device_ = nullptr;
    static inline QString *startError_ = nullptr;
    static inline std::function<void(EmulatedPhone &)> prepare_;
};

} // namespace e2e

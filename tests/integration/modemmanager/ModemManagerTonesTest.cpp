// How the ModemManager backend keys tones when ModemManager refuses one. The real ModemManager
// refuses a tone only in a moment that cannot be made at will (its view of the call lagging, or
// set back by a late +CLCC answer), so here a small stand-in on its own thread plays its side:
// one modem, one active call, Call.SendDtmf answered by a script. About 3 s in all.
#include "coretelephony/ModemManagerBackend.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Interfaces = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, Interfaces>;

const QString kService = QStringLiteral("org.freedesktop.ModemManager1");
const QString kRoot = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kModem = QStringLiteral("/org/freedesktop/ModemManager1/Modem/0");
const QString kCall = QStringLiteral("/org/freedesktop/ModemManager1/Call/1");
const QString kCallInterface = QStringLiteral("org.freedesktop.ModemManager1.Call");
const QString kVoiceInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice");
constexpr int kRingingOut = 2, kRingingIn = 3, kActive = 4;

bool pump(const std::function<bool()> &done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What the stand-in does with the n-th SendDtmf (from 0).
enum class Answer {
    Key,
    // Refused as ModemManager refuses a call it does not hold active, its State saying `state`
    // until `forMs` later (-1: until activate()); `signal`: it announces both changes with
    // StateChanged, as a flip through +CLCC does.
    NotActive,
    // Refused by the line while ModemManager holds the call active (an AT error).
    LineError,
};

struct Step {
    Answer answer = Answer::Key;
    int state = kActive;
    int forMs = 0;
    bool signal = false;
};

// ModemManager with one modem and one active call, on a connection of its own.
class StandIn final : public QDBusVirtualObject {
public:
    explicit StandIn(QList<Step> script) : script_(std::move(script)) {}

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QDBusConnection bus(connection);
        const QString member = message.member();
        if (member == QLatin1String("GetManagedObjects")) {
            const QVariantMap voice{{QStringLiteral("Calls"), QVariant::fromValue(QList<QDBusObjectPath>{})}};
            const ManagedObjects objects{{QDBusObjectPath(kModem),
                                          {{QStringLiteral("org.freedesktop.ModemManager1.Modem"), {}},
                                           {kVoiceInterface, voice}}}};
            return bus.send(message.createReply(QVariant::fromValue(objects)));
        }
        if (member == QLatin1String("GetAll") && message.path() == kCall)
            return bus.send(message.createReply(QVariant(QVariantMap{
                {QStringLiteral("State"), state()}, {QStringLiteral("Number"), QStringLiteral("16465550000")}})));
        if (member == QLatin1String("Get") && message.path() == kCall)
            return bus.send(message.createReply(QVariant::fromValue(QDBusVariant(state()))));
        if (member == QLatin1String("SendDtmf"))
            return sendDtmf(message, bus);
        if (member == QLatin1String("Hangup") || member == QLatin1String("DeleteCall"))
            return bus.send(message.createReply());
        return false;
    }
    QString introspect(const QString &) const override { return {}; }

    QString keyed()
    {
        std::lock_guard guard(lock_);
        return keyed_;
    }
    int state()
    {
        std::lock_guard guard(lock_);
        return state_;
    }
    int requests()
    {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // Ends a refusal that lasts until told (forMs -1), silently.
    void activate()
    {
        std::lock_guard guard(lock_);
        state_ = kActive;
    }

private:
    bool sendDtmf(const QDBusMessage &message, QDBusConnection &bus)
    {
        Step step;
        {
            std::lock_guard guard(lock_);
            step = script_.value(requests_++);
            if (step.answer == Answer::Key) {
                if (state_ != kActive)
                    return bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.ModemManager1.Error.Core.Failed"),
                                                             QStringLiteral("This call was not active, cannot send dtmf")));
                keyed_ += message.arguments().value(0).toString().left(1);
                return bus.send(message.createReply());
            }
        }
        if (step.answer == Answer::LineError)
            return bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.ModemManager1.Error.MobileEquipment.Unknown"),
                                                     QStringLiteral("Unknown error")));
        setState(bus, step.state, step.signal);
        if (step.forMs >= 0)
            QTimer::singleShot(step.forMs, this, [this, bus, step]() mutable { setState(bus, kActive, step.signal); });
        return bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.ModemManager1.Error.Core.Failed"),
                                                 QStringLiteral("This call was not active, cannot send dtmf")));
    }
    void setState(QDBusConnection &bus, int state, bool signal)
    {
        int old;
        {
            std::lock_guard guard(lock_);
            old = std::exchange(state_, state);
        }
        if (!signal || old == state)
            return;
        QDBusMessage changed = QDBusMessage::createSignal(kCall, kCallInterface, QStringLiteral("StateChanged"));
        changed.setArguments({old, state, 0u});
        bus.send(changed);
    }

    std::mutex lock_;
    const QList<Step> script_;
    int requests_ = 0;
    int state_ = kActive;
    QString keyed_;
};

// The stand-in on a thread of its own, with its own connection to the session bus: the
// backend's requests block the main thread. Everything it shares with the test goes through
// atomics and the stand-in's lock (nothing handed over by Qt's queues, which ThreadSanitizer
// cannot see into).
class StandInThread {
public:
    explicit StandInThread(QList<Step> script)
        : thread_([this, script = std::move(script)]() mutable { run(std::move(script)); })
    {
    }
    ~StandInThread()
    {
        stop_ = true;
        thread_.join();
    }
    // Registered on the bus; false if it could not be.
    bool waitUntilUp()
    {
        while (state_.load() == Starting)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return state_.load() == Up;
    }
    void announceCall() { announce_ = true; }
    StandIn &standIn() { return *standIn_.load(); }

private:
    enum { Starting, Up, Failed };
    void run(QList<Step> script)
    {
        const QString name = QStringLiteral("mm-stand-in");
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            StandIn standIn(std::move(script));
            const bool up = bus.registerVirtualObject(kRoot, &standIn, QDBusConnection::SubPath) && bus.registerService(kService);
            standIn_ = &standIn;
            state_ = up ? Up : Failed;
            QEventLoop loop;
            QTimer tick; // wakes the loop to look at the flags
            tick.start(20);
            while (up && !stop_) {
                loop.processEvents(QEventLoop::WaitForMoreEvents);
                if (announce_.exchange(false)) {
                    QDBusMessage added = QDBusMessage::createSignal(kModem, kVoiceInterface, QStringLiteral("CallAdded"));
                    added.setArguments({QVariant::fromValue(QDBusObjectPath(kCall))});
                    bus.send(added);
                }
            }
            bus.unregisterService(kService);
            bus.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
        }
        QDBusConnection::disconnectFromBus(name);
    }

    std::atomic<int> state_{Starting};
    std::atomic<bool> stop_{false}, announce_{false};
    std::atomic<StandIn *> standIn_{nullptr};
    std::thread thread_;
};

// The backend's warnings, as its log shows them.
std::mutex warningsLock;
QStringList warnings;

void keepWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && QLatin1String(context.category) == QLatin1String("ringvane.telephony.modemmanager")) {
        std::lock_guard guard(warningsLock);
        warnings << message;
    }
}

QStringList warned()
{
    std::lock_guard guard(warningsLock);
    return warnings;
}

class ModemManagerTones : public ::testing::Test {
protected:
    void SetUp() override
    {
        qDBusRegisterMetaType<Interfaces>();
        qDBusRegisterMetaType<ManagedObjects>();
        previous_ = qInstallMessageHandler(keepWarnings);
    }
    void TearDown() override
    {
        backend_.reset();
        thread_.reset();
        qInstallMessageHandler(previous_);
        std::lock_guard guard(warningsLock);
        warnings.clear();
    }
    // The stand-in up, and the backend following its one active call.
    void start(QList<Step> script, int toneRetries = 12)
    {
        backend_.reset();
        thread_.reset();
        thread_ = std::make_unique<StandInThread>(std::move(script));
        ASSERT_TRUE(thread_->waitUntilUp());
        rv::ModemManagerBackendOptions options;
        options.toneRetryMs = 100;
        options.toneRetries = toneRetries;
        backend_ = std::make_shared<rv::ModemManagerBackend>(QDBusConnection::sessionBus(), options);
        ASSERT_TRUE(backend_->start());
        thread_->announceCall();
        ASSERT_TRUE(pump([&] { return !backend_->currentCalls().empty(); }));
        call_ = backend_->currentCalls().front();
        ASSERT_EQ(call_->state(), CTCallStateConnected);
    }
    StandIn &standIn() { return thread_->standIn(); }

    std::unique_ptr<StandInThread> thread_;
    std::shared_ptr<rv::ModemManagerBackend> backend_;
    CTCallRef call_;
    QtMessageHandler previous_ = nullptr;
};

TEST_F(ModemManagerTones, ARefusalBeforeModemManagerHoldsTheCallActiveIsKeyedAgainInOrder)
{
    struct Case {
        const char *what;
        Step refusal;
    };
    const Case cases[] = {
        {"its view of the call lags the phone's", {Answer::NotActive, kRingingOut, 400, false}},
        {"a late +CLCC answer sets it back for a moment", {Answer::NotActive, kRingingIn, 400, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start({Step{}, c.refusal});
        ASSERT_TRUE(backend_->sendTones(call_, QStringLiteral("12#")));
        EXPECT_TRUE(pump([&] { return standIn().keyed() == QLatin1String("12#"); })) << standIn().keyed().toStdString();
        EXPECT_TRUE(pump([&] { return call_->state() == CTCallStateConnected; }));
        ASSERT_TRUE(backend_->sendTones(call_, QStringLiteral("9")));
        EXPECT_TRUE(pump([&] { return standIn().keyed() == QLatin1String("12#9"); })) << standIn().keyed().toStdString();
    }
}

TEST_F(ModemManagerTones, ARefusalOfTheLineOrOneThatLastsDropsTheRestAndLaterTonesStillGo)
{
    struct Case {
        const char *what;
        Step refusal;
        int requests; // SendDtmf requests in all: the tone keyed, the refused one and its tries
    };
    const Case cases[] = {
        // Not sent again: the line may have taken it.
        {"the line refuses", {Answer::LineError}, 2},
        // Keyed again three times, then given up.
        {"ModemManager refuses for longer than its tries", {Answer::NotActive, kRingingOut, -1, false}, 2 + 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype warnedBefore = warned().size();
        start({Step{}, c.refusal}, 3);
        ASSERT_TRUE(backend_->sendTones(call_, QStringLiteral("12#")));
        ASSERT_TRUE(backend_->sendTones(call_, QStringLiteral("45")));
        // Given up with a warning that names the error, never the tones.
        ASSERT_TRUE(pump([&] { return warned().size() > warnedBefore; }));
        EXPECT_TRUE(warned().last().contains(QLatin1String("ModemManager1.Error."))) << warned().last().toStdString();
        EXPECT_FALSE(warned().last().contains(QLatin1String("#"))) << warned().last().toStdString();
        EXPECT_EQ(standIn().requests(), c.requests);
        EXPECT_EQ(standIn().keyed(), QStringLiteral("1"));
        standIn().activate();
        ASSERT_TRUE(backend_->sendTones(call_, QStringLiteral("7")));
        EXPECT_TRUE(pump([&] { return standIn().keyed() == QLatin1String("17"); })) << standIn().keyed().toStdString();
        EXPECT_EQ(standIn().requests(), c.requests + 1);
    }
}

} // namespace

// The ModemManager API the phone application serves to dialers, driven by the real mmcli as a
// user types it: a call created and started goes through the hookable dial, its Number is what
// the hooked address query gives, an emergency number passes straight through, an incoming
// call is accepted, and the radio going takes the modem away. Skipped where mmcli is missing.
#include "DialerFronts.h"

#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "substrate/Substrate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Router::address recognises a rerouted call by comparing its number with this one, so no test may
// dial or receive it as an ordinary number.
constexpr auto kAccess = "16465550000";

// Tests the condition before the deadline, so one that already holds returns at once. The event
// loop has to run between checks because the front answers on this thread. A condition that itself
// runs mmcli nests another wait in here, so the total time can exceed `ms` by the length of that
// inner wait.
bool waitFor(const std::function<bool()> &condition, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A stand-in for a library that routes calls: a number dialled through the hook is placed as
// the access number, and that call answers the number dialled.
struct Router {
    static inline CTCallDialFn origDial = nullptr;
    static inline CTCallCopyAddressFn origAddress = nullptr;
    static inline int dials = 0;
    static inline QString target;

    // The target is stored before the real dial, so an address query made while the call is being
    // placed already gets the number the user typed. The real call is returned, which gives the
    // caller a reference to the call placed as the access number.
    static CTCallRef dial(const QString &number)
    {
        ++dials;
        target = number;
        return origDial(QLatin1String(kAccess));
    }
    // Dialling 2125551212 places a call whose real address is 16465550000, and this turns it back
    // into 2125551212. An incoming call from 16465551234 does not match the access number and
    // keeps its own address.
    static QString address(void *allocator, CTCallRef call)
    {
        const QString real = origAddress(allocator, call);
        return real == QLatin1String(kAccess) ? target : real;
    }
};

class DialerModemManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before anything is hooked, but GoogleTest still runs
        // TearDown, which therefore has to cope with a setup that never happened.
        if (mmcli_.isEmpty())
            GTEST_SKIP() << "mmcli is not installed (package modemmanager, scripts/setup)";
        rv::bindTelephonyBackend(backend);
        // The hook writes the real function into origDial. Router::dial must go through that
        // pointer, as calling CTCallDial by name would lead back into the hook.
        MSHookFunction(reinterpret_cast<void *>(&CTCallDial), reinterpret_cast<void *>(&Router::dial),
                       reinterpret_cast<void **>(&Router::origDial));
        MSHookFunction(reinterpret_cast<void *>(&CTCallCopyAddress), reinterpret_cast<void *>(&Router::address),
                       reinterpret_cast<void **>(&Router::origAddress));
        // The counter is static and outlives the fixture, so the previous test's dials would
        // otherwise be counted here.
        Router::dials = 0;
        QString error;
        ASSERT_TRUE(fronts.serveModemManager(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), &error)) << error.toStdString();
    }
    void TearDown() override
    {
        // Null when SetUp skipped before hooking; restoring then would install a null function.
        if (!Router::origDial)
            return;
        // Receives the replaced pointer on each restore and is then ignored. Passing origDial or
        // origAddress here instead would overwrite the pointer being put back.
        void *saved = nullptr;
        MSHookFunction(reinterpret_cast<void *>(&CTCallDial), reinterpret_cast<void *>(Router::origDial), &saved);
        MSHookFunction(reinterpret_cast<void *>(&CTCallCopyAddress), reinterpret_cast<void *>(Router::origAddress), &saved);
    }

    // mmcli against the front (it looks for ModemManager on the system bus); the front answers
    // on this thread, so its loop runs meanwhile.
    QString mmcli(const QStringList &args, int *status = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Changes the child's environment only: mmcli finds the front on the test's session bus
        // while the test process keeps its own settings.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(mmcli_, args);
        // Blocking in QProcess::waitForFinished would stall this thread, and with it the front
        // that mmcli is waiting for. If the program fails to start, the state is already
        // NotRunning and the output is empty.
        waitFor([&] { return p.state() == QProcess::NotRunning; }, 20000);
        // A crash has no meaningful exit code, so it is reported as -1 and cannot be mistaken for
        // success.
        if (status)
            *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAll());
    }
    // "state: active" and the like from `mmcli -o PATH`.
    QString field(const QString &path, const QString &name)
    {
        // For the name "state", a line such as "| state: active" yields "active"; the dot stops at
        // the line's end. With no such line the result is a null string, which the tests use to
        // check that a field is not shown.
        const QRegularExpression line(QStringLiteral("\\|\\s+%1: (.*)").arg(name));
        const auto match = line.match(mmcli({QStringLiteral("-o"), path}));
        return match.hasMatch() ? match.captured(1).trimmed() : QString();
    }
    QString createCall(const QString &number)
    {
        const QString out = mmcli({QStringLiteral("-m"), QStringLiteral("any"), QStringLiteral("--voice-create-call=number=") + number});
        const auto match = QRegularExpression(QStringLiteral("(/org/freedesktop/ModemManager1/Call/\\d+)")).match(out);
        // A fatal assertion cannot be used in a function that returns a value, so a failed match
        // is recorded here and the empty path is left for the caller to check.
        EXPECT_TRUE(match.hasMatch()) << out.toStdString();
        return match.captured(1);
    }

    const QString mmcli_ = QStandardPaths::findExecutable(QStringLiteral("mmcli"));
    // Declared before `fronts`, which reaches it through the lambda below. Members are destroyed
    // in reverse order, so the backend outlives the front.
    std::shared_ptr<rv::InMemoryTelephonyBackend> backend = std::make_shared<rv::InMemoryTelephonyBackend>();
    dialer::DialerFronts fronts{rv::TelephonyCenter::shared(),
                                dialer::CallTrackerOptions{[this] { return std::static_pointer_cast<rv::TelephonyBackend>(backend); }}};
};

} // namespace

TEST_F(DialerModemManagerTest, ACallCreatedAndStartedGoesThroughTheHookAndShowsTheNumberDialled)
{
    EXPECT_TRUE(mmcli({QStringLiteral("-L")}).contains(QLatin1String("/org/freedesktop/ModemManager1/Modem/0")));
    int status = -1;
    EXPECT_TRUE(mmcli({QStringLiteral("-m"), QStringLiteral("any")}, &status).contains(QLatin1String("registered")));
    EXPECT_EQ(status, 0);

    const QString path = createCall(QStringLiteral("2125551212"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(Router::dials, 0) << "a created call waits for its start";
    EXPECT_EQ(field(path, QStringLiteral("number")), QStringLiteral("2125551212"));
    EXPECT_EQ(field(path, QStringLiteral("state")), QString()) << "mmcli shows no state before a call starts";
    EXPECT_TRUE(mmcli({QStringLiteral("-o"), path, QStringLiteral("--start")}, &status).contains(QLatin1String("successfully")));
    EXPECT_EQ(Router::dials, 1);
    EXPECT_EQ(backend->dialled(), std::vector<QString>{QLatin1String(kAccess)}) << "the radio dials the access number";
    EXPECT_EQ(field(path, QStringLiteral("number")), QStringLiteral("2125551212"));
    EXPECT_EQ(field(path, QStringLiteral("state")), QStringLiteral("dialing"));

    const CTCallRef call = backend->currentCalls().at(0);
    // Plays the far end answering. The new state is then polled with a fresh mmcli run on each
    // attempt.
    backend->connect(call);
    EXPECT_TRUE(waitFor([&] { return field(path, QStringLiteral("state")) == QLatin1String("active"); }));
    EXPECT_TRUE(mmcli({QStringLiteral("-o"), path, QStringLiteral("--send-dtmf=12#")}).contains(QLatin1String("successfully")));
    EXPECT_EQ(backend->tones(), std::vector<QString>{QStringLiteral("12#")});
    EXPECT_TRUE(mmcli({QStringLiteral("-o"), path, QStringLiteral("--hangup")}).contains(QLatin1String("successfully")));
    EXPECT_EQ(call->state(), CTCallStateDisconnected);
    EXPECT_TRUE(waitFor([&] { return field(path, QStringLiteral("state")) == QLatin1String("terminated"); }));
    // A call that has ended stays readable as "terminated", as the step before shows, and leaves
    // the modem's list only through this request.
    EXPECT_TRUE(mmcli({QStringLiteral("-m"), QStringLiteral("any"), QStringLiteral("--voice-delete-call=") + path})
                    .contains(QLatin1String("successfully")));
    EXPECT_FALSE(mmcli({QStringLiteral("-m"), QStringLiteral("any"), QStringLiteral("--voice-list-calls")}).contains(path));
}

TEST_F(DialerModemManagerTest, AnEmergencyNumberGoesStraightToTheRadio)
{
    const QString path = createCall(QStringLiteral("911"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(mmcli({QStringLiteral("-o"), path, QStringLiteral("--start")}).contains(QLatin1String("successfully")));
    EXPECT_EQ(Router::dials, 0) << "nothing stands between an emergency number and the radio";
    EXPECT_EQ(backend->dialled(), std::vector<QString>{QStringLiteral("911")});
}

TEST_F(DialerModemManagerTest, AnIncomingCallIsAcceptedAndTheRadioGoingTakesTheModem)
{
    const CTCallRef call = backend->receiveCall(QStringLiteral("16465551234"));
    QString path;
    // The path is captured afresh on each attempt, so after success it belongs to the listing that
    // showed the call ringing.
    ASSERT_TRUE(waitFor([&] {
        const auto match = QRegularExpression(QStringLiteral("(/org/freedesktop/ModemManager1/Call/\\d+) incoming \\(ringing-in\\)"))
                               .match(mmcli({QStringLiteral("-m"), QStringLiteral("any"), QStringLiteral("--voice-list-calls")}));
        path = match.captured(1);
        return match.hasMatch();
    }));
    EXPECT_EQ(field(path, QStringLiteral("number")), QStringLiteral("16465551234"));
    EXPECT_TRUE(mmcli({QStringLiteral("-o"), path, QStringLiteral("--accept")}).contains(QLatin1String("successfully")));
    EXPECT_EQ(call->state(), CTCallStateConnected);

    // The listing is polled in both directions, since the modem may leave and return some time
    // after the radio's state is set.
    backend->setRadioAvailable(false);
    EXPECT_TRUE(waitFor([&] { return mmcli({QStringLiteral("-L")}).contains(QLatin1String("No modems")); }));
    backend->setRadioAvailable(true);
    EXPECT_TRUE(waitFor([&] { return mmcli({QStringLiteral("-L")}).contains(QLatin1String("Modem/0")); }));
}

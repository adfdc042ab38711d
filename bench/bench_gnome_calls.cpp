// GNOME Calls dialling, from its dial action until the radio has the call: GNOME Calls straight
// on ofonod (a second GNOME Calls on the device's oFono bus) against GNOME Calls through the
// phone application by carrier and by a GV Direct Dial whose access number is cached, in one
// run with the repetitions interleaved. Starts its own device (`ringvane device start --dialer
// gnome-calls`); skipped (exit 0 with a note) where gnome-calls or Xvfb is missing.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// RINGVANE_BENCH_BIN_DIR has to be a string literal supplied by the build, because QStringLiteral
// pastes a prefix onto it and it is joined to "/ringvane" below.
const QString kBin = QStringLiteral(RINGVANE_BENCH_BIN_DIR);
constexpr auto kNumber = "2125550199";

// Tests the condition first and looks at the deadline after a failed test, so a condition that
// already holds returns at once, even with ms = 0. The deadline is not checked while ready() runs,
// so a predicate that blocks on a D-Bus call can stretch the wait beyond ms.
bool waitFor(const std::function<bool()> &ready, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        // This pause limits how finely dial() can time a call: the radio's count is looked at
        // about every 0.5 ms plus one History round trip.
        QThread::usleep(500);
    }
    return true;
}

// Owns the emulated device and a second GNOME Calls beside it. The connections are pointers
// because their addresses are known only once start() has run, and the methods that use them need
// start() to have got that far. Both dialers are judged by the same radio history, which makes
// their times comparable.
struct Rig {
    QTemporaryDir root;
    QTemporaryDir directHome;
    QJsonObject state;
    std::unique_ptr<QDBusConnection> device;    // the device's session bus
    std::unique_ptr<QDBusConnection> telephony; // ofonod's
    std::unique_ptr<QDBusConnection> direct;    // the second GNOME Calls' session bus
    qint64 directBusPid = 0;
    QProcess directCalls;

    // Runs the command-line tool to its end against this rig's own root and returns its exit code.
    // A non-zero code also prints what the tool wrote; start() relies on the returned code, while
    // setMode() and stop() ignore it.
    int ringvane(const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
        // The caller's session bus and displays are taken out, so that the tool and what it starts
        // do not inherit the desktop the benchmark is run from.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(kBin + QStringLiteral("/ringvane"), args);
        p.waitForFinished(120000);
        if (p.exitCode() != 0)
            std::fprintf(stderr, "ringvane %s: %s%s\n", qPrintable(args.join(u' ')), p.readAllStandardOutput().constData(),
                         p.readAllStandardError().constData());
        return p.exitCode();
    }

    // Counts the entries of the radio's call history. dial() compares two such counts, so a call
    // is noticed by the history growing, even if that call has already ended.
    int radioCalls() const
    {
        const QDBusMessage reply = device->call(
            QDBusMessage::createMethodCall(QStringLiteral("com.fernhollow.Ringvane.Radio"),
                                           QStringLiteral("/com/fernhollow/Ringvane/ModemSimulation1"),
                                           QStringLiteral("com.fernhollow.Ringvane.ModemSimulation1"), QStringLiteral("History")),
            QDBus::Block, 10000);
        const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
        int n = 0;
        arg.beginArray();
        while (!arg.atEnd()) {
            // Each map has to be extracted although its content is not used: reading it is what
            // moves the argument on, and without it atEnd() would not come true.
            QVariantMap call;
            arg >> call;
            ++n;
        }
        arg.endArray();
        return n;
    }
    // GetModems answers with an array of (object path, properties) structures, so both fields are
    // read between beginStructure and endStructure. The last path listed is returned, or an empty
    // string when there are no modems.
    QString modem() const
    {
        const QDBusMessage reply = telephony->call(QDBusMessage::createMethodCall(
            QStringLiteral("org.ofono"), QStringLiteral("/"), QStringLiteral("org.ofono.Manager"), QStringLiteral("GetModems")));
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        QString path;
        list.beginArray();
        while (!list.atEnd()) {
            QDBusObjectPath p;
            QVariantMap props;
            list.beginStructure();
            list >> p >> props;
            list.endStructure();
            path = p.path();
        }
        list.endArray();
        return path;
    }
    // Calls in progress appear as named child nodes below this object path in the introspection
    // XML, so a reply without "<node name=" counts as no call left.
    bool idle(QDBusConnection &calls) const
    {
        const QDBusMessage intro = calls.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), QStringLiteral("/org/gnome/Calls/Call"),
                                           QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
        return !intro.arguments().value(0).toString().contains(QLatin1String("<node name="));
    }
    void hangUpAll(QDBusConnection &calls)
    {
        const QString m = modem();
        // HangupAll is repeated while oFono answers that another operation is in progress. Any
        // other reply, success or a different error, ends the loop; the waits that follow look for
        // the calls to be gone.
        waitFor([&] {
            return telephony->call(QDBusMessage::createMethodCall(QStringLiteral("org.ofono"), m,
                                                                  QStringLiteral("org.ofono.VoiceCallManager"),
                                                                  QStringLiteral("HangupAll")))
                       .errorName() != QLatin1String("org.ofono.Error.InProgress");
        });
        waitFor([&] { return idle(calls); });
        // Both dialers have seen it end (GNOME Calls breaks on a redial too close to a hang-up
        // at a reused path: the direct one is on ofonod, which reuses them).
        waitFor([&] { return idle(*this->device) && idle(*direct); });
        // Slightly more than the 2 s GNOME Calls needs between calls, so that the next dial does
        // not fall inside that gap.
        QThread::msleep(2100);
    }
    // What a user of GNOME Calls does; the time until the radio has the call.
    double dial(QDBusConnection &calls)
    {
        // Taken before the action is sent, so that an increase afterwards belongs to this dial. It
        // also keeps this round trip out of the measured time.
        const int before = radioCalls();
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Calls"), QStringLiteral("/org/gnome/Calls"),
                                                        QStringLiteral("org.gtk.Actions"), QStringLiteral("Activate"));
        // Activate takes the action's name, a list of parameters and a map of platform data. The
        // list must hold one string, here "tel:2125550199", and the map stays empty.
        m << QStringLiteral("dial") << QVariantList{QStringLiteral("tel:") + QLatin1String(kNumber)} << QVariantMap{};
        QElapsedTimer t;
        t.start();
        calls.call(m, QDBus::Block, 20000);
        const bool seen = waitFor([&] { return radioCalls() > before; });
        const double ms = double(t.nsecsElapsed()) / 1e6;
        // Runs after the time has been read, and also when no call was seen, so that a late or
        // half-made call does not disturb the next dial. The -1 returned on failure cannot be
        // mistaken for a time.
        hangUpAll(calls);
        return seen ? ms : -1;
    }

    // Brings things up in the order they depend on each other: the device, the connections to its
    // buses, a private session bus, then the second GNOME Calls on that bus. On failure it returns
    // false with the reason in why and leaves running what was already started; the caller ends it
    // with stop().
    bool start(QString *why)
    {
        if (ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--dialer"), QStringLiteral("gnome-calls"),
                      QStringLiteral("--answer-delay"), QStringLiteral("-1")}) != 0) {
            *why = QStringLiteral("the device did not start");
            return false;
        }
        QFile file(QDir(root.path()).filePath(QStringLiteral("var/run/ringvane/device.json")));
        file.open(QIODevice::ReadOnly);
        state = QJsonDocument::fromJson(file.readAll()).object();
        // Qt keeps bus connections by name, and asking for a name in use returns the existing
        // connection, so the three names given in this method must differ.
        device = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(state.value(QStringLiteral("busAddress")).toString(), QStringLiteral("bench-device")));
        telephony = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(state.value(QStringLiteral("telephonyBus")).toString(), QStringLiteral("bench-telephony")));

        // The second GNOME Calls: a session bus of its own, ofonod's bus as its system bus.
        QProcess daemon;
        // With --fork the started process exits once the daemon is running, which is what
        // waitForFinished waits for. The daemon therefore outlives this QProcess and has to be
        // ended by its pid. Address and pid both go to standard output, one line each.
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--fork"),
                                                     QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
        daemon.waitForFinished(10000);
        const QStringList out = QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        if (out.size() < 2) {
            *why = QStringLiteral("no session bus for the second GNOME Calls");
            return false;
        }
        directBusPid = out[1].toLongLong();
        direct = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(out[0].trimmed(), QStringLiteral("bench-direct")));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A separate session bus lets this instance own org.gnome.Calls without meeting the
        // device's one. Giving it the telephony bus as its system bus is what makes its oFono
        // provider talk to the device's ofonod directly.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), out[0].trimmed());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), state.value(QStringLiteral("telephonyBus")).toString());
        env.insert(QStringLiteral("DISPLAY"), state.value(QStringLiteral("dialerDisplay")).toString());
        env.insert(QStringLiteral("XAUTHORITY"), QDir(root.path()).filePath(QStringLiteral("var/run/ringvane/dialer.xauth")));
        // The keyfile backend keeps settings in files below XDG_CONFIG_HOME, which the loop below
        // points into directHome. The user's own GNOME Calls settings and history are thus neither
        // read nor changed.
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        for (const char *xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(QLatin1String(xdg), directHome.filePath(QLatin1String(xdg)));
        directCalls.setProcessEnvironment(env);
        directCalls.setStandardErrorFile(QProcess::nullDevice());
        directCalls.setStandardOutputFile(QProcess::nullDevice());
        directCalls.start(QStringLiteral("gnome-calls"), {QStringLiteral("--provider"), QStringLiteral("ofono")});
        if (!waitFor([&] { return direct->interface()->isServiceRegistered(QStringLiteral("org.gnome.Calls")).value(); })) {
            *why = QStringLiteral("the second GNOME Calls did not come up");
            return false;
        }
        // Ready once it dials (its origin is found a moment after it starts).
        for (int i = 0; i < 20; ++i)
            if (dial(*direct) > 0)
                return true;
        *why = QStringLiteral("the second GNOME Calls never dialled");
        return false;
    }
    void stop()
    {
        directCalls.terminate();
        directCalls.waitForFinished(5000);
        // The pid stays 0 until the daemon has reported it, and kill() with pid 0 would signal the
        // benchmark's own process group.
        if (directBusPid)
            ::kill(pid_t(directBusPid), SIGTERM);
        ringvane({QStringLiteral("device"), QStringLiteral("stop")});
    }
};

// Benchmark functions receive nothing but their state, so they reach the rig through this pointer.
// It refers to a local of main and is set before any benchmark runs.
Rig *g_rig = nullptr;

void setMode(int mode)
{
    g_rig->ringvane({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("defaultmode"), QString::number(mode)});
}

void run(benchmark::State &state, QDBusConnection &calls, int mode)
{
    // The setting outlasts the benchmark that made it, so a run through the phone sets its own
    // mode first. A negative mode leaves it alone, for the run that does not pass through the
    // phone.
    if (mode >= 0)
        setMode(mode);
    for (auto _ : state) {
        const double ms = g_rig->dial(calls);
        if (ms < 0) {
            state.SkipWithError("the radio never had the call");
            return;
        }
        // Manual timing expects seconds: a dial of 250 ms is reported as 0.25. This keeps the
        // hang-up and the pause inside dial() out of the result.
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_GnomeCallsOnOfonod(benchmark::State &state)
{
    run(state, *g_rig->direct, -1);
}
void BM_GnomeCallsThroughThePhoneByCarrier(benchmark::State &state)
{
    run(state, *g_rig->device, 0);
}
void BM_GnomeCallsThroughThePhoneByCachedGVDirect(benchmark::State &state)
{
    run(state, *g_rig->device, 1);
}
// Each dial is followed by its hang-up and GNOME Calls' 2 s between calls (outside the time).
BENCHMARK(BM_GnomeCallsOnOfonod)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3);
// 6 iterations in 3 repetitions make 18 dials, the same for the three variants. The count is fixed
// because each dial costs over 2 s of untimed waiting.
BENCHMARK(BM_GnomeCallsThroughThePhoneByCarrier)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3);
BENCHMARK(BM_GnomeCallsThroughThePhoneByCachedGVDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    // Checked before anything is started, so a machine without one of these programs leaves
    // nothing behind and ends with success instead of a failure.
    for (const char *program : {"gnome-calls", "Xvfb", "xauth", "dbus-daemon"})
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()) {
            std::printf("skipped: %s is not installed (scripts/setup installs it)\n", program);
            return 0;
        }
    Rig rig;
    g_rig = &rig;
    QString why;
    if (!rig.start(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        // The device or the private bus may already be running when a later step of start() fails,
        // so stop() is needed here too.
        rig.stop();
        return 1;
    }
    // The access number is asked once; every measured GV dial takes it from the cache.
    setMode(1);
    // Goes through the phone's own dialer, since that is the path whose cache has to be filled.
    // The time is thrown away.
    rig.dial(*rig.device);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.stop();
    return 0;
}

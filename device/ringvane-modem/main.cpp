// ringvane-modem: the emulated phone's radio, which the oFono daemon drives over AT commands,
// and the far end of its calls. Where oFono is not installed, --imitation stands in for both:
// it answers as org.ofono on the session bus (on a real phone that name belongs to oFono on the
// system bus; the emulated phone runs on a private session bus, so it collides with nothing).
#include "DBusObjects.h"
#include "ModemManagerDaemon.h"
#include "Modem.h"
#include "Radio.h"

#include "foundation/CommandLine.h"
#include "foundation/ProgramLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index 0 is read by the notifier in main(), index 1 is written by the handler. It lives at file
// scope because a signal handler of this kind receives nothing but the signal number.
int signalPipe[2] = {-1, -1};

// Only an async-signal-safe write here; the event loop does the rest.
void onSignal(int signal)
{
    // SIGINT and SIGTERM fit in one byte, and main() tells them apart by it.
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// Writes *port only on success, so the caller's default survives a refusal. The range is checked
// before the cast, where 65536 would become 0, which asks for any free port.
bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// Compares with '0' and '9' because QChar::isDigit() would also take the digits of other scripts.
// iccidFile() counts on the 15 digits.
bool parseImsi(const QString &text, QString *imsi)
{
    if (text.size() != 15)
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    *imsi = text;
    return true;
}

// Returns the exit status, so that a caller can report and leave in one statement.
int fail(const QString &message)
{
    qCCritical(rv::modem::lcModem).noquote() << message;
    return 1;
}

// The radio and its controls; the port goes into the ready file once both are up.
int runRadio(QCoreApplication &app, const rv::modem::RadioOptions &options, quint16 port, const QString &socketPath,
             const QString &readyFile)
{
    // Declared before the control object, which is given a pointer to it: locals are destroyed in
    // reverse order, so the radio outlives its controls.
    rv::modem::Radio radio(options);
    QString error;
    if (socketPath.isEmpty() ? !radio.listen(port, &error) : !radio.listenLocal(socketPath, &error))
        return fail(error);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus: ") + bus.lastError().message());
    rv::modem::registerOfonoTypes();
    rv::modem::SimulationObject control(&radio);
    // The object is exported before the name is claimed, so a client that waits for the name finds
    // the controls already there.
    if (!bus.registerObject(QLatin1String(rv::modem::kControlPath), &control))
        return fail(QStringLiteral("cannot export the far end's controls"));
    if (!rv::modem::claimName(bus, QLatin1String(rv::modem::kControlService), &error))
        return fail(error);
    // QSaveFile puts the file in place at commit(), so whoever waits for it does not read half a
    // line. It holds the socket's path or the port that radio.port() reports, which matters when
    // port 0 was asked for.
    if (!readyFile.isEmpty()) {
        QSaveFile ready(readyFile);
        const QByteArray where = socketPath.isEmpty() ? QByteArray::number(radio.port()) : QFile::encodeName(socketPath);
        if (!ready.open(QIODevice::WriteOnly) || ready.write(where + '\n') < 0 || !ready.commit())
            return fail(QStringLiteral("cannot write %1").arg(readyFile));
    }
    const int status = app.exec();
    // The control object is a local, so it is taken off the bus before it goes away.
    bus.unregisterObject(QLatin1String(rv::modem::kControlPath));
    return status;
}

// For ModemManager, the radio's hot-plug: nothing tells ModemManager when a virtual port's far
// side goes (no udev), so this watches the radio's socket and unplugs the modem when the radio
// stops listening, and plugs it in again (probe, enable, register) when a radio listens there.
int runPlug(QCoreApplication &app, const QString &socketPath)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no system bus: ") + bus.lastError().message());
    // The first look is the state that the poll compares with; the timer acts on a change from it.
    bool listening = rv::mm::isListening(socketPath);
    qCInfo(rv::modem::lcModem).noquote() << "watching the radio on" << socketPath << (listening ? "(plugged)" : "(unplugged)");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool now = rv::mm::isListening(socketPath);
        if (now == listening)
            return;
        // Stored before the attempt, so each change leads to one attempt, and a failed one is
        // reported once rather than every 200 ms.
        listening = now;
        QString error;
        if (!now) {
            if (rv::mm::unplug(bus, &error))
                qCInfo(rv::modem::lcModem, "the radio went: its modem is unplugged from ModemManager");
            else
                qCWarning(rv::modem::lcModem).noquote() << "could not unplug the modem:" << error;
        } else if (!rv::mm::bringUp(bus, socketPath, 30000, &error).isEmpty()) {
            // An empty result from bringUp() counts as failure and leads to the warning below
            // instead.
            qCInfo(rv::modem::lcModem, "a radio listens again: its modem is plugged in and registered");
        } else {
            qCWarning(rv::modem::lcModem).noquote() << "could not plug the radio in:" << error;
        }
    });
    poll.start(200);
    return app.exec();
}

// Parsed as 64 bits and limited to 86400000, a day in milliseconds, which fits an int. -1 passes
// because --delay-answer uses it for never; the --tone-pause check in main() rejects values below
// 1 itself.
bool parseDelay(const QString &text, int *delay)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < -1 || value > 24LL * 3600 * 1000)
        return false;
    *delay = int(value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    rv::modem::ModemOptions options;
    rv::modem::RadioOptions radioOptions;
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    rv::cli::Program program(
        QStringLiteral("ringvane-modem"), QStringLiteral("[--port PORT | --socket PATH] [--ready-file FILE] [--imsi DIGITS] [--delay-answer MS] [--tone-pause MS] | --imitation [--delay-answer MS] | --plug PATH"),
        QStringLiteral("The emulated phone's radio, which oFono's phonesim driver connects to on 127.0.0.1:PORT, with\n"
                       "the far end's controls on the session bus as com.fernhollow.Ringvane.Radio; or, with\n"
                       "--imitation, an imitation of oFono's voice-call API as org.ofono on the session bus."));
    program.option({{QStringLiteral("port")}, QStringLiteral("PORT"), QStringLiteral("the radio's port on 127.0.0.1 (default 0: any free port)")})
        .option({{QStringLiteral("socket")}, QStringLiteral("PATH"),
                 QStringLiteral("listen on the Unix socket PATH instead, for ModemManager (keep its folder the user's alone)")})
        .option({{QStringLiteral("ready-file")}, QStringLiteral("FILE"),
                 QStringLiteral("written with the port (or the socket's path) once the radio listens and its controls are up")})
        .option({{QStringLiteral("imsi")}, QStringLiteral("DIGITS"),
                 QStringLiteral("the SIM's IMSI, 15 digits (oFono keeps the SIM's state under it)")})
        .option({{QStringLiteral("delay-answer")}, QStringLiteral("MS"),
                 QStringLiteral("the far end answers a dialled call MS ms after it starts ringing; -1: never on its own (default 1500)")})
        .option({{QStringLiteral("tone-pause")}, QStringLiteral("MS"),
                 QStringLiteral("the far end hears a gap of MS ms or more between keyed tones as a pause (default 1000)")})
        .option({{QStringLiteral("plug")}, QStringLiteral("PATH"),
                 QStringLiteral("no radio: plug the radio listening on PATH into ModemManager on the system bus, and "
                                "unplug it when it stops listening, as a hot-plug would")})
        .option({{QStringLiteral("imitation")}, QString(),
                 QStringLiteral("no radio: an imitation of oFono's voice-call API as org.ofono on the session bus, for a machine "
                                "without oFono")});
    // parse() yields a status when the program should end here, and nothing when it should go on.
    if (const auto status = program.parse(arguments))
        return *status;
    const bool imitation = program.isSet(QStringLiteral("imitation"));
    const QString plugPath = program.value(QStringLiteral("plug"));
    if (program.isSet(QStringLiteral("plug")) && plugPath.isEmpty())
        return program.usageError(QStringLiteral("--plug needs a PATH"));
    quint16 port = 0;
    const QString readyFile = program.value(QStringLiteral("ready-file"));
    // The value is parsed only when its option is given, which leaves the default in place
    // otherwise. The options below work the same way.
    if (program.isSet(QStringLiteral("delay-answer")) &&
        !parseDelay(program.value(QStringLiteral("delay-answer")), &options.autoAnswerMs))
        return program.usageError(QStringLiteral("--delay-answer takes milliseconds from -1 to a day"));
    // The lower bound is tested after the parse has filled tonePauseMs; the other way round it
    // would test the default.
    if (program.isSet(QStringLiteral("tone-pause")) &&
        (!parseDelay(program.value(QStringLiteral("tone-pause")), &radioOptions.tonePauseMs) || radioOptions.tonePauseMs < 1))
        return program.usageError(QStringLiteral("--tone-pause takes milliseconds from 1 to a day"));
    if (program.isSet(QStringLiteral("port")) && !parsePort(program.value(QStringLiteral("port")), &port))
        return program.usageError(QStringLiteral("--port takes 0 to 65535"));
    if (program.isSet(QStringLiteral("imsi")) && !parseImsi(program.value(QStringLiteral("imsi")), &radioOptions.imsi))
        return program.usageError(QStringLiteral("--imsi takes 15 digits"));
    const QString socketPath = program.value(QStringLiteral("socket"));
    if (program.isSet(QStringLiteral("socket")) && socketPath.isEmpty())
        return program.usageError(QStringLiteral("--socket needs a PATH"));
    if (program.isSet(QStringLiteral("socket")) && program.isSet(QStringLiteral("port")))
        return program.usageError(QStringLiteral("--socket and --port are two ways to listen: give one"));
    if (program.isSet(QStringLiteral("ready-file")) && readyFile.isEmpty())
        return program.usageError(QStringLiteral("--ready-file needs a FILE"));
    // --delay-answer is not in this list because the imitation takes it too; the --plug test below
    // therefore names it separately.
    const bool radioOnly = program.isSet(QStringLiteral("port")) || program.isSet(QStringLiteral("socket")) ||
                           program.isSet(QStringLiteral("imsi")) || program.isSet(QStringLiteral("tone-pause")) ||
                           program.isSet(QStringLiteral("ready-file"));
    if (imitation && radioOnly)
        return program.usageError(QStringLiteral("--imitation has no radio: --port, --socket, --imsi, --tone-pause and --ready-file do not apply"));
    // Copied whether or not --delay-answer was given, so the value in ModemOptions replaces the
    // default in RadioOptions.
    radioOptions.autoAnswerMs = options.autoAnswerMs;
    if (!plugPath.isEmpty() && (imitation || radioOnly || program.isSet(QStringLiteral("delay-answer"))))
        return program.usageError(QStringLiteral("--plug watches a radio: it takes no other option"));

    rv::log::installProgramLog();
    QCoreApplication app(argc, argv);
    // The pair must exist before the handlers are installed further down, as onSignal() writes to
    // it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return fail(QStringLiteral("socketpair: ") + QString::fromLocal8Bit(std::strerror(errno)));
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // Runs in the event loop, where logging and quit() are allowed, which they are not in a signal
    // handler. One byte is read per activation; if another is waiting, the notifier fires again.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], &byte, 1);
        qCInfo(rv::modem::lcModem, "%s, shutting down", byte == SIGINT ? "SIGINT" : "SIGTERM");
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets the system calls that can be restarted resume after the handler, so fewer of them fail
    // with EINTR when a signal arrives.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    if (!plugPath.isEmpty())
        return runPlug(app, plugPath);
    if (!imitation)
        return runRadio(app, radioOptions, port, socketPath, readyFile);

    // Reached only with --imitation, as the two modes above return their own status.
    rv::modem::Modem modem(QDBusConnection::sessionBus(), options);
    QString error;
    if (!modem.start(&error))
        return fail(error);
    const int status = app.exec();
    // Runs once the event loop has ended, while app still exists.
    modem.stop();
    return status;
}

// ringvane-modem: the emulated phone's radio, which the oFono daemon drives over AT commands,
// and the far end of its calls. Where oFono is not installed, --imitation stands in for both:
// it answers as org.ofono on the session bus (on a real phone that name belongs to oFono on the
// system bus; the emulated phone runs on a private session bus, so it collides with nothing).
#include "DBusObjects.h"
#include "Modem.h"
#include "Radio.h"

#include "foundation/ProgramLog.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kUsage =
    "usage: ringvane-modem [--port PORT] [--ready-file FILE] [--imsi DIGITS] [--delay-answer MS]\n"
    "       ringvane-modem --imitation [--delay-answer MS]\n"
    "  the radio oFono's phonesim driver connects to, on 127.0.0.1:PORT (default 0: any free port),\n"
    "  with the far end's controls on the session bus as com.fernhollow.Ringvane.Radio\n"
    "  --ready-file FILE  written with the port once the radio listens and its controls are up\n"
    "  --imsi DIGITS      the SIM's IMSI, 15 digits (oFono keeps the SIM's state under it)\n"
    "  --delay-answer MS  the far end answers a dialled call MS ms after it starts ringing;\n"
    "                     -1: never on its own (default 1500)\n"
    "  --imitation        no radio: an imitation of oFono's voice-call API as org.ofono on the\n"
    "                     session bus, for a machine without oFono\n";

int signalPipe[2] = {-1, -1};

// Only an async-signal-safe write here; the event loop does the rest.
void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

bool parsePort(const char *text, quint16 *port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

bool parseImsi(const char *text, QString *imsi)
{
    const size_t length = std::strlen(text);
    if (length != 15 || std::strspn(text, "0123456789") != length)
        return false;
    *imsi = QString::fromLatin1(text);
    return true;
}

int fail(const QString &message)
{
    qCCritical(rv::modem::lcModem).noquote() << message;
    return 1;
}

// The radio and its controls; the port goes into the ready file once both are up.
int runRadio(QCoreApplication &app, const rv::modem::RadioOptions &options, quint16 port, const QString &readyFile)
{
    rv::modem::Radio radio(options);
    QString error;
    if (!radio.listen(port, &error))
        return fail(error);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus: ") + bus.lastError().message());
    rv::modem::registerOfonoTypes();
    rv::modem::SimulationObject control(&radio);
    if (!bus.registerObject(QLatin1String(rv::modem::kControlPath), &control))
        return fail(QStringLiteral("cannot export the far end's controls"));
    if (!rv::modem::claimName(bus, QLatin1String(rv::modem::kControlService), &error))
        return fail(error);
    if (!readyFile.isEmpty()) {
        QSaveFile ready(readyFile);
        if (!ready.open(QIODevice::WriteOnly) || ready.write(QByteArray::number(radio.port()) + '\n') < 0 || !ready.commit())
            return fail(QStringLiteral("cannot write %1").arg(readyFile));
    }
    const int status = app.exec();
    bus.unregisterObject(QLatin1String(rv::modem::kControlPath));
    return status;
}

bool parseDelay(const char *text, int *delay)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < -1 || value > 24L * 3600 * 1000)
        return false;
    *delay = int(value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    rv::modem::ModemOptions options;
    rv::modem::RadioOptions radioOptions;
    bool imitation = false, radioOnly = false;
    quint16 port = 0;
    QString readyFile;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        bool ok = false;
        if (!std::strcmp(arg, "--imitation")) {
            imitation = true;
            continue;
        }
        if (!std::strcmp(arg, "--delay-answer") && value)
            ok = parseDelay(value, &options.autoAnswerMs);
        else if (!std::strcmp(arg, "--port") && value)
            ok = radioOnly = parsePort(value, &port);
        else if (!std::strcmp(arg, "--imsi") && value)
            ok = radioOnly = parseImsi(value, &radioOptions.imsi);
        else if (!std::strcmp(arg, "--ready-file") && value && *value) {
            readyFile = QString::fromLocal8Bit(value);
            ok = radioOnly = true;
        }
        if (!ok) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        ++i;
    }
    if (imitation && radioOnly) {
        std::fputs("ringvane-modem: --imitation has no radio: --port, --imsi and --ready-file do not apply\n", stderr);
        return 2;
    }
    radioOptions.autoAnswerMs = options.autoAnswerMs;

    rv::log::installProgramLog();
    QCoreApplication app(argc, argv);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return fail(QStringLiteral("socketpair: ") + QString::fromLocal8Bit(std::strerror(errno)));
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], &byte, 1);
        qCInfo(rv::modem::lcModem, "%s, shutting down", byte == SIGINT ? "SIGINT" : "SIGTERM");
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    if (!imitation)
        return runRadio(app, radioOptions, port, readyFile);

    rv::modem::Modem modem(QDBusConnection::sessionBus(), options);
    QString error;
    if (!modem.start(&error))
        return fail(error);
    const int status = app.exec();
    modem.stop();
    return status;
}

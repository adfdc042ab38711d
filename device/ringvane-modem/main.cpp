// ringvane-modem: the emulated phone's telephony service. It answers as org.ofono on the
// session bus. That name belongs to the real telephony daemon on the *system* bus; the
// emulated phone and its tests run on a private session bus (dbus-run-session), so taking
// it there collides with nothing.
#include "Modem.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kUsage =
    "usage: ringvane-modem [--delay-answer MS]\n"
    "  --delay-answer MS  the far end answers a dialled call MS ms after it starts ringing;\n"
    "                     -1: never on its own (default 1500)\n";

int signalPipe[2] = {-1, -1};

// Only an async-signal-safe write here; the event loop does the rest.
void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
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
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--delay-answer") && i + 1 < argc && parseDelay(argv[i + 1], &options.autoAnswerMs)) {
            ++i;
            continue;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }

    QCoreApplication app(argc, argv);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("ringvane-modem: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], &byte, 1);
        std::fprintf(stderr, "ringvane-modem: %s, shutting down\n", byte == SIGINT ? "SIGINT" : "SIGTERM");
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    rv::modem::Modem modem(QDBusConnection::sessionBus(), options);
    QString error;
    if (!modem.start(&error)) {
        std::fprintf(stderr, "ringvane-modem: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    const int status = app.exec();
    modem.stop();
    return status;
}

// gv-service: a local HTTPS emulator of the Google Voice web service for tests and the demo.

#include "AccountBook.h"
#include "Certificates.h"
#include "ConnectionTracker.h"
#include "ControlApi.h"
#include "Faults.h"
#include "GvService.h"
#include "Journal.h"
#include "Log.h"
#include "ModemRinger.h"
#include "Router.h"
#include "Sessions.h"

#include "foundation/CommandLine.h"

#include <QFile>

#include "foundation/ProgramLog.h"

#include <httplib.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace rv::gvs {
// Defines the category that Log.h declares. Info and above are on by default, debug messages are
// off.
Q_LOGGING_CATEGORY(lcService, "ringvane.gv-service", QtInfoMsg)
} // namespace rv::gvs

namespace {

using rv::gvs::lcService;

constexpr int kWorkers = 32; // slow answers and idle keep-alive connections each hold one

// The values here stand for options that were not given; an empty string means the option is
// absent. parseOptions checks the ranges, so the rest of the program need not.
struct Options {
    std::string stateDir;
    std::string config;
    int port = 0;
    std::string readyFile;
    bool ringModem = false;
    std::string phoneNumber;
    int keepAliveSeconds = 5;
};

// Nothing, with the status to exit with, after --help, --version or a usage error.
std::variant<Options, int> parseOptions(int argc, char **argv)
{
    // Starts at 1 to leave out the program's own name.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    rv::cli::Program program(
        QStringLiteral("gv-service"),
        QStringLiteral("--state-dir DIR [--config FILE] [--port N] [--ready-file FILE] [--keep-alive-timeout S] [--ring-modem [--phone-number N]]"),
        QStringLiteral("A local HTTPS emulator of the Google Voice web service for tests and the demo."));
    program.option({{QStringLiteral("state-dir")}, QStringLiteral("DIR"),
                    QStringLiteral("test CA and server certificate (made on first start); clients trust DIR/ca.pem")})
        .option({{QStringLiteral("config")}, QStringLiteral("FILE"), QStringLiteral("accounts as JSON (default: the built-in demo account)")})
        .option({{QStringLiteral("port")}, QStringLiteral("N"), QStringLiteral("port on 127.0.0.1, 0 picks a free one (default 0)")})
        .option({{QStringLiteral("ready-file")}, QStringLiteral("FILE"), QStringLiteral("receives the base URL once the service listens")})
        .option({{QStringLiteral("keep-alive-timeout")}, QStringLiteral("S"),
                 QStringLiteral("seconds an idle kept-alive connection stays open (default 5)")})
        .option({{QStringLiteral("ring-modem")}, QString(),
                 QStringLiteral("an accepted callback rings the emulated phone (the far end that ringvane-modem plays, on the session bus)")})
        .option({{QStringLiteral("phone-number")}, QStringLiteral("N"),
                 QStringLiteral("the emulated phone's own number: only callbacks forwarded to it ring it")});
    if (const auto status = program.parse(arguments))
        return *status;
    Options o;
    o.stateDir = program.value(QStringLiteral("state-dir")).toStdString();
    o.config = program.value(QStringLiteral("config")).toStdString();
    o.readyFile = program.value(QStringLiteral("ready-file")).toStdString();
    o.ringModem = program.isSet(QStringLiteral("ring-modem"));
    o.phoneNumber = program.value(QStringLiteral("phone-number")).toStdString();
    // Read only when given, so the default survives. Text that is no number clears ok: "abc" and
    // "70000" are both refused, while "0" passes and keeps its meaning of any free port.
    if (program.isSet(QStringLiteral("port"))) {
        bool ok = false;
        const int port = program.value(QStringLiteral("port")).toInt(&ok);
        if (!ok || port < 0 || port > 65535)
            return program.usageError(QStringLiteral("--port takes 0 to 65535"));
        o.port = port;
    }
    if (program.isSet(QStringLiteral("keep-alive-timeout"))) {
        bool ok = false;
        const int seconds = program.value(QStringLiteral("keep-alive-timeout")).toInt(&ok);
        // Zero is refused here, unlike for the port: the shortest timeout is one second.
        if (!ok || seconds < 1 || seconds > 3600)
            return program.usageError(QStringLiteral("--keep-alive-timeout takes 1 to 3600 seconds"));
        o.keepAliveSeconds = seconds;
    }
    if (o.stateDir.empty())
        return program.usageError(QStringLiteral("--state-dir is required"));
    return o;
}

// Nothing means that the reason has already been logged, so the caller only has to exit. Without a
// path the built-in demo accounts are used.
std::optional<rv::gvs::AccountBook> loadAccounts(const std::string &path)
{
    if (path.empty())
        return rv::gvs::AccountBook::demo();
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcService, "cannot read %s", path.c_str());
        return std::nullopt;
    }
    std::string error;
    auto book = rv::gvs::AccountBook::fromJson(file.readAll(), &error);
    if (!book)
        qCCritical(lcService, "%s: %s", path.c_str(), error.c_str());
    return book;
}

// Temp file and rename, so a reader never sees half a URL.
bool writeReadyFile(const std::string &path, const std::string &url)
{
    // The temp file sits beside the target because rename cannot cross file systems, and the
    // process id keeps two instances from writing the same one: "/run/url" is first written as
    // "/run/url.tmp.1234".
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << url;
        // Output is buffered, so a failed open or write is certain to show only here. The block
        // then closes the file before it is renamed.
        if (!out.flush())
            return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace

// Exits with 2 when the accounts cannot be loaded, 1 when setup or listening fails and 0 after an
// orderly stop. The order of steps matters: signals are blocked before any thread of this function
// starts, all routes are bound before the server listens, and the URL is published only once the
// port is bound.
int main(int argc, char **argv)
{
    using namespace rv::gvs;

    rv::log::installProgramLog();
    const auto parsed = parseOptions(argc, argv);
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    // Points into parsed, which lives until main returns.
    const Options *options = &std::get<Options>(parsed);
    const auto book = loadAccounts(options->config);
    if (!book)
        return 2;
    std::string error;
    const auto identity = loadOrCreateIdentity(options->stateDir, &error);
    if (!identity) {
        qCCritical(lcService, "%s", error.c_str());
        return 1;
    }

    // A peer that hangs up mid-answer must not kill the service; signals for shutdown are
    // taken by one thread with sigwait, so every other thread blocks them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // New threads inherit this mask, so it has to be set before the worker pool and the stopper
    // exist. A thread that left these signals unblocked could receive one and end the process
    // without the cleanup below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ConnectionTracker tracker;
    // A false result from this callback leaves the server invalid, which is_valid reports below.
    httplib::SSLServer server([&](SSL_CTX &context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        return identity->applyTo(context) && tracker.install(context);
    });
    if (!server.is_valid()) {
        qCCritical(lcService, "TLS setup failed");
        return 1;
    }
    // httplib owns the returned pool and asks for it when listening starts, by which time the
    // signals are blocked.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(options->keepAliveSeconds);
    // 1 << 20 is 1048576 bytes; httplib refuses larger request bodies.
    server.set_payload_max_length(1 << 20);

    // The router, the service and the control interface work on these same objects, so a fault or
    // an expiry set through the control interface affects the requests that follow. They are
    // destroyed before the server, which is in order because listening, and with it every worker,
    // has ended by then.
    Sessions sessions;
    Journal journal;
    FaultTable faults;
    Pause pause;
    Router router(server, faults, journal, tracker, pause);
    // Declared after the journal: its rings finish before the journal goes.
    std::unique_ptr<ModemRinger> ringer;
    if (options->ringModem) {
        ringer = std::make_unique<ModemRinger>(*book, journal, options->phoneNumber);
        // Captures the ringer variable by reference, so it must stay filled while requests are
        // served. The hook is set before listening starts, so no callback can come too early for
        // it.
        journal.setCallbackHook([&ringer](const CallbackRecord &record) { ringer->callbackAccepted(record); });
    }
    GvService service(*book, sessions, journal);
    service.install(router);
    installControlApi(server, ControlContext{journal, faults, sessions, tracker, pause, router});
    router.finish();

    int port = options->port;
    // The two bind calls report failure differently, one with a negative port and the other with
    // false; both end up as port <= 0. The message below prints the port asked for, so it shows 0
    // when any free port would have done.
    if (port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        qCCritical(lcService, "cannot listen on 127.0.0.1:%d", options->port);
        return 1;
    }
    // The socket already accepts connections into its queue after the bind, so a client that reads
    // the URL at once can connect before the workers run.
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    if (!options->readyFile.empty() && !writeReadyFile(options->readyFile, url)) {
        qCCritical(lcService, "cannot write %s", options->readyFile.c_str());
        return 1;
    }
    // endl flushes, so a parent reading through a pipe gets the URL right away.
    std::cout << url << std::endl;
    qCInfo(lcService, "listening on %s", url.c_str());

    std::atomic<bool> listenEnded{false};
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        // Comes first because the server's stop waits for its workers, and a slow answer would
        // hold one for up to a minute.
        pause.stop();
        // A signal may come before listen has started; stop() only acts on a running server.
        while (!listenEnded.load()) {
            // Keeps trying until the server runs or listening has ended, so a signal that arrives
            // just before the listen call is not lost.
            if (server.is_running()) {
                server.stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // Blocks until the stopper stops the server or listening fails.
    const bool listened = server.listen_after_bind();
    // Must precede the signal: a stopper woken with the flag still false would find no running
    // server and could go round its loop once more.
    listenEnded.store(true);
    // The signal is blocked in the stopper too, so it waits there for sigwait and does not end the
    // process.
    pthread_kill(stopper.native_handle(), SIGTERM); // wakes the stopper if no signal came
    stopper.join();

    // Removed so that nobody finds the URL of a service that is gone.
    if (!options->readyFile.empty())
        std::remove(options->readyFile.c_str());
    return listened ? 0 : 1;
}

// Starting and stopping the emulated phone as a user does, and what the tool says when it cannot.
#include "EmulatedPhone.h"
#include "OfonoDaemon.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::EmulatedPhone;


// Alive and not a zombie waiting for its reaper.
bool alive(qint64 pid)
{
    // Signal 0 sends nothing and only asks whether the pid can be signalled. The guard comes first
    // because kill() takes 0 as the caller's own process group and -1 as every process it may
    // reach; 0 is also what toInteger() gives for a missing pid, so such an entry reads as not
    // alive.
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process can end between the kill() and this open, and then its /proc folder is gone;
    // that counts as ended.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "812 (ofonod) Z 1" the last ')' is at index 11 and the state letter two
    // further on, at 13.
    const qsizetype close = line.lastIndexOf(')');
    // A line too short to hold a state letter counts as alive, so a wait for the process to end
    // runs into its timeout instead of passing on data it could not read.
    return !(close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z');
}

TEST(Device, StartsOnceAnswersTheToolAndStopsEverything)
{
    EmulatedPhone device;
    QString why;
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    // Taken while the device runs: the stop removes the state file, and the loop after it still
    // needs these names and pids.
    const QJsonArray processes = device.state().value(QStringLiteral("processes")).toArray();
    QStringList names;
    for (const QJsonValue &p : processes)
        names << p[QStringLiteral("name")].toString();
    // oFono on a system bus of its own over the radio, or the imitation where oFono is not installed.
    // With RINGVANE_TELEPHONY=modemmanager: ModemManager on that bus, and the radio's plug.
    const QString telephony = device.state().value(QStringLiteral("telephony")).toString();
    // This is what the device says it chose; the two checks below hold it against the environment
    // variable and the installed daemon, so a silent fall back to another telephony fails here and
    // not in some later step.
    const bool ofono = telephony == QLatin1String("ofono");
    const bool modemManager = qEnvironmentVariable("RINGVANE_TELEPHONY") == QLatin1String("modemmanager");
    EXPECT_EQ(modemManager, telephony == QLatin1String("modemmanager"));
    EXPECT_EQ(ofono, !modemManager && !rv::ofono::findOfonod().isEmpty()
                         && qEnvironmentVariable("RINGVANE_TELEPHONY") != QLatin1String("imitation"));
    // The comparison below is of whole lists, so the order in which the state file records the
    // programs counts as well as their names: seven with oFono, eight with ModemManager, five with
    // the imitation.
    const QStringList expected =
        ofono          ? QStringList{"dbus-daemon", "gv-service", "system-bus", "ringvane-modem", "ofonod", "SpringBoard", "MobilePhone"}
        : modemManager ? QStringList{"dbus-daemon", "gv-service", "system-bus", "ringvane-modem", "ModemManager", "radio-plug",
                                     "SpringBoard", "MobilePhone"}
                       : QStringList{"dbus-daemon", "gv-service", "ringvane-modem", "SpringBoard", "MobilePhone"};
    EXPECT_EQ(names, expected);
    const QString radioSocket = device.root() + QStringLiteral("/var/run/ringvane/radio/at");
    // Qt reports the owner's bits and, separately, those of the current user, so both pairs are
    // masked out. Whatever is left, a group or other bit or an execute bit, makes the result
    // differ from the empty set.
    if (modemManager) {
        // The radio's socket is the device user's alone, in a folder of the user's alone.
        EXPECT_EQ(QFileInfo(radioSocket).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                  QFile::Permissions());
        // On a folder the execute bit is the right to pass through it, so without it for group and
        // others the socket inside cannot be reached by its path, whatever the socket's own mode.
        EXPECT_EQ(QFileInfo(QFileInfo(radioSocket).path()).permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup),
                  QFile::Permissions());
    }
    // Read before the stop for the same reason as the program list: simState() looks for folders
    // that start with this number, and it is called again once the state file is gone.
    const QString imsi = device.state().value(QStringLiteral("imsi")).toString();
    auto simState = [&] {
        return QDir(QLatin1String(rv::ofono::kStorageDir)).entryList({imsi + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    };
    if (ofono) {
        EXPECT_EQ(imsi, rv::ofono::imsiFor(device.root()));
        EXPECT_FALSE(simState().isEmpty()) << "oFono keeps the SIM's state while the device runs";
    }

    const e2e::Run status = device.ringvane({QStringLiteral("device"), QStringLiteral("status")});
    EXPECT_EQ(status.status, 0) << status.out.toStdString();
    // The match is case sensitive and starts with a space, so a program reported as "NOT RUNNING"
    // is not counted. With oFono the text must hold seven matches, one for each expected program.
    EXPECT_EQ(status.out.count(QStringLiteral(" running")), expected.size()) << status.out.toStdString();

    // The same request twice over, told apart by one option: a plain start on a running device is
    // an error with status 1, while --if-stopped makes it a success that starts nothing.
    const e2e::Run again = device.ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), device.root()});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.contains(QLatin1String("already running"))) << again.err.toStdString();
    // The desktop launcher's start: the running device is what it wanted.
    const e2e::Run launcher = device.ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--if-stopped")});
    EXPECT_EQ(launcher.status, 0) << launcher.err.toStdString();
    EXPECT_EQ(launcher.out, QStringLiteral("device already running (root %1)\n").arg(device.root()));

    // Other commands find the running phone through its state file.
    const e2e::Run screen = device.ringvane({QStringLiteral("phone"), QStringLiteral("screen")});
    EXPECT_EQ(screen.status, 0) << screen.err.toStdString();
    EXPECT_TRUE(screen.out.startsWith(QLatin1String("screen: keypad"))) << screen.out.toStdString();
    const e2e::Run shot = device.ringvane({QStringLiteral("phone"), QStringLiteral("screenshot"), device.root() + QStringLiteral("/shot.png")});
    EXPECT_EQ(shot.status, 0) << shot.err.toStdString();
    QFile png(device.root() + QStringLiteral("/shot.png"));
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    // A PNG file opens with an eight-byte signature, of which the first four bytes are compared.
    // The hex escape ends at 'P' because that is no hex digit; a letter from A to F there would
    // have been read as part of the number.
    EXPECT_TRUE(png.read(8).startsWith("\x89PNG"));

    const e2e::Run stop = device.stop();
    EXPECT_EQ(stop.status, 0) << stop.err.toStdString();
    // The stop may return shortly before the last process is reaped, so each pid gets up to five
    // seconds; alive() already takes a zombie for ended.
    for (const QJsonValue &p : processes)
        EXPECT_TRUE(e2e::waitUntil([&] { return !alive(p[QStringLiteral("pid")].toInteger()); }, 5000))
            << p[QStringLiteral("name")].toString().toStdString() << " still runs";
    EXPECT_FALSE(QFile::exists(device.root() + QStringLiteral("/var/run/ringvane/device.json")));
    if (ofono) {
        EXPECT_TRUE(simState().isEmpty()) << "oFono's state for the device's SIM is gone";
    }
    EXPECT_FALSE(QFileInfo::exists(radioSocket));
    const e2e::Run after = device.ringvane({QStringLiteral("device"), QStringLiteral("status")});
    EXPECT_EQ(after.status, 1);
    EXPECT_TRUE(after.out.contains(QLatin1String("not running")));
}

TEST(Device, ProgramsLogTimedLevelledLinesAndKeepThePreviousRun)
{
    // Two full runs on one root are needed: the first leaves the logs, and the second start moves
    // them aside to the names ending in \".1\" that are read below.
    EmulatedPhone device;
    QString why;
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    ASSERT_EQ(device.stop().status, 0);
    const e2e::Run second = device.ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), device.root()});
    ASSERT_EQ(second.status, 0) << second.err.toStdString();
    ASSERT_EQ(device.stop().status, 0);

    // A line must carry a time to the millisecond with its zone (Z or an offset such as +02:00), a
    // level, and a category without spaces that ends in a colon and a space. Anything a program
    // writes without this prefix fails the test, since the lines are matched one by one further
    // down.
    static const QRegularExpression line(QStringLiteral(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) (debug|info|warning|critical|fatal) \S+: )"));
    const QDir logs(device.root() + QStringLiteral("/var/log/ringvane"));
    struct Case {
        const char *log;
        const char *says; // a line each run writes
    };
    // Each phrase is one that a run writes once, so a count of 1 in a file shows that it holds one
    // run: 0 would mean the run is missing, 2 that the second run was appended to the first. The
    // phrase for the web service stops before the port number, which may differ between runs. Two
    // of them are written at shutdown, so both runs must have been stopped before the files are
    // read.
    const Case cases[] = {
        {"device.log", "info ringvane.device: device stopped"},
        {"gv-service.log", "info ringvane.gv-service: listening on https://127.0.0.1:"},
        {"ringvane-modem.log", "info ringvane.modem: SIGTERM, shutting down"},
        {"SpringBoard.log", "info ringvane.host: com.apple.springboard ready as com.fernhollow.Ringvane.Host.SpringBoard"},
        {"MobilePhone.log", "info ringvane.host: com.apple.mobilephone ready as com.fernhollow.Ringvane.Host.MobilePhone"},
    };
    for (const Case &c : cases) {
        for (const QString &name : {QString::fromLatin1(c.log), QString::fromLatin1(c.log) + QStringLiteral(".1")}) {
            SCOPED_TRACE(name.toStdString());
            QFile file(logs.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "each run's log, the previous one kept";
            const QString text = QString::fromUtf8(file.readAll());
            EXPECT_EQ(text.count(QLatin1String(c.says)), 1) << text.toStdString();
            // The newline that ends the last line would give an empty part, which the pattern
            // could not match; empty parts are skipped for that reason.
            for (const QString &l : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
        }
    }
    EXPECT_FALSE(logs.exists(QStringLiteral("device.log.2"))) << "one run back only";
}

// What device start writes under the root is written anew: a FIFO planted at the tweak's
// filter does not hold it up, and a link planted at the filter or the state file is replaced,
// not written through.
TEST(Device, PlantedFifoAndLinksAreReplacedNotOpened)
{
    EmulatedPhone device;
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    {
        // The inner block matters: leaving it closes the file, which flushes the text to disk
        // before the device starts.
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    const QDir root(device.root());
    const QString filter = root.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries/RingvanePro.plist"));
    const QString state = root.filePath(QStringLiteral("var/run/ringvane/device.json"));
    // Neither mkfifo() nor symlink() makes parent folders, and the device has not yet run on this
    // root to make them.
    for (const QString &path : {filter, state})
        QDir().mkpath(QFileInfo(path).path());
    // Opening a FIFO for writing blocks until a reader opens it, and here none ever does; a start
    // that opened the existing path to write it would hang at this point.
    ASSERT_EQ(::mkfifo(QFile::encodeName(filter).constData(), 0600), 0);
    // symlink() takes the target first and the link second. The target exists, so a write through
    // the link would succeed and show up as changed text in the victim file.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(state).constData()), 0);
    QString why;
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    for (const QString &path : {filter, state}) {
        const QFileInfo info(path);
        // Both halves are needed: isFile() follows a link and would be true for one that points at
        // the victim, while the FIFO is no link and is caught by isFile().
        EXPECT_TRUE(info.isFile() && !info.isSymLink()) << path.toStdString();
        EXPECT_EQ((info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)).toInt(), 0)
            << path.toStdString();
    }
    // The victim is read after the stop, not just after the start, so the check also covers the
    // state file's rewriting and its removal when the device goes down.
    ASSERT_EQ(device.stop().status, 0);
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("precious"));
}

TEST(Device, MissingProgramIsNamedAndNothingStarts)
{
    QTemporaryDir lonely; // the tool without the programs it starts
    const QString tool = lonely.filePath(QStringLiteral("ringvane"));
    // A copy and not a link: on Linux a program started through a symbolic link finds the link's
    // target when it asks for its own executable path, and would then no longer be alone in its
    // folder.
    ASSERT_TRUE(QFile::copy(e2e::bin("ringvane"), tool));
    QProcess p;
    p.start(tool, {QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), lonely.filePath(QStringLiteral("root"))});
    ASSERT_TRUE(p.waitForFinished(30000));
    // The start must fail before it records anything, so besides the message the test looks for
    // the absence of a state file under the root it was given.
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardError().contains("ringvane-host is missing"));
    EXPECT_FALSE(QFile::exists(lonely.filePath(QStringLiteral("root/var/run/ringvane/device.json"))));
}

// Whether any process still mentions the path on its command line.
bool anyProcessMentions(const QString &path)
{
    // The search is a plain byte match over the whole command line, so the path is found inside a
    // longer argument too, and \"/tmp/a\" would also match \"/tmp/ab\". Callers pass the path of a
    // temporary folder of their own, which keeps other processes out of the answer.
    const QByteArray needle = QFile::encodeName(path);
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        // /proc also holds folders such as \"sys\" whose names are not numbers; toLongLong()
        // reports those through its flag. Zombies are left out here, as they no longer run
        // anything.
        if (!number || !alive(id))
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The process may have ended since the folder was listed; a file that does not open then
        // counts as no mention, and the search goes on.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            return true;
    }
    return false;
}

TEST(Device, ProgramThatFailsToStartIsReportedWithItsLogAndTheRestStopped)
{
    // The real programs, but a modem that cannot come up.
    QTemporaryDir install;
    const QDir dir(install.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("bin")));
    ASSERT_TRUE(QFile::link(QStringLiteral(RINGVANE_LIB_DIR), dir.filePath(QStringLiteral("lib"))));
    // The tool itself is copied so that its own path lies in this tree, next to the script written
    // below in the modem's place; the host and the web service are used unchanged and can be
    // links.
    ASSERT_TRUE(QFile::copy(e2e::bin("ringvane"), dir.filePath(QStringLiteral("bin/ringvane"))));
    for (const char *program : {"ringvane-host", "gv-service"})
        ASSERT_TRUE(QFile::link(e2e::bin(program), dir.filePath(QStringLiteral("bin/") + QLatin1String(program))));
    QFile modem(dir.filePath(QStringLiteral("bin/ringvane-modem")));
    ASSERT_TRUE(modem.open(QIODevice::WriteOnly));
    // The script writes one line to its error output and exits with 1. The test later finds that
    // same line in the tool's own error text, which shows that the failed program's output reaches
    // the user.
    modem.write("#!/bin/sh\necho 'ringvane-modem: no radio on this bus' >&2\nexit 1\n");
    // Closed before it is run, because Linux refuses to execute a file that is still open for
    // writing. The execute permission is set next, as a newly created file has none.
    modem.close();
    modem.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString root = dir.filePath(QStringLiteral("root"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this the start could pick up the session bus of whoever runs the tests; the private
    // bus is part of what is started here and has to be stopped again after the failure.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    p.setProcessEnvironment(env);
    p.start(dir.filePath(QStringLiteral("bin/ringvane")), {QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), root});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(err.contains(QLatin1String("ringvane-modem ended"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("no radio on this bus"))) << "the last lines of its log";
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/var/run/ringvane/device.json")));
    // The state file is already gone, so no pids can be read from it; looking for the root on the
    // command lines of running processes finds leftovers without them.
    EXPECT_TRUE(e2e::waitUntil([&] { return !anyProcessMentions(root); }, 10000)) << "the service started first is stopped";
}

TEST(Device, UnusableBusIsRefusedAndLeavesNoState)
{
    EmulatedPhone device;
    // The address is well formed but names a socket that does not exist, so the failure comes from
    // connecting and gives status 1, not the 2 of a usage error.
    const e2e::Run run = device.ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), device.root(),
                                     QStringLiteral("--bus"), QStringLiteral("unix:path=") + device.root() + QStringLiteral("/no-bus")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QLatin1String("cannot connect to the bus"))) << run.err.toStdString();
    EXPECT_FALSE(QFile::exists(device.root() + QStringLiteral("/var/run/ringvane/device.json")));
}

TEST(Device, UsageErrorsAndAnAbsentPhone)
{
    EmulatedPhone device; // never started
    // The table fixes the meaning of the exit status: 2 for a command line that is wrong in
    // itself, 1 for a valid command that needs a running phone and finds none, 0 where there is
    // nothing left to do. So \"phone frobnicate\" gives 2 and \"phone screen\" 1, while stopping a
    // stopped device succeeds. No case starts anything, so their order does not matter.
    const struct {
        QStringList args;
        int status;
    } cases[] = {
        {{QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--bogus")}, 2},
        {{QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--answer-delay"), QStringLiteral("soon")}, 2},
        {{QStringLiteral("device"), QStringLiteral("notify")}, 2},
        {{QStringLiteral("phone"), QStringLiteral("dial")}, 2},
        {{QStringLiteral("phone"), QStringLiteral("frobnicate")}, 2},
        {{QStringLiteral("phone"), QStringLiteral("screen")}, 1},
        {{QStringLiteral("device"), QStringLiteral("status")}, 1},
        {{QStringLiteral("device"), QStringLiteral("stop")}, 0},
    };
    for (const auto &c : cases) {
        const e2e::Run run = device.ringvane(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.join(' ').toStdString() << ": " << run.err.toStdString();
    }
}

} // namespace

namespace {

// The tool with nothing of a device in its environment (HOME inside `home`).
e2e::Run bareTool(const QStringList &args, const QString &home)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With XDG_DATA_HOME gone too, the default root falls under HOME, in .local/share; one test
    // below checks for that very path in an error message.
    for (const char *name : {"RINGVANE_ROOT", "DBUS_SESSION_BUS_ADDRESS", "RINGVANE_GV_BASE_URL", "RINGVANE_GV_CA_FILE", "XDG_DATA_HOME"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), home);
    p.setProcessEnvironment(env);
    p.start(e2e::bin("ringvane"), args);
    // After 90 seconds the tool is killed and waited for, so that no child outlives the call. A
    // killed or crashed tool reports status -1, which differs from every exit code the tests
    // expect.
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

QJsonObject stateOf(const QString &root)
{
    QFile file(root + QStringLiteral("/var/run/ringvane/device.json"));
    // A missing file gives an empty object, and so does one that does not parse. Reading
    // \"processes\" from it yields an empty array, so a caller that polls during a start sees no
    // programs yet instead of an error.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(Device, AnotherRootIsReachedWithItsOptionAndADeadHostIsNamed)
{
    QTemporaryDir home;
    QTemporaryDir dir;
    const QString root = dir.path();
    // The option follows the command here and comes before it in the calls below; the tool has to
    // take --root in both places.
    const e2e::Run start = bareTool({"device", "start", "--root", root, "--answer-delay", "150"}, home.path());
    ASSERT_EQ(start.status, 0) << start.err.toStdString();
    EXPECT_TRUE(start.out.contains(QStringLiteral("reach it    ringvane --root ") + root)) << start.out.toStdString();

    EXPECT_EQ(bareTool({"--root", root, "phone", "screen"}, home.path()).status, 0);
    // The same command without --root: it looks under the empty temporary HOME, where no device
    // was started, although one is running elsewhere.
    const e2e::Run elsewhere = bareTool({"phone", "screen"}, home.path());
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_TRUE(elsewhere.err.contains(home.path() + QStringLiteral("/.local/share/ringvane/device (the default root)")))
        << elsewhere.err.toStdString();

    // The phone application host dies: named in plain words, with its log and the next step.
    qint64 phonePid = 0;
    for (const QJsonValue &p : stateOf(root).value(QStringLiteral("processes")).toArray())
        if (p[QStringLiteral("name")].toString() == QLatin1String("MobilePhone"))
            phonePid = p[QStringLiteral("pid")].toInteger();
    // If the program was not found the pid is still 0, and kill() would then send SIGKILL to the
    // test's own process group; the check has to come before the signal.
    ASSERT_GT(phonePid, 1);
    ::kill(static_cast<pid_t>(phonePid), SIGKILL);
    // kill() returns before the process has ended, so the next command could still find the host
    // answering if it ran at once.
    ASSERT_TRUE(e2e::waitUntil([&] { return !alive(phonePid); }, 10000));
    const e2e::Run screen = bareTool({"--root", root, "phone", "screen"}, home.path());
    EXPECT_EQ(screen.status, 1);
    for (const QString &part : {QStringLiteral("the phone application host (MobilePhone) has stopped"),
                                root + QStringLiteral("/var/log/ringvane/MobilePhone.log"),
                                QStringLiteral("ringvane --root ") + root + QStringLiteral(" device start --if-stopped")})
        EXPECT_TRUE(screen.err.contains(part)) << part.toStdString() << "\n" << screen.err.toStdString();
    EXPECT_FALSE(screen.err.contains(QLatin1String(".service files"))) << "no D-Bus jargon";
    const e2e::Run status = bareTool({"--root", root, "device", "status", "--json"}, home.path());
    EXPECT_EQ(status.status, 1);
    // The default of true makes the check strict: output that is not JSON, or has no \"running\"
    // field, counts as running and fails.
    EXPECT_FALSE(QJsonDocument::fromJson(status.out.toUtf8()).object().value(QStringLiteral("running")).toBool(true));
    // Half a device is not the running one a launcher may leave alone: a plain start names it
    // and the way out for this very root; the launcher's start makes it whole again.
    const e2e::Run plain = bareTool({"--root", root, "device", "start"}, home.path());
    EXPECT_EQ(plain.status, 1);
    for (const QString &part : {QStringLiteral("is half running: MobilePhone ended"),
                                QStringLiteral("'ringvane --root ") + root + QStringLiteral(" device start --if-stopped'")})
        EXPECT_TRUE(plain.err.contains(part)) << part.toStdString() << "\n" << plain.err.toStdString();
    const e2e::Run launcher = bareTool({"--root", root, "device", "start", "--if-stopped"}, home.path());
    EXPECT_EQ(launcher.status, 0) << launcher.err.toStdString();
    EXPECT_TRUE(launcher.out.contains(QLatin1String("was half running (MobilePhone ended)"))) << launcher.out.toStdString();
    // The screen is asked again because it needs the very host that was killed, and the status
    // after it because it covers the other programs as well.
    EXPECT_EQ(bareTool({"--root", root, "phone", "screen"}, home.path()).status, 0);
    EXPECT_EQ(bareTool({"--root", root, "device", "status"}, home.path()).status, 0);

    EXPECT_EQ(bareTool({"--root", root, "device", "stop"}, home.path()).status, 0);
    EXPECT_TRUE(e2e::waitUntil([&] { return !anyProcessMentions(root); }, 15000));
}

// The signal goes out once the state file lists at least that many programs. {SIGTERM, 3} waits
// for three entries; as the file is polled, a fourth may have been added by then, which the checks
// allow for because they do not depend on the exact moment.
struct Interruption {
    int signal;
    int afterPrograms; // recorded in the state file before the signal is sent; -1: the last host
};

TEST(Device, AnInterruptedStartStopsEverythingItStartedAndLeavesNoState)
{
    // The last case lands while the phone application, the last program, comes up.
    const Interruption cases[] = {{SIGINT, 1}, {SIGTERM, 3}, {SIGHUP, 4}, {SIGINT, -1}};
    for (const Interruption &c : cases) {
        SCOPED_TRACE(c.signal);
        QTemporaryDir dir;
        const QString root = dir.path();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("RINGVANE_ROOT"));
        p.setProcessEnvironment(env);
        // Started directly and not through bareTool(), which returns after the tool has ended; the
        // signal needs its pid while it is still at work.
        p.start(e2e::bin("ringvane"), {"device", "start", "--root", root});
        ASSERT_TRUE(p.waitForStarted());
        ASSERT_TRUE(e2e::waitUntil(
            [&] {
                const QJsonArray processes = stateOf(root).value(QStringLiteral("processes")).toArray();
                if (c.afterPrograms >= 0)
                    return processes.size() >= c.afterPrograms;
                return !processes.isEmpty() && processes.last()[QStringLiteral("name")].toString() == QLatin1String("MobilePhone");
            },
            30000));
        ::kill(static_cast<pid_t>(p.processId()), c.signal);
        ASSERT_TRUE(p.waitForFinished(60000));
        // QProcess reports CrashExit when a child dies of a signal. A handler that cleaned up and
        // then called exit(130) would give NormalExit, so the tool has to end by the signal itself
        // after its clean-up. Shells rely on this to tell an interrupted command from one that
        // failed.
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << "it ends by the signal, as an uncaught one would";
        EXPECT_TRUE(p.readAllStandardError().contains("interrupted"));
        EXPECT_FALSE(QFile::exists(root + QStringLiteral("/var/run/ringvane/device.json")));
        EXPECT_TRUE(e2e::waitUntil([&] { return !anyProcessMentions(root); }, 15000)) << "a program of the device still runs";
    }
}

TEST(Device, ANameSomeoneElseHoldsOnASharedBusIsRefusedBeforeAnythingStarts)
{
    QProcess daemon;
    // --nofork keeps the daemon a child of this test, so the kill() at the end reaches it. It
    // prints its address on standard output, and the wait for that line is also the wait for the
    // bus to be ready.
    daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    // org.ofono is on the shared bus only with the imitation; the oFono daemon has a bus of its own.
    const std::pair<const char *, QStringList> cases[] = {{"org.ofono", {"--telephony", "imitation"}},
                                                          {"com.fernhollow.RingvanePro.SpringBoard", {}}};
    for (const auto &[name, telephony] : cases) {
        SCOPED_TRACE(name);
        // The name is held by a connection of this test process, which is why the error is
        // expected to give the test's own pid as the owner.
        QDBusConnection squatter = QDBusConnection::connectToBus(address, QStringLiteral("squatter"));
        ASSERT_TRUE(squatter.registerService(QLatin1String(name)));
        QTemporaryDir dir;
        const e2e::Run run = bareTool(QStringList{"device", "start", "--root", dir.path(), "--bus", address} + telephony, dir.path());
        if (run.status == 0) // started after all: stop it, so a failure leaves nothing running
            bareTool({"device", "stop", "--root", dir.path()}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.contains(QStringLiteral("the name %1 on the bus").arg(QLatin1String(name)))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("already owned by pid %1").arg(QCoreApplication::applicationPid())))
            << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("var/run/ringvane/device.json"))));
        EXPECT_TRUE(e2e::waitUntil([&] { return !anyProcessMentions(dir.path()); }, 10000));
        // connectToBus() returns the existing connection when its name is already in use, so
        // without this the next round would go on with the old one, which still holds the first
        // name. The connection closes when squatter goes out of scope at the end of the round.
        QDBusConnection::disconnectFromBus(QStringLiteral("squatter"));
    }
    daemon.kill();
    daemon.waitForFinished();
}

// The check before the start is not the last word: a name taken on a shared bus while the device
// comes up (here the home screen's call-info sender, as soon as the radio is there) fails the
// start, naming who took it, and nothing is left running.
TEST(Device, ANameTakenWhileTheDeviceStartsFailsTheStart)
{
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    // Connected before the start begins, so that once the radio appears a single call is enough to
    // take the name; connecting at that point would lose time in the race with the home screen.
    QDBusConnection squatter = QDBusConnection::connectToBus(address, QStringLiteral("late-squatter"));
    ASSERT_TRUE(squatter.isConnected());
    QTemporaryDir dir;
    QProcess start;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"RINGVANE_ROOT", "DBUS_SESSION_BUS_ADDRESS", "RINGVANE_GV_BASE_URL", "RINGVANE_GV_CA_FILE"})
        env.remove(QLatin1String(name));
    start.setProcessEnvironment(env);
    start.start(e2e::bin("ringvane"), {"device", "start", "--root", dir.path(), "--bus", address});
    // The radio's name on the bus marks a point in the middle of the start: the check of the names
    // has passed, and the home screen, which comes after the modem, has not yet claimed its own.
    ASSERT_TRUE(e2e::waitUntil([&] { return squatter.interface()->isServiceRegistered(QStringLiteral("com.fernhollow.Ringvane.Radio")).value(); },
                               30000));
    // The result is kept and asserted further down, after the start has ended and any device that
    // did come up has been stopped. An ASSERT here would leave the test with the start still
    // running.
    const bool taken = squatter.registerService(QStringLiteral("com.fernhollow.RingvanePro.SpringBoard"));
    ASSERT_TRUE(start.waitForFinished(90000));
    const QString err = QString::fromUtf8(start.readAllStandardError());
    if (start.exitCode() == 0)
        bareTool({"device", "stop", "--root", dir.path()}, dir.path());
    ASSERT_TRUE(taken) << "the home screen took its name first";
    EXPECT_EQ(start.exitCode(), 1);
    EXPECT_TRUE(err.contains(QStringLiteral("com.fernhollow.RingvanePro.SpringBoard on the bus %1 was taken by pid %2")
                                 .arg(address)
                                 .arg(QCoreApplication::applicationPid())))
        << err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("var/run/ringvane/device.json"))));
    EXPECT_TRUE(e2e::waitUntil([&] { return !anyProcessMentions(dir.path()); }, 10000));
    QDBusConnection::disconnectFromBus(QStringLiteral("late-squatter"));
    daemon.kill();
    daemon.waitForFinished();
}

} // namespace

namespace {

// Keyed by name, since the pids change from one run to the next. A QMap keeps its keys sorted, so
// two runs compare equal by their programs whatever the order in the state file.
QMap<QString, qint64> pidsOf(const QString &root)
{
    QMap<QString, qint64> pids;
    for (const QJsonValue &p : stateOf(root).value(QStringLiteral("processes")).toArray())
        pids.insert(p[QStringLiteral("name")].toString(), p[QStringLiteral("pid")].toInteger());
    return pids;
}

// The tweak switched off (Enabled) before the start: the hosts load it, it hooks nothing and
// takes none of its names, and the phone still starts and dials through the carrier.
TEST(Device, StartsWithTheTweakOffAndDialsThroughTheCarrier)
{
    EmulatedPhone device;
    // Set while the device is stopped, so the setting is in the files when the hosts start and
    // read it.
    const e2e::Run off = device.ringvane({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("thisTweak"), QStringLiteral("false")});
    ASSERT_EQ(off.status, 0) << off.err.toStdString();
    QString why;
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    // The home screen and the phone are separate processes, each with its own hooks, so both are
    // asked.
    for (const QString &role : {e2e::kHome, e2e::kPhone})
        EXPECT_TRUE(device.host(role, QStringLiteral("Hooks")).arguments().value(0).toStringList().isEmpty()) << role.toStdString();
    const e2e::Run dial = device.ringvane({QStringLiteral("phone"), QStringLiteral("dial"), QStringLiteral("2125551212")});
    EXPECT_EQ(dial.status, 0) << dial.out.toStdString() << dial.err.toStdString();
    // The command can return before the modem has the call in its history; waiting for an entry
    // also makes first() on the next line valid.
    ASSERT_TRUE(e2e::waitUntil([&] { return !device.modemHistory().isEmpty(); }));
    EXPECT_EQ(device.modemHistory().first().value(QStringLiteral("number")).toString(), QStringLiteral("2125551212"));
    device.hangupAll();

    // Switched on now: `route` answers from the files, and says the running phone does not yet.
    ASSERT_EQ(device.ringvane({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("thisTweak"), QStringLiteral("true")}).status, 0);
    const e2e::Run route = device.ringvane({QStringLiteral("route"), QStringLiteral("2125551212")});
    EXPECT_EQ(route.status, 0) << route.err.toStdString();
    EXPECT_TRUE(route.out.contains(QLatin1String("running phone:  the running phone started with the tweak off: it leaves every call "
                                                 "to the carrier until it restarts")))
        << route.out.toStdString();
    const e2e::Run json = device.ringvane({QStringLiteral("route"), QStringLiteral("--json"), QStringLiteral("2125551212")});
    // The JSON output is an array, of which the entry for the one number given is the first.
    const QJsonObject running = QJsonDocument::fromJson(json.out.toUtf8()).array().at(0)[QStringLiteral("runningPhone")].toObject();
    // Whole objects are compared, so an extra or missing key fails too. It says false although the
    // file now says true, because it describes the running phone. The outer parentheses keep the
    // preprocessor from splitting the macro's argument at the commas inside the braces.
    EXPECT_EQ(running, (QJsonObject{{QStringLiteral("thisTweak"), false}, {QStringLiteral("omnigv"), false}}));
    EXPECT_EQ(device.stop().status, 0);
}

// `device restart` stops every program and starts them anew on the same root; on a stopped
// device it only starts.
TEST(Device, RestartStartsEveryProgramAnew)
{
    QTemporaryDir home;
    QTemporaryDir dir;
    const QString root = dir.path();
    const e2e::Run first = bareTool({"device", "restart", "--root", root, "--answer-delay", "150"}, home.path());
    ASSERT_EQ(first.status, 0) << first.err.toStdString();
    EXPECT_FALSE(first.out.contains(QLatin1String("device stopped"))) << first.out.toStdString();
    const QMap<QString, qint64> before = pidsOf(root);
    // Guards the loop below: with an empty map it would check nothing and pass.
    ASSERT_TRUE(before.contains(QStringLiteral("MobilePhone")));

    const e2e::Run again = bareTool({"device", "restart", "--root", root}, home.path());
    ASSERT_EQ(again.status, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.startsWith(QStringLiteral("device stopped (root %1)\ndevice started (root %1)").arg(root))) << again.out.toStdString();
    const QMap<QString, qint64> after = pidsOf(root);
    EXPECT_EQ(after.keys(), before.keys());
    for (auto it = before.begin(); it != before.end(); ++it) {
        EXPECT_NE(after.value(it.key()), it.value()) << it.key().toStdString();
        // No waiting here, unlike after a stop elsewhere: the old programs must be gone by the
        // time the restart returns, as the new ones use the same root.
        EXPECT_FALSE(alive(it.value())) << it.key().toStdString() << " of the first run still runs";
    }
    EXPECT_EQ(bareTool({"--root", root, "device", "status"}, home.path()).status, 0);
    EXPECT_EQ(bareTool({"--root", root, "device", "stop"}, home.path()).status, 0);
}

} // namespace

namespace {

// Recents outlive the phone: after a restart the rows are the calls of the run before, with
// their kinds, and a GV call's row still shows the number dialled (the hooked address query
// answers from the tweak's history by the call's start time), not the access number.
TEST(Device, RecentsAreKeptAcrossARestart)
{
    EmulatedPhone device;
    QString why;
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    // An ASSERT in a lambda returns from the lambda and not from the test, and needs it to return
    // void. The wait for a new row in recents after each call is what ends the test if the call
    // did not go through.
    auto dialAndHangUp = [&](const char *number, const char *choice) {
        const e2e::Run dial = device.ringvane({QStringLiteral("phone"), QStringLiteral("dial"), QLatin1String(number)});
        ASSERT_EQ(dial.status, 0) << dial.out.toStdString() << dial.err.toStdString();
        ASSERT_TRUE(device.host(e2e::kPhone, QStringLiteral("Tap"), {QLatin1String(choice)}).arguments().value(0).toBool()) << choice;
        ASSERT_TRUE(e2e::waitUntil([&] {
            return device.phoneScreen()[QStringLiteral("inCall")][QStringLiteral("state")].toInt() == 1; // connected
        })) << QJsonDocument(device.phoneScreen()).toJson().toStdString();
        device.hangupAll();
    };
    dialAndHangUp("2125551212", "GV Direct Dial");
    // The row must be there before the next call is made, or the order of the two would not be
    // certain.
    ASSERT_TRUE(e2e::waitUntil([&] { return device.recents().size() == 1; }));
    dialAndHangUp("3105550123", "Carrier");
    ASSERT_TRUE(e2e::waitUntil([&] { return device.recents().size() == 2; }));
    const QJsonArray before = device.recents();
    // The newest call comes first, so index 1 is the earlier one. It was dialled as 2125551212 and
    // is listed with the country code in front, as 12125551212.
    EXPECT_EQ(before[1][QStringLiteral("number")].toString(), QStringLiteral("12125551212")) << "the target, not the access number";

    ASSERT_EQ(device.stop().status, 0);
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    // Compares every field of every row and their order, not just the numbers.
    EXPECT_EQ(device.recents(), before);
    EXPECT_TRUE(QFileInfo(device.path("/var/mobile/Library/CallHistory/call_history.db")).isFile());
    EXPECT_EQ(device.stop().status, 0);
}

} // namespace

namespace {

// The reset action performed from the phone itself: device start binds it to a double tap on
// the home screen's time (the action framework's own binding of an event to a listener); the
// tap sends the event, the listener resets both hosts' pending call, and a banner says so.
TEST(Device, ADoubleTapOnTheTimePerformsTheBoundResetAndSaysSo)
{
    EmulatedPhone device;
    QString why;
    ASSERT_TRUE(device.start(&why)) << why.toStdString();
    ASSERT_EQ(device.ringvane({QStringLiteral("phone"), QStringLiteral("open"), QStringLiteral("home")}).status, 0);
    const e2e::Run tap = device.ringvane({QStringLiteral("phone"), QStringLiteral("tap"), QStringLiteral("time")});
    EXPECT_EQ(tap.status, 0) << tap.err.toStdString();
    // Read at once, without a wait: the tap command has to return after the action is done and its
    // banner is up.
    EXPECT_EQ(device.homeScreen().value(QStringLiteral("banner")).toString(), QStringLiteral("Done: Unsnag"));
    QFile log(device.path("/var/tmp/com.fernhollow.RingvanePro.log.txt"));
    EXPECT_TRUE(e2e::waitUntil([&] {
        // Each try closes the file and opens it anew, because open() fails on a file that is
        // already open and a fresh one is read from the start. The first close() acts on a file
        // not yet open, which does nothing. Each host writes the line for itself, so two are
        // needed.
        log.close();
        return log.open(QIODevice::ReadOnly) && log.readAll().count("Pending call flag is reset") >= 2;
    })) << "both hosts heard the reset";
    EXPECT_EQ(device.stop().status, 0);
}

} // namespace

// `ringvane device start` and `stop` under races and reuse: two starts on one root, a state file
// left behind whose pids now run other processes, a disk with no room for the state file.
#include "EmulatedPhone.h"
#include "OfonoDaemon.h"
#include "Tmpfs.h"

#include "foundation/DeviceResolver.h"
#include "foundation/ProcessIdentity.h"

#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <thread>

#include <signal.h>
#include <sys/stat.h>

namespace {

using e2e::EmulatedPhone;


bool alive(qint64 pid)
{
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return !(close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z');
}

// Every pid the device's log says a start started ("started NAME pid N"), this run and the one before.
QList<qint64> startedPids(const EmulatedPhone &device)
{
    QList<qint64> pids;
    static const QRegularExpression started(QStringLiteral(R"(started \S+ pid (\d+))"));
    for (const char *name : {"/var/log/ringvane/device.log", "/var/log/ringvane/device.log.1"}) {
        QFile log(device.path(name));
        if (!log.open(QIODevice::ReadOnly))
            continue;
        for (auto it = started.globalMatch(QString::fromUtf8(log.readAll())); it.hasNext();)
            pids << it.next().captured(1).toLongLong();
    }
    return pids;
}

QStringList startArgs(const EmulatedPhone &device)
{
    return {QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), device.root(),
            QStringLiteral("--answer-delay"), QStringLiteral("150")};
}

// Two starts on one root a moment apart: one starts the device, the other waits for it and then
// finds it running; the stop then ends every program either started, and oFono keeps nothing.
TEST(DeviceRaces, TwoStartsOnOneRootMakeOneDeviceThatStopsWhole)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EmulatedPhone device;
        e2e::Run runs[2];
        std::thread threads[2]; // joined as ThreadSanitizer sees it
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] { runs[i] = device.ringvane(startArgs(device)); });
            QThread::msleep(round * 10); // no pause, then 10 ms
        }
        for (std::thread &t : threads)
            t.join();
        const int winners = (runs[0].status == 0) + (runs[1].status == 0);
        EXPECT_EQ(winners, 1) << runs[0].out.toStdString() << runs[0].err.toStdString() << runs[1].out.toStdString()
                              << runs[1].err.toStdString();
        const e2e::Run &loser = runs[0].status == 0 ? runs[1] : runs[0];
        EXPECT_EQ(loser.status, 1);
        EXPECT_TRUE(loser.err.contains(QLatin1String("already running"))) << loser.err.toStdString();
        EXPECT_EQ(QString(runs[0].out + runs[1].out).count(QLatin1String("device started")), 1);

        const e2e::Run status = device.ringvane({QStringLiteral("device"), QStringLiteral("status")});
        EXPECT_EQ(status.status, 0) << status.out.toStdString();
        const QString imsi = rv::readDeviceState(device.root()) ? rv::readDeviceState(device.root())->imsi : QString();
        const QList<qint64> pids = startedPids(device);
        EXPECT_GE(pids.size(), 5);

        const e2e::Run stop = device.stop();
        EXPECT_EQ(stop.status, 0) << stop.err.toStdString();
        for (qint64 pid : pids)
            EXPECT_TRUE(e2e::waitUntil([&] { return !alive(pid); }, 10000)) << "pid " << pid << " left running";
        EXPECT_FALSE(QFile::exists(device.path("/var/run/ringvane/device.json")));
        if (!imsi.isEmpty()) {
            EXPECT_TRUE(QDir(QLatin1String(rv::ofono::kStorageDir)).entryList({imsi + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
                << "oFono's state for the device's SIM is left";
        }
    }
}

// A state file left behind (a crash, a reboot) whose pids now belong to other processes of the
// same programs: the device reads as not running, the stop signals none of them, and a start
// goes ahead.
TEST(DeviceRaces, AStateFileWhosePidsWereReusedSignalsNothing)
{
    EmulatedPhone device;
    QTemporaryDir bin;
    const QString impostor = bin.filePath(QStringLiteral("dbus-daemon"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), impostor));
    QProcess unrelated;
    unrelated.start(impostor, {QStringLiteral("600")});
    ASSERT_TRUE(unrelated.waitForStarted());
    const qint64 pid = unrelated.processId();
    ASSERT_TRUE(e2e::waitUntil([&] { return rv::isRunning(rv::pinned({QStringLiteral("x"), QStringLiteral("dbus-daemon"), pid, {}})); }));
    const rv::StartedProcess now = rv::pinned({QStringLiteral("dbus-daemon"), QStringLiteral("dbus-daemon"), pid, {}});

    rv::DeviceState left;
    left.root = device.root();
    left.runId = rv::newRunId();
    left.busAddress = QStringLiteral("unix:path=/nonexistent");
    left.ownBus = true;
    rv::StartedProcess earlier = now, otherBoot = now, unpinned = now;
    earlier.startTime -= 1;
    otherBoot.bootId = QStringLiteral("00000000-0000-0000-0000-000000000000");
    unpinned.startTime = 0;
    unpinned.bootId.clear();
    left.processes = {earlier, otherBoot, unpinned};
    ASSERT_TRUE(rv::writeDeviceState(left));

    const e2e::Run status = device.ringvane({QStringLiteral("device"), QStringLiteral("status")});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out.count(QStringLiteral("NOT RUNNING")), 3) << status.out.toStdString();
    const e2e::Run stop = device.stop();
    EXPECT_EQ(stop.status, 0) << stop.err.toStdString();
    EXPECT_TRUE(alive(pid)) << "device stop killed an unrelated process";

    ASSERT_TRUE(rv::writeDeviceState(left));
    const e2e::Run start = device.ringvane(startArgs(device));
    EXPECT_EQ(start.status, 0) << start.err.toStdString();
    EXPECT_EQ(device.stop().status, 0);
    EXPECT_TRUE(alive(pid)) << "the start or the stop killed an unrelated process";
    unrelated.kill();
    unrelated.waitForFinished();
}

// No room for the state file: the start fails and says why, and stops what it had started
// (nothing it started could be stopped later without the file).
TEST(DeviceRaces, AStartThatCannotWriteItsStateFileStopsWhatItStarted)
{
    EmulatedPhone device;
    const QString run = device.path("/var/run/ringvane");
    ASSERT_TRUE(QDir().mkpath(run));
    testing_support::Tmpfs disk(run);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.why().toStdString()
                     << "); mounting needs root and a mount namespace that allows it";
    // The lock file (empty, no block) and one free page: the first state file fits, the next
    // version (written beside it before it replaces it) does not.
    QFile lock(run + QStringLiteral("/device.json.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    QFile spare(run + QStringLiteral("/spare"));
    ASSERT_TRUE(spare.open(QIODevice::WriteOnly));
    ASSERT_EQ(spare.write(QByteArray(4096, 's')), 4096);
    spare.close();
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(spare.remove());

    const e2e::Run start = device.ringvane(startArgs(device));
    EXPECT_EQ(start.status, 1) << start.out.toStdString();
    EXPECT_FALSE(start.out.contains(QLatin1String("device started"))) << start.out.toStdString();
    EXPECT_TRUE(start.err.contains(QLatin1String("No space left on device"))) << start.err.toStdString();
    EXPECT_TRUE(start.err.contains(QLatin1String("stopped what the start had started"))) << start.err.toStdString();
    const QList<qint64> pids = startedPids(device);
    EXPECT_GE(pids.size(), 2) << "the bus and the web service were started";
    for (qint64 pid : pids)
        EXPECT_TRUE(e2e::waitUntil([&] { return !alive(pid); }, 10000)) << "pid " << pid << " left running";
    EXPECT_FALSE(QFile::exists(run + QStringLiteral("/device.json")));
}

} // namespace

namespace {

// Everything under the device's run and log folders is the user's alone, whatever the umask
// and whatever an earlier run left: another user (nobody, through setpriv) reads none of it,
// even with every folder above open to all.
TEST(DeviceOtherUser, RunAndLogFoldersAreTheUsersAlone)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "acting as another user needs root and setpriv (util-linux)";
    EmulatedPhone device;
    // An earlier run's log, readable by all, and a root open to all.
    ASSERT_TRUE(QDir().mkpath(device.path("/var/log/ringvane")));
    QFile old(device.path("/var/log/ringvane/ofonod.log"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("AT+VTS=4\n");
    old.close();
    for (const char *folder : {"", "/var", "/var/log", "/var/log/ringvane"})
        ::chmod(QFile::encodeName(device.path(folder)).constData(), 0755);
    ::chmod(QFile::encodeName(old.fileName()).constData(), 0644);
    const mode_t umask = ::umask(022);
    QString why;
    const bool started = device.start(&why);
    ::umask(umask);
    ASSERT_TRUE(started) << why.toStdString();
    ::chmod(QFile::encodeName(device.path("/var/run")).constData(), 0755);

    for (const char *folder : {"/var/run/ringvane", "/var/log/ringvane"}) {
        SCOPED_TRACE(folder);
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(device.path(folder)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const QStringList files = QDir(device.path(folder)).entryList(QDir::Files);
        EXPECT_GE(files.size(), 3);
        for (const QString &name : files) {
            const QString path = device.path(folder) + QLatin1Char('/') + name;
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name.toStdString();
            QProcess cat;
            cat.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                  QStringLiteral("--clear-groups"), QStringLiteral("cat"), path});
            ASSERT_TRUE(cat.waitForFinished(10000));
            EXPECT_NE(cat.exitCode(), 0) << name.toStdString() << " is readable by another user";
            EXPECT_TRUE(cat.readAllStandardOutput().isEmpty());
        }
    }
    EXPECT_EQ(device.stop().status, 0);
}

} // namespace

namespace {

// On a shared bus every program on it can drive the phone: `device start --bus` says so first.
TEST(DeviceTrust, AStartOnASharedBusWarnsThatItsPeersCanDriveThePhone)
{
    EmulatedPhone device;
    const e2e::Run start = device.ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"),
                                            device.root(), QStringLiteral("--bus"), QStringLiteral("unix:path=/nonexistent")});
    EXPECT_TRUE(start.err.startsWith(QLatin1String("warning: on the bus unix:path=/nonexistent every program connected to it "
                                                   "can drive this phone")))
        << start.err.toStdString();
    const e2e::Run own = device.ringvane(startArgs(device));
    EXPECT_EQ(own.status, 0) << own.err.toStdString();
    EXPECT_FALSE(own.err.contains(QLatin1String("warning"))) << "a private bus is the user's alone";
    EXPECT_EQ(device.stop().status, 0);
}

} // namespace

// Whether a recorded pid still runs the program recorded for it: what `device start` asks while
// it waits for each program, and `device stop` before it signals one.
#include "foundation/DeviceResolver.h"
#include "foundation/ProcessIdentity.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(StartedProcess, IsTheProgramRecordedForItFromTheMomentItIsStarted)
{
    // A program just started may still be inside exec, its arguments not yet readable: it is
    // the program all the same (asked this early, `device start` took a starting program for
    // one that had ended).
    for (int i = 0; i < 50; ++i) {
        qint64 pid = 0;
        ASSERT_TRUE(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("5")}, QString(), &pid));
        const bool running = rv::isRunning(rv::pinned({QStringLiteral("sleeper"), QStringLiteral("sleep"), pid, {}}));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(running) << "attempt " << i;
    }
}

TEST(StartedProcess, AnotherProgramAZombieAndAnEndedPidAreNotIt)
{
    const qint64 self = QCoreApplication::applicationPid();
    const QString selfProgram = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_TRUE(rv::isRunning(rv::pinned({QStringLiteral("self"), selfProgram, self, {}})));
    EXPECT_FALSE(rv::isRunning(rv::pinned({QStringLiteral("self"), QStringLiteral("ringvane-modem"), self, {}}))) << "a reused pid";
    EXPECT_FALSE(rv::isRunning(rv::pinned({QStringLiteral("none"), selfProgram, 0, {}})));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0); // ended, not yet reaped
    EXPECT_FALSE(rv::isRunning(rv::pinned({QStringLiteral("zombie"), selfProgram, child, {}})));
    const rv::StartedProcess ended = rv::pinned({QStringLiteral("ended"), selfProgram, child, {}});
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(rv::isRunning(ended));
}

// A state file left by a crash or from before a reboot may name a pid that now runs another
// process of the same program (another user's dbus-daemon, say): only the very process started
// is ever taken for it, so nothing else is signalled.
TEST(StartedProcess, OnlyTheVeryProcessStartedIsIt)
{
    const qint64 self = QCoreApplication::applicationPid();
    const QString selfProgram = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const rv::StartedProcess me = rv::pinned({QStringLiteral("self"), selfProgram, self, {}});
    ASSERT_NE(me.startTime, 0u);
    ASSERT_FALSE(me.bootId.isEmpty()) << "this kernel gives no boot id";
    EXPECT_TRUE(rv::isRunning(me));
    struct Case {
        const char *what;
        rv::StartedProcess record;
    };
    rv::StartedProcess earlier = me, otherBoot = me, unpinned = me;
    earlier.startTime -= 1;
    otherBoot.bootId = QStringLiteral("00000000-0000-0000-0000-000000000000");
    unpinned.startTime = 0;
    unpinned.bootId.clear();
    for (const Case &c : {Case{"the pid of a process started earlier", earlier}, Case{"a pid of another boot", otherBoot},
                          Case{"a record without its start time", unpinned}})
        EXPECT_FALSE(rv::isRunning(c.record)) << c.what;
}

// The state file keeps each process's identity, and a run removes it only while it is the
// file that run wrote.
TEST(DeviceStateFile, KeepsIdentitiesAndIsRemovedOnlyByItsOwnRun)
{
    QTemporaryDir root;
    rv::DeviceState mine;
    mine.root = root.path();
    mine.runId = rv::newRunId();
    mine.processes.push_back(rv::pinned({QStringLiteral("self"), QStringLiteral("x"), QCoreApplication::applicationPid(), {}}));
    mine.processes.back().startTime = (quint64(1) << 60) + 3; // beyond a double's exact range
    ASSERT_TRUE(rv::writeDeviceState(mine));
    const auto read = rv::readDeviceState(root.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->runId, mine.runId);
    ASSERT_EQ(read->processes.size(), 1u);
    EXPECT_EQ(read->processes[0].startTime, mine.processes[0].startTime);
    EXPECT_EQ(read->processes[0].bootId, rv::currentBootId());

    rv::DeviceState theirs = mine;
    theirs.runId = rv::newRunId();
    EXPECT_NE(theirs.runId, mine.runId);
    ASSERT_TRUE(rv::writeDeviceState(theirs)); // another run wrote the file since
    EXPECT_FALSE(rv::removeDeviceState(mine));
    EXPECT_TRUE(QFile::exists(rv::deviceStatePath(root.path())));
    EXPECT_TRUE(rv::removeDeviceState(theirs));
    EXPECT_FALSE(QFile::exists(rv::deviceStatePath(root.path())));
}

} // namespace

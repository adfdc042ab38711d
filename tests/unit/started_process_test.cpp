// Whether a recorded pid still runs the program recorded for it: what `device start` asks while
// it waits for each program, and `device stop` before it signals one.
#include "foundation/DeviceResolver.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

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
        const bool running = rv::isRunning({QStringLiteral("sleeper"), QStringLiteral("sleep"), pid, {}});
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(running) << "attempt " << i;
    }
}

TEST(StartedProcess, AnotherProgramAZombieAndAnEndedPidAreNotIt)
{
    const qint64 self = QCoreApplication::applicationPid();
    const QString selfProgram = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_TRUE(rv::isRunning({QStringLiteral("self"), selfProgram, self, {}}));
    EXPECT_FALSE(rv::isRunning({QStringLiteral("self"), QStringLiteral("ringvane-modem"), self, {}})) << "a reused pid";
    EXPECT_FALSE(rv::isRunning({QStringLiteral("none"), selfProgram, 0, {}}));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0); // ended, not yet reaped
    EXPECT_FALSE(rv::isRunning({QStringLiteral("zombie"), selfProgram, child, {}}));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(rv::isRunning({QStringLiteral("ended"), selfProgram, child, {}}));
}

} // namespace

// The Qt main loop as the platform's MainLoop: work handed over from any thread runs on the main
// thread, in the order it was posted, interleaved with other queued events as posted.
#include "foundation/MainLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Processes events until `done` holds (bounded, so a lost piece fails instead of hanging).
template <class Done>
bool pumpUntil(Done done)
{
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The first work a process posts may come from a worker that keeps running while the main thread
// runs it (a host's first GV call): nothing but the loop's own lock may order the two, or
// ThreadSanitizer reports the hand-over.
TEST(QtMainLoop, FirstWorkFromAWorkerThatKeepsRunning)
{
    rv::MainLoop &loop = rv::qtMainLoop();
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        loop.post([&ran] { ran = true; });
        while (!release)
            std::this_thread::yield();
    });
    const bool done = pumpUntil([&] { return ran.load(); });
    release = true;
    worker.join();
    EXPECT_TRUE(done);
}

TEST(QtMainLoop, WorkFromOtherThreadsRunsOnTheMainThreadInPostingOrder)
{
    rv::MainLoop &loop = rv::qtMainLoop();
    std::vector<int> ran; // only touched on the main thread
    bool offMain = false;
    constexpr int kPerThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t)
        workers.emplace_back([&loop, &ran, &offMain, t] {
            for (int i = 0; i < kPerThread; ++i)
                loop.post([&ran, &offMain, value = t * kPerThread + i] {
                    offMain = offMain || QThread::currentThread() != QCoreApplication::instance()->thread();
                    ran.push_back(value);
                });
        });
    for (std::thread &w : workers)
        w.join();
    ASSERT_TRUE(pumpUntil([&] { return ran.size() == 2 * kPerThread; })) << ran.size() << " ran";
    EXPECT_FALSE(offMain);
    // Each thread's pieces in its own order.
    for (int t = 0; t < 2; ++t) {
        int last = -1;
        for (int v : ran)
            if (v / kPerThread == t) {
                EXPECT_GT(v, last);
                last = v;
            }
    }
}

TEST(QtMainLoop, KeepsItsPlaceAmongOtherQueuedEvents)
{
    rv::MainLoop &loop = rv::qtMainLoop();
    QStringList order;
    loop.post([&] { order << QStringLiteral("first"); });
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { order << QStringLiteral("queued"); }, Qt::QueuedConnection);
    loop.post([&] { order << QStringLiteral("last"); });
    EXPECT_TRUE(order.isEmpty()) << "nothing runs before the loop does";
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("queued"), QStringLiteral("last")}));
}

} // namespace

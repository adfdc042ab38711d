#include "foundation/MainLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace rv {
namespace {

// The work waiting for the main thread, under our own lock, which ThreadSanitizer sees. It is not
// a member of the pump: the pump may be made on a worker thread and reaches the main thread only
// through Qt's queue, whose lock ThreadSanitizer cannot see (Qt is not instrumented), so the main
// thread must touch nothing of the pump's own.
struct PendingWork {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
};

PendingWork &pendingWork()
{
    static PendingWork pending;
    return pending;
}

// Receives one wake-up event per posted piece of work and runs the oldest waiting piece.
class WorkPump final : public QObject {
public:
    void push(std::function<void()> work)
    {
        PendingWork &pending = pendingWork();
        std::lock_guard guard(pending.lock);
        pending.queue.push_back(std::move(work));
    }

protected:
    void customEvent(QEvent *) override
    {
        PendingWork &pending = pendingWork();
        std::function<void()> work;
        {
            std::lock_guard guard(pending.lock);
            if (pending.queue.empty())
                return;
            work = std::move(pending.queue.front());
            pending.queue.pop_front();
        }
        work();
    }
};

class QtMainLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) {
            // No event loop (a command-line tool): run it here rather than lose it.
            work();
            return;
        }
        WorkPump *pump = pumpFor(app);
        pump->push(std::move(work));
        // One event per piece keeps the work in order with everything else queued meanwhile.
        QCoreApplication::postEvent(pump, new QEvent(QEvent::User));
    }

private:
    WorkPump *pumpFor(QCoreApplication *app)
    {
        std::lock_guard guard(lock_);
        if (!pump_) {
            pump_ = new WorkPump; // lives as long as the process
            pump_->moveToThread(app->thread());
        }
        return pump_;
    }

    std::mutex lock_;
    WorkPump *pump_ = nullptr;
};

class SystemClock final : public Clock {
public:
    void sleepForTimeInterval(double seconds) override
    {
        if (seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

} // namespace

MainLoop &qtMainLoop()
{
    static QtMainLoop loop;
    return loop;
}

Clock &systemClock()
{
    static SystemClock clock;
    return clock;
}

} // namespace rv

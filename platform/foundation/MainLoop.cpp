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

// Receives one wake-up event per posted piece of work and runs the oldest waiting piece. The
// work itself crosses threads under our own lock, which ThreadSanitizer sees; only the event
// goes through Qt's queue, whose lock it cannot see (Qt is not instrumented).
class WorkPump final : public QObject {
public:
    void push(std::function<void()> work)
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(work));
    }

protected:
    void customEvent(QEvent *) override
    {
        std::function<void()> work;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty())
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> queue_;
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

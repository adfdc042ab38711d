#include "foundation/MainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <thread>

namespace rv {
namespace {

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
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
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

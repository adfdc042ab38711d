/*
 * Implements fakes that record under their own mutex and call outside code only after releasing
 * it. A notification posted with a loop waits in that loop until drain() runs it, while one posted
 * without a loop reaches its handlers before post() returns. FakePlatform joins the pieces by
 * pointing its services at its own members, so a test drives the code through services and reads
 * the results from the fakes.
 */
#include "Fakes.h"

namespace testing_support {

void ManualMainLoop::post(std::function<void()> work)
{
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
}

int ManualMainLoop::drain()
{
    int ran = 0;
    for (;;) {
        // The job is moved out and run after the lock is released, because it may call post(),
        // which takes the same non-recursive mutex. One queued job that posts another gives a
        // return value of 2; a job that always reposts itself would keep this loop running
        // forever.
        std::function<void()> work;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty())
                return ran;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
        ++ran;
    }
}

size_t ManualMainLoop::pending() const
{
    std::lock_guard guard(lock_);
    return queue_.size();
}

void RecordingClock::sleepForTimeInterval(double seconds)
{
    std::lock_guard guard(lock_);
    sleeps_.push_back(seconds);
}

std::vector<double> RecordingClock::sleeps() const
{
    std::lock_guard guard(lock_);
    return sleeps_;
}

void InMemoryNotificationCenter::addObserver(const QString &name, Handler handler)
{
    std::lock_guard guard(lock_);
    handlers_[name].push_back(std::move(handler));
}

void InMemoryNotificationCenter::post(const QString &name)
{
    {
        // The name is recorded even when nobody observes it, and before delivery, so a handler
        // that asks for count() already sees it.
        std::lock_guard guard(lock_);
        posted_ << name;
    }
    if (loop_)
        loop_->post([this, name] { deliver(name); });
    else
        deliver(name);
}

void InMemoryNotificationCenter::deliver(const QString &name)
{
    // Handlers run from a copy with the lock released, so they may add observers or post again. An
    // observer added by a handler is first called on the next delivery.
    std::vector<Handler> copy;
    {
        std::lock_guard guard(lock_);
        auto it = handlers_.find(name);
        if (it != handlers_.end())
            copy = it->second;
    }
    for (const Handler &h : copy)
        h(name);
}

QStringList InMemoryNotificationCenter::posted() const
{
    std::lock_guard guard(lock_);
    return posted_;
}

int InMemoryNotificationCenter::count(const QString &name) const
{
    std::lock_guard guard(lock_);
    return static_cast<int>(posted_.count(name));
}

std::function<void(const QString &)> RecordingDialer::function()
{
    return [this](const QString &n) {
        std::lock_guard guard(lock_);
        dialled_ << n;
    };
}

QStringList RecordingDialer::dialled() const
{
    std::lock_guard guard(lock_);
    return dialled_;
}

// The root directory is declared before services, so its path exists when this initializer reads
// it. Services then holds pointers into this object and must not be used after it is gone.
FakePlatform::FakePlatform() : services(TweakServices::withRoot(root.path()))
{
    services.alerts = &alerts;
    services.clock = &clock;
    services.mainLoop = &mainLoop;
    services.darwin = &darwin;
    services.dial = dialer.function();
    services.bundleIdentifier = QStringLiteral("com.apple.mobilephone");
}

QStringList FakePlatform::screen() const
{
    QStringList out;
    for (const rv::ScreenItem &item : alerts.items())
        out << item.title + QLatin1Char('|') + item.message + QLatin1Char('|') + item.buttons.join(QLatin1Char(','));
    return out;
}

} // namespace testing_support

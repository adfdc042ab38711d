#include "GVCallThread.h"

#include "OutgoingCallHandler.h"

#include <system_error>
#include <thread>

bool WorkerGroup::spawn(std::function<void()> work)
{
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard guard(state->lock);
        ++state->running;
    }
    try {
        std::thread([state, work = std::move(work)]() mutable {
            work();
            work = nullptr; // whatever the work owned goes before the group hears it ended
            std::lock_guard guard(state->lock);
            --state->running;
            state->idle.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        std::lock_guard guard(state->lock);
        --state->running;
        state->idle.notify_all();
        return false;
    }
    return true;
}

void WorkerGroup::waitForAll() const
{
    std::unique_lock lock(state_->lock);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
}

int WorkerGroup::running() const
{
    std::lock_guard guard(state_->lock);
    return state_->running;
}

GVCallThread::GVCallThread(const QString &target, Processor processor, OutgoingCallHandler &handler)
    : gvCallProcessor_(processor), targetNumber_(target), handler_(handler)
{
}

bool GVCallThread::start(std::unique_ptr<GVCallThread> thread, WorkerGroup &group)
{
    // std::function needs a copyable callable; the thread is the only holder all the same.
    std::shared_ptr<GVCallThread> self(std::move(thread));
    return group.spawn([self] { self->main(); });
}

void GVCallThread::main()
{
    (handler_.*gvCallProcessor_)(targetNumber_);
}

/*
 * Runs work on detached threads and counts them, so an owner can wait for the last to end.
 * GVCallThread::start turns a request into a closure for WorkerGroup::spawn, and main calls the
 * handler, which must outlive the thread.
 */
#include "GVCallThread.h"

#include "OutgoingCallHandler.h"

#include <system_error>
#include <thread>

bool WorkerGroup::spawn(std::function<void()> work)
{
    std::shared_ptr<State> state = state_;
    // Counted before the thread exists, so waitForAll straight after spawn cannot miss it.
    state->running.fetch_add(1);
    try {
        std::thread([state, work = std::move(work)]() mutable {
            work();
            work = nullptr; // whatever the work owned goes before the group hears it ended
            state->running.fetch_sub(1);
            state->running.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        state->running.fetch_sub(1);
        state->running.notify_all();
        return false;
    }
    return true;
}

void WorkerGroup::waitForAll() const
{
    // The count may drop in steps, say 2 to 1, so a wake-up reloads it and waits again until zero.
    for (int n = state_->running.load(); n != 0; n = state_->running.load())
        state_->running.wait(n);
}

int WorkerGroup::running() const
{
    return state_->running.load();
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

#pragma once
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class OutgoingCallHandler;

// Short-lived threads an owner starts and never joins; the owner can still wait for all of
// them to end before it goes away (and tests wait for them instead of sleeping).
class WorkerGroup {
public:
    WorkerGroup() = default;
    WorkerGroup(const WorkerGroup &) = delete;
    WorkerGroup &operator=(const WorkerGroup &) = delete;

    // Runs `work` on a new detached thread. False when the system gave no thread; `work`
    // has then not run.
    bool spawn(std::function<void()> work);
    void waitForAll() const;
    int running() const;

private:
    // Shared with every thread so the last one never touches a group already freed. An atomic
    // count with wait/notify rather than a condition variable: its ordering is plain to see for
    // the thread checker.
    struct State {
        std::atomic<int> running{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One GV Direct Dial or GV Call Back request: runs one processing method of the handler with
// the canonical target on its own thread, then destroys itself.
class GVCallThread {
public:
    using Processor = void (OutgoingCallHandler::*)(const QString &target);

    GVCallThread(const QString &target, Processor processor, OutgoingCallHandler &handler);
    GVCallThread(const GVCallThread &) = delete;
    GVCallThread &operator=(const GVCallThread &) = delete;

    // Hands the worker to a new thread of `group`, which owns it from then on.
    static bool start(std::unique_ptr<GVCallThread> thread, WorkerGroup &group);

    void main();

private:
    Processor gvCallProcessor_;
    QString targetNumber_;
    OutgoingCallHandler &handler_;
};

#pragma once
// In-memory platform pieces for unit tests. Small on purpose: each does what the real piece
// promises and records what the test needs to see.
#include "TweakServices.h"
#include "foundation/MainLoop.h"
#include "http/HttpTransport.h"
#include "notify/DarwinCenter.h"
#include "uikit/AlertCenter.h"

#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace testing_support {

// A main loop the test pumps by hand.
class ManualMainLoop final : public rv::MainLoop {
public:
    void post(std::function<void()> work) override;
    // Runs queued work (and work it queues) until none is left; returns how many ran.
    int drain();
    size_t pending() const;

private:
    mutable std::mutex lock_;
    std::deque<std::function<void()>> queue_;
};

// Pauses recorded, not slept.
class RecordingClock final : public rv::Clock {
public:
    void sleepForTimeInterval(double seconds) override;
    std::vector<double> sleeps() const;

private:
    mutable std::mutex lock_;
    std::vector<double> sleeps_;
};

// Name-only notifications delivered through a main loop (or at once without one).
class InMemoryNotificationCenter final : public rv::NotificationCenter {
public:
    explicit InMemoryNotificationCenter(rv::MainLoop *loop = nullptr) : loop_(loop) {}
    void addObserver(const QString &name, Handler handler) override;
    void post(const QString &name) override;
    QStringList posted() const;
    int count(const QString &name) const;

private:
    void deliver(const QString &name);
    rv::MainLoop *loop_;
    mutable std::mutex lock_;
    std::map<QString, std::vector<Handler>> handlers_;
    QStringList posted_;
};

// The unhooked dial function: records each number placed.
class RecordingDialer {
public:
    std::function<void(const QString &)> function();
    QStringList dialled() const;

private:
    mutable std::mutex lock_;
    QStringList dialled_;
};

// A whole in-memory platform with a temporary device root.
struct FakePlatform {
    FakePlatform();
    QTemporaryDir root;
    ManualMainLoop mainLoop;
    RecordingClock clock;
    InMemoryNotificationCenter darwin{&mainLoop};
    rv::AlertCenter alerts;
    RecordingDialer dialer;
    TweakServices services;
    // Alert and sheet texts on screen, "title|message|button,button" each.
    QStringList screen() const;
};

} // namespace testing_support

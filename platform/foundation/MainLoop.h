#pragma once
#include <functional>

namespace rv {

// The host's main run loop: work handed to it runs later on the main thread, in order.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    virtual void post(std::function<void()> work) = 0;
};

// The Qt event loop of this process's application object.
MainLoop &qtMainLoop();

// Pauses of the calling thread (the platform's sleepForTimeInterval:).
class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleepForTimeInterval(double seconds) = 0;
};

// Real pauses.
Clock &systemClock();

} // namespace rv

#pragma once

namespace rv {

// The host's application object, as far as the system drives it.
class UIApplication {
public:
    virtual ~UIApplication() = default;
    // Sends the application to the background, as the home button would. Any thread.
    virtual void suspend() = 0;

    // The process's application: minimises the host's visible windows on the main thread.
    static UIApplication &shared();
};

} // namespace rv

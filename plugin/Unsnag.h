#pragma once
#include "activator/LAActivator.h"

namespace rv {
class NotificationCenter;
}

// The reset action: when the user's bound event fires, every tweak process is told to clear a
// pending-call record that got stuck. Keeps no state; shows nothing.
class Unsnag final : public LAListener {
public:
    static constexpr auto kListenerName = "com.fernhollow.Unsnag";

    // Posts on `darwin` when given, else on the process's Darwin center.
    explicit Unsnag(rv::NotificationCenter *darwin = nullptr) : darwin_(darwin) {}

    void activatorReceiveEvent(LAActivator *activator, LAEvent *event) override;
    void activatorAbortEvent(LAActivator *activator, LAEvent *event) override;
    void activatorOtherListenerDidHandleEvent(LAActivator *activator, LAEvent *event) override;
    void activatorReceiveDeactivateEvent(LAActivator *activator, LAEvent *event) override;

    // Nothing is ever on screen to dismiss.
    bool dismiss();

    // The load hook: one listener, registered under kListenerName.
    static void load(LAActivator &activator);

private:
    rv::NotificationCenter *darwin_;
};

#include "Unsnag.h"

#include "Logger.h"
#include "NotificationRedirect.h"
#include "notify/DarwinCenter.h"

namespace {
// Log texts, one per operation. The plug-in never turns logging on; a host that shares the
// log setting decides whether they are written.
constexpr auto kLogReceive = "Unsnag activator:receiveEvent:";
constexpr auto kLogAbort = "Unsnag activator:abortEvent:";
constexpr auto kLogOtherHandled = "Unsnag activator:otherListenerDidHandleEvent:";
constexpr auto kLogDeactivate = "Unsnag activator:receiveDeactivateEvent:";
} // namespace

void Unsnag::activatorReceiveEvent(LAActivator *, LAEvent *event)
{
    Logger::log(kLogReceive);
    if (darwin_)
        darwin_->post(QLatin1String(notifications::kResetError));
    else
        DarwinObserverRedirect::postNotification(QLatin1String(notifications::kResetError));
    // Nothing was dismissed, so the event is ours: consume it.
    if (!dismiss() && event)
        event->setHandled(true);
}

void Unsnag::activatorAbortEvent(LAActivator *, LAEvent *)
{
    Logger::log(kLogAbort);
    dismiss();
}

void Unsnag::activatorOtherListenerDidHandleEvent(LAActivator *, LAEvent *)
{
    Logger::log(kLogOtherHandled);
    dismiss();
}

void Unsnag::activatorReceiveDeactivateEvent(LAActivator *, LAEvent *event)
{
    Logger::log(kLogDeactivate);
    // Consumed only if it closed something of ours, which never happens.
    if (dismiss() && event)
        event->setHandled(true);
}

bool Unsnag::dismiss()
{
    return false;
}

void Unsnag::load(LAActivator &activator)
{
    activator.registerListener(std::make_unique<Unsnag>(), QLatin1String(kListenerName));
}

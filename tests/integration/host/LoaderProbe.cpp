// A library for the loader and host tests. Its load-time constructor puts an alert on the
// process's screen naming the file it was loaded from (so a test sees that it ran, and which
// copy), hooks CTCallDial the way the tweak does, and observes one Darwin name.
#include "coretelephony/CoreTelephony.h"
#include "notify/DarwinCenter.h"
#include "substrate/Substrate.h"
#include "uikit/AlertCenter.h"

#include <dlfcn.h>

namespace {

CTCallDialFn origCTCallDial = nullptr;

void showAlert(const QString &title, const QString &message)
{
    rv::AlertSpec spec;
    spec.title = title;
    spec.message = message;
    spec.cancelButtonTitle = QStringLiteral("OK");
    rv::AlertCenter::shared().showAlert(std::move(spec));
}

// Shows what was dialled, then lets the previous code place the call.
CTCallRef probeCTCallDial(const QString &number)
{
    showAlert(QStringLiteral("Dial intercepted"), number);
    return origCTCallDial ? origCTCallDial(number) : CTCallRef();
}

__attribute__((constructor)) void loaderProbeLoaded()
{
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void *>(&loaderProbeLoaded), &info) != 0;
    showAlert(QStringLiteral("Probe loaded"), QString::fromLocal8Bit(found && info.dli_fname ? info.dli_fname : ""));
    MSHookFunction(reinterpret_cast<void *>(&CTCallDial), reinterpret_cast<void *>(&probeCTCallDial),
                   reinterpret_cast<void **>(&origCTCallDial));
    rv::DBusDarwinCenter::shared().addObserver(QStringLiteral("com.fernhollow.LoaderProbeNotification"),
                                               [](const QString &) {});
}

} // namespace

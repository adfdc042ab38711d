#pragma once
#include "coretelephony/CoreTelephony.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace rv {

class MainLoop;

// The telephony center: call notifications with the call under "kCTCall" in the user
// information, delivered on the main thread whatever thread the backend reported from.
class TelephonyCenter {
public:
    using Handler = std::function<void(const QString &name, const QVariantMap &userInfo)>;

    // Null loop: the process's Qt main loop.
    explicit TelephonyCenter(MainLoop *mainLoop = nullptr);
    TelephonyCenter(const TelephonyCenter &) = delete;
    TelephonyCenter &operator=(const TelephonyCenter &) = delete;

    void addObserver(const QString &name, Handler handler);
    // Any thread; handlers run later on the main loop, in posting order.
    void post(const QString &name, const QVariantMap &userInfo);
    void postCallEvent(const QString &name, const CTCallRef &call);
    // Any thread; runs `step` on the main loop after everything posted so far has been delivered.
    void postStep(std::function<void()> step);

    static TelephonyCenter &shared();

private:
    void deliver(const QString &name, const QVariantMap &userInfo);

    MainLoop *mainLoop_;
    std::mutex lock_;
    std::map<QString, std::vector<Handler>> handlers_;
};

} // namespace rv

// The platform's C-style names for the same.
using CTTelephonyCenterRef = rv::TelephonyCenter *;
// center, observer, name, object, user information: the shape of every notification handler.
using CTTelephonyCenterCallback = void (*)(void *center, void *observer, const QString &name, const void *object,
                                           const QVariantMap &userInfo);

CTTelephonyCenterRef CTTelephonyCenterGetDefault();
// Observer and object are passed back unchanged / not used for filtering; the suspension
// behaviour is accepted for the platform's signature (delivery is always immediate).
void CTTelephonyCenterAddObserver(CTTelephonyCenterRef center, void *observer, CTTelephonyCenterCallback callback,
                                  const QString &name, const void *object, int suspensionBehavior);

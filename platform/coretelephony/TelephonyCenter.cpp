/*
 * Keeps a list of handlers per notification name and passes posted notifications to them through a
 * main loop. A post only queues work: the handlers are looked up when the queued closure runs, so
 * an observer added between post and delivery still hears it. The C-style functions at the end
 * wrap a plain callback and its observer pointer into such a handler.
 */
#include "coretelephony/TelephonyCenter.h"

#include "foundation/MainLoop.h"

namespace rv {

TelephonyCenter::TelephonyCenter(MainLoop *mainLoop) : mainLoop_(mainLoop ? mainLoop : &qtMainLoop()) {}

void TelephonyCenter::addObserver(const QString &name, Handler handler)
{
    if (!handler)
        return;
    std::lock_guard guard(lock_);
    handlers_[name].push_back(std::move(handler));
}

void TelephonyCenter::post(const QString &name, const QVariantMap &userInfo)
{
    // The closure owns copies of name and userInfo but holds a bare this, so the center must
    // outlive what it has queued.
    mainLoop_->post([this, name, userInfo] { deliver(name, userInfo); });
}

void TelephonyCenter::postCallEvent(const QString &name, const CTCallRef &call)
{
    post(name, QVariantMap{{QLatin1String(kCTCall), QVariant::fromValue(call)}});
}

void TelephonyCenter::postStep(std::function<void()> step)
{
    mainLoop_->post(std::move(step));
}

void TelephonyCenter::deliver(const QString &name, const QVariantMap &userInfo)
{
    std::vector<Handler> copy;
    {
        std::lock_guard guard(lock_);
        auto it = handlers_.find(name);
        if (it == handlers_.end())
            return;
        copy = it->second;
    }
    // Outside the lock: a handler may register or answer a call, which posts again.
    for (const Handler &h : copy)
        h(name, userInfo);
}

TelephonyCenter &TelephonyCenter::shared()
{
    static TelephonyCenter *center = new TelephonyCenter; // lives as long as the process
    return *center;
}

} // namespace rv

CTTelephonyCenterRef CTTelephonyCenterGetDefault()
{
    return &rv::TelephonyCenter::shared();
}

void CTTelephonyCenterAddObserver(CTTelephonyCenterRef center, void *observer, CTTelephonyCenterCallback callback,
                                  const QString &name, const void *object, int /*suspensionBehavior*/)
{
    if (!center || !callback)
        return;
    // The observer is kept as a raw pointer for as long as the handler stays registered.
    center->addObserver(name, [center, observer, callback, object](const QString &n, const QVariantMap &info) {
        callback(center, observer, n, object, info);
    });
}

#pragma once
// What the phone application host holds for outside dialers: the call tracking they share
// and each front on its bus. A second API (ModemManager's) sits beside oFono's here.
#include "CallTracker.h"
#include "ModemManagerFront.h"
#include "OfonoFront.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace dialer {

class DialerFronts {
public:
    explicit DialerFronts(rv::TelephonyCenter &center, CallTracker::Options options = {});
    ~DialerFronts();
    DialerFronts(const DialerFronts &) = delete;
    DialerFronts &operator=(const DialerFronts &) = delete;

    // oFono's API on the bus at `address` (its own connection); false with the reason.
    bool serveOfono(const QString &address, QString *error, OfonoFront::Options options = {});

    // ModemManager's API on the bus at `address` (its own connection); false with the reason.
    bool serveModemManager(const QString &address, QString *error, ModemManagerFront::Options options = {});

    CallTracker &tracker() { return tracker_; }
    // What the automation interface shows under "dialers": each front's bus and how often a
    // dialer has listed its calls (oFono's) or found its modem (ModemManager's).
    QJsonObject describe() const;
    OfonoFront *ofono() { return ofono_.get(); }
    ModemManagerFront *modemManager() { return modemManager_.get(); }

private:
    CallTracker tracker_;
    QString ofonoConnection_;
    QString ofonoAddress_;
    std::unique_ptr<OfonoFront> ofono_;
    QString modemManagerConnection_;
    QString modemManagerAddress_;
    std::unique_ptr<ModemManagerFront> modemManager_;
};

} // namespace dialer

/*
 * Gathers the file paths and platform objects the tweak uses, and tells which host process it runs
 * in by comparing bundle identifiers. process() starts from withRoot's paths and then binds the
 * host's pieces.
 */
#include "TweakServices.h"

#include "foundation/BundleIdentity.h"
#include "foundation/DeviceRoot.h"
#include "foundation/MainLoop.h"
#include "http/CurlTransport.h"
#include "notify/DarwinCenter.h"
#include "uikit/AlertCenter.h"

#include <QDir>

bool TweakServices::isSpringBoard() const
{
    return bundleIdentifier == QLatin1String(rv::kSpringBoardBundleId);
}

bool TweakServices::isMobilePhone() const
{
    return bundleIdentifier == QLatin1String(rv::kMobilePhoneBundleId);
}

TweakServices TweakServices::withRoot(const QString &root)
{
    TweakServices s;
    // cleanPath folds the doubled slash: root "/tmp/t" with "/var/a" gives "/tmp/t/var/a".
    auto under = [&root](const char *phonePath) { return QDir::cleanPath(root + QLatin1Char('/') + QLatin1String(phonePath)); };
    s.settingsPath = under(rv::paths::kSettings);
    s.rulesPath = under(rv::paths::kRules);
    s.accessNumberCachePath = under(rv::paths::kAccessNumberCache);
    s.autoRulesPath = under(rv::paths::kAutoRules);
    s.historyPath = under(rv::paths::kHistory);
    return s;
}

TweakServices &TweakServices::process()
{
    // Built once and never freed, so references to it stay valid until exit. dial is left empty
    // here and throws if called before being assigned.
    static TweakServices *services = [] {
        auto *s = new TweakServices(withRoot(rv::deviceRoot()));
        s->alerts = &rv::AlertCenter::shared();
        s->clock = &rv::systemClock();
        s->mainLoop = &rv::qtMainLoop();
        s->darwin = &rv::DBusDarwinCenter::shared();
        s->http = &rv::processHttpTransport();
        s->bundleIdentifier = rv::mainBundleIdentifier();
        return s;
    }();
    return *services;
}

// The settings reader over arbitrary settings-file contents, in the home-screen process where
// it also raises its alerts and runs the credential check: no crash, no hang, and whatever the
// file says, the objects it feeds keep their invariants.
#include "AutoRuleHandler.h"
#include "GVInterface.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "foundation/MainLoop.h"
#include "uikit/AlertCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

class NoPause final : public rv::Clock {
public:
    void sleepForTimeInterval(double) override {}
};

class RunNow final : public rv::MainLoop {
public:
    void post(std::function<void()> work) override { work(); }
};

QTemporaryDir &root()
{
    static QTemporaryDir d;
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    NoPause clock;
    RunNow loop;
    rv::AlertCenter alerts;
    TweakServices services = TweakServices::withRoot(root().path());
    services.alerts = &alerts;
    services.clock = &clock;
    services.mainLoop = &loop;
    services.dial = [](const QString &) {};
    services.bundleIdentifier = QStringLiteral("com.apple.springboard");
    // No transport: the credential check's login fails at once instead of reaching out.
    {
        QDir().mkpath(QFileInfo(services.settingsPath).absolutePath());
        QFile f(services.settingsPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }

    // The log stays off whatever the file says: the reader switches this one only.
    Logger logger(root().filePath(QStringLiteral("log.txt")));
    GVInterface gv(services, GVServiceConfig{QStringLiteral("https://127.0.0.1:9"), QStringLiteral("example.com")});
    AutoRuleHandler autoRules(services.autoRulesPath);
    OutgoingCallHandler handler(services, gv, autoRules);
    SettingsReader reader(services, SettingsReader::Receivers{&logger, [&]() -> OutgoingCallHandler & { return handler; },
                                                               [&]() -> GVInterface & { return gv; },
                                                               [&]() -> AutoRuleHandler & { return autoRules; }});
    bool omni = false;
    reader.readSettings(omni);
    reader.settingsChanged();
    reader.authCheck();

    // Derived flags agree with the values they were derived from.
    if (gv.isiPhoneNumberValid() && gv.iPhoneNumber().isNull())
        abort();
    if (handler.isOfflineGVNumberValid() && handler.offlineGVNumber().isNull())
        abort();
    if (gv.callThisPhone() && gv.callbackNumber() != gv.iPhoneNumber())
        abort();
    if (gv.hasAuthToken())
        abort(); // there is no service to have given one
    return 0;
}

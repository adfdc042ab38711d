#include "SettingsReader.h"

#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "GVInterface.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "foundation/PropertyList.h"
#include "uikit/AlertCenter.h"

namespace {

// Text keys: strings as stored; a number is taken in its decimal form (a pane that stored a
// phone number as an integer); anything else reads as absent.
QString textValue(const QVariantMap &settings, const char *key)
{
    // A missing key gives an invalid QVariant, which falls to the default case and returns a null
    // QString, as a boolean or a double does. A stored integer 4155550123 becomes "4155550123".
    const QVariant v = settings.value(QLatin1String(key));
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::LongLong:
    case QMetaType::Int:
        return QString::number(v.toLongLong());
    default:
        return QString();
    }
}

} // namespace

// Only a reference to the services is kept, so they must outlive the reader; the receivers are
// moved in.
SettingsReader::SettingsReader(const TweakServices &services, Receivers receivers)
    : services_(services), receivers_(std::move(receivers))
{
}

SettingsReader::~SettingsReader()
{
    if (checkThread_.joinable())
        checkThread_.join();
}

SettingsReader &SettingsReader::process()
{
    // Built once on first call and never deleted, so it stays usable during static destruction at
    // exit. The logger is fetched right here, but the lambdas put off the other sharedInstance()
    // calls until a read needs them.
    static SettingsReader *reader = new SettingsReader(TweakServices::process(),
                                                       Receivers{&Logger::sharedInstance(),
                                                                 [] () -> OutgoingCallHandler & { return OutgoingCallHandler::sharedInstance(); },
                                                                 [] () -> GVInterface & { return GVInterface::sharedInstance(); },
                                                                 [] () -> AutoRuleHandler & { return AutoRuleHandler::sharedInstance(); }});
    return *reader;
}

bool SettingsReader::readSettings(bool &omni)
{
    const auto file = rv::plist::readDictionary(services_.settingsPath);
    if (!file)
        return true; // no settings: active with every default
    const QVariantMap &s = *file;
    // Tells an absent key from one stored as false: an absent switch calls no setter, so its
    // receiver keeps the value it had.
    auto has = [&s](const char *key) { return s.contains(QLatin1String(key)); };
    auto boolean = [&s](const char *key) { return rv::plist::toBool(s.value(QLatin1String(key))); };
    auto integer = [&s](const char *key) { return rv::plist::toInt(s.value(QLatin1String(key))); };

    // Applied before the on/off check below, so the logging switch takes effect even where the
    // tweak is turned off.
    if (has("enableLogging") && receivers_.logger)
        receivers_.logger->setEnableLogging(boolean("enableLogging"));
    // A missing thisTweak counts as on. Returning here leaves the remaining settings unapplied and
    // comes before the first call to a receiver function.
    if (has("thisTweak") && !boolean("thisTweak"))
        return false;

    OutgoingCallHandler &handler = receivers_.outgoingCallHandler();
    if (has("defaultmode"))
        handler.setDefaultDialMode(integer("defaultmode"));
    if (has("evalDialRules"))
        handler.setEnableDialRules(boolean("evalDialRules"));
    if (has("custom_gvdd"))
        handler.setCustomGVDirect(boolean("custom_gvdd"));
    if (has("custom_gvcb"))
        handler.setCustomGVCallback(boolean("custom_gvcb"));
    if (has("custom_gvod"))
        handler.setCustomGVOfflineDial(boolean("custom_gvod"));
    if (has("custom_carrier"))
        handler.setCustomCarrier(boolean("custom_carrier"));
    if (has("answerCallback"))
        handler.callHistoryHandler().setAutoAnswerCallback(boolean("answerCallback"));
    if (has("automode")) {
        // One key drives two objects: the handler gets the mode itself, and auto rules are enabled
        // for any mode other than kDialModeNone.
        const DialMode mode = integer("automode");
        handler.setAutoDialMode(mode);
        receivers_.autoRuleHandler().setEnableAutoDialRules(mode != kDialModeNone);
    }
    if (has("dirdialbackup"))
        handler.setDirectDialBackupMode(integer("dirdialbackup"));
    if (has("omnigv"))
        omni = boolean("omnigv");

    GVInterface &gv = receivers_.gvInterface();
    if (has("cacheAccessNumbers"))
        gv.accessNumberCache().setEnableAccessNumberCache(boolean("cacheAccessNumbers"));
    if (has("useDataforAccessNumbers"))
        gv.setUseDataforAccessNumbers(boolean("useDataforAccessNumbers"));
    if (has("disableInfoMsgs"))
        handler.setDisableInfoMessages(boolean("disableInfoMsgs"));
    if (has("useGoogleTalk"))
        gv.setUseGoogleTalk(boolean("useGoogleTalk"));

    // Always applied, so a removed key clears its value; the order feeds setCallbackNumber.
    gv.setUserName(textValue(s, "username"));
    gv.setPassword(textValue(s, "password"));
    gv.setiPhoneNumber(textValue(s, "phoneNumber"));
    gv.setCallbackNumber(textValue(s, "callbackNumber"));
    handler.setOfflineGVNumber(textValue(s, "offlineGVNumber"));
    handler.setOfflinePinCode(textValue(s, "offlinePinCode"));
    return true;
}

void SettingsReader::settingsChanged()
{
    GVInterface &gv = receivers_.gvInterface();
    // Must be taken before readSettings overwrites it, since the offline-number check below needs
    // to see the change from on to off.
    const bool dataBefore = gv.useDataforAccessNumbers();
    // The omni result is dropped here; a change to that setting is answered by omniGVChanged,
    // which asks for a respring.
    bool scratch = true;
    readSettings(scratch);
    // Other processes stop once the values are applied, so one change doesn't raise the same alert
    // in each of them.
    if (!services_.isSpringBoard())
        return;

    // A null number means none was set, which is not reported; only a number that is present and
    // fails validation is.
    if (!gv.iPhoneNumber().isNull() && !gv.isiPhoneNumberValid())
        showAlert(QLatin1String(kTitle), QStringLiteral("iPhone number should be a valid US phone number."));
    if (!gv.callbackNumber().isNull() && !gv.isCallbackNumberValid())
        showAlert(QLatin1String(kTitle), QStringLiteral("Callback phone Number should be a valid US phone number."));
    OutgoingCallHandler &handler = receivers_.outgoingCallHandler();
    const bool hasOffline = !handler.offlineGVNumber().isNull();
    // If data use just went from on to off, a missing offline number is reported as well as an
    // invalid one. In other cases only a present but invalid number is. The else keeps both
    // messages from showing for one change.
    if (dataBefore && !gv.useDataforAccessNumbers()) {
        if (!(hasOffline && handler.isOfflineGVNumberValid()))
            showAlert(QLatin1String(kTitle),
                      QStringLiteral("Offline phone Number is needed when data cannot be used to obtain it."));
    } else if (hasOffline && !handler.isOfflineGVNumberValid()) {
        showAlert(QLatin1String(kTitle), QStringLiteral("Offline phone Number should be a valid US phone number."));
    }
}

void SettingsReader::omniGVChanged()
{
    showAlert(QLatin1String(kTitle), QStringLiteral("Respring is needed before the setting change is effective."));
}

void SettingsReader::authCheck()
{
    std::lock_guard guard(checkLock_);
    if (checkRunning_) {
        checkAgain_ = true;
        return;
    }
    checkRunning_ = true;
    if (checkThread_.joinable())
        checkThread_.join(); // the last one has finished: it cleared checkRunning_ on its way out
    checkThread_ = std::thread([this] { runCredentialChecks(); });
}

bool SettingsReader::credentialCheckIdle() const
{
    std::lock_guard guard(checkLock_);
    return !checkRunning_;
}

void SettingsReader::runCredentialChecks()
{
    for (;;) {
        checkCredentials();
        std::lock_guard guard(checkLock_);
        if (!checkAgain_) {
            checkRunning_ = false;
            return;
        }
        checkAgain_ = false;
    }
}

void SettingsReader::checkCredentials()
{
    const auto file = rv::plist::readDictionary(services_.settingsPath);
    if (!file)
        return;
    GVInterface &gv = receivers_.gvInterface();
    if (!rv::plist::toBool(file->value(QStringLiteral("authcheck")))) {
        lastCheck_.reset(); // switched off: switching it on checks anew
        gv.logOut();
        return;
    }
    const QString userName = textValue(*file, "username");
    const QString password = textValue(*file, "password");
    gv.setUserName(userName);
    gv.setPassword(password);
    const auto now = receivers_.now ? receivers_.now() : std::chrono::steady_clock::now();
    bool valid = false;
    if (lastCheck_ && lastCheck_->userName == userName && lastCheck_->password == password &&
        now - lastCheck_->at < std::chrono::seconds(kCredentialRecheckSeconds)) {
        valid = lastCheck_->valid; // nothing changed since that login: its answer stands
    } else {
        valid = gv.getAuthToken();
        lastCheck_ = LastCheck{userName, password, now, valid};
    }
    showAlert(QStringLiteral("GV Authentication"),
              valid ? QStringLiteral("Username and Password are valid")
                    : QStringLiteral("Invalid Username and/or Password Hint: Use application specific password in "
                                     "case of two-step authentication"));
}

void SettingsReader::showAlert(const QString &title, const QString &message)
{
    if (!services_.alerts)
        return;
    rv::AlertSpec spec;
    spec.title = title;
    spec.message = message;
    spec.cancelButtonTitle = QLatin1String(kDismiss);
    // The same news again while it is still on screen stays one alert (a flood of
    // notifications must not stack thousands of them).
    spec.coalesce = true;
    services_.alerts->showAlert(std::move(spec));
}

// A plain function carries no state, so the handlers ignore their arguments and find their target
// through a process-wide instance.
void settingsChangedCallback(void *, void *, const QString &, const void *, const QVariantMap &)
{
    SettingsReader::process().settingsChanged();
}

void omniGVChangeCallback(void *, void *, const QString &, const void *, const QVariantMap &)
{
    SettingsReader::process().omniGVChanged();
}

void authCheckCallback(void *, void *, const QString &, const void *, const QVariantMap &)
{
    SettingsReader::process().authCheck();
}

// Skips the settings reader: dial rules are reloaded by the handler that owns them, and no setting
// is reapplied.
void ringvaneRulesChangedCallback(void *, void *, const QString &, const void *, const QVariantMap &)
{
    OutgoingCallHandler::sharedInstance().readDialRules();
}

void chirplineAutoRulesChangedCallback(void *, void *, const QString &, const void *, const QVariantMap &)
{
    AutoRuleHandler::sharedInstance().readRuleFile();
}

void gvAccessNumberCacheChangedCallback(void *, void *, const QString &, const void *, const QVariantMap &)
{
    GVInterface::sharedInstance().accessNumberCache().readAccessNumberFile();
}

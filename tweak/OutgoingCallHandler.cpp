#include "OutgoingCallHandler.h"

#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "CommonUtils.h"
#include "DialRoute.h"
#include "DialRuleHandler.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "foundation/MainLoop.h"
#include "uikit/UIApplication.h"

namespace {

// The texts the user sees, in one place.
namespace text {
const auto kTitle = QStringLiteral("Ringvane Pro");
const auto kDismiss = QStringLiteral("Dismiss");
const auto kCancel = QStringLiteral("Cancel");
const auto kCancelCall = QStringLiteral("Cancel Call");
const auto kSettingUp = QStringLiteral("Setting up GV Call ...");
const auto kCallbackFailed = QStringLiteral("GV callback setup failed");
const auto kWaitingForCallback = QStringLiteral("Waiting for GV Call Back call ...");
const auto kCallbackCancelled = QStringLiteral("GV Call was cancelled.");
const auto kCancelFailed = QStringLiteral("Failed cancelling the GV call.");
// The notices the routing decision names too.
const auto kFlagTaken = QLatin1String(dialnotice::kFlagTaken);
const auto kUnknownMode = QLatin1String(dialnotice::kUnknownMode);
const auto kNoAccessNumberTryingOffline = QLatin1String(dialnotice::kNoAccessNumberTryingOffline);
const auto kNoAccessNumber = QLatin1String(dialnotice::kNoAccessNumber);
const auto kNoCallbackNumber = QLatin1String(dialnotice::kNoCallbackNumber);
const auto kInvalidOfflineNumber = QLatin1String(dialnotice::kInvalidOfflineNumber);
const auto kInvalidPin = QLatin1String(dialnotice::kInvalidPin);
} // namespace text

// Pause before an informational alert is closed, so it can be read.
constexpr double kAlertPause = 0.5;

bool isUSNumber(const QString &number)
{
    if (number.isNull())
        return false;
    const QByteArray bytes = number.toUtf8();
    return CommonUtils::isUSPhoneNumber(bytes.constData());
}

} // namespace

// ---- GVCallBackUIAlertViewDelegate ----

void GVCallBackUIAlertViewDelegate::alertViewClickedButtonAtIndex(rv::AlertId alert, qint64 buttonIndex)
{
    // The platform closed the tapped alert itself.
    owner_.resetCurrentAlert(alert);
    if (buttonIndex != 1)
        return; // "Dismiss": the callback still comes
    // The cancel request waits for the service: keep it off the UI thread.
    if (!owner_.workers_.spawn([owner = &owner_] { owner->cancelGVCallbackAndReport(); }))
        owner_.cancelGVCallbackAndReport();
}

// ---- CallMethodUIActionSheetDelegate ----

CallMethodUIActionSheetDelegate::CallMethodUIActionSheetDelegate(OutgoingCallHandler &owner) : owner_(owner)
{
    resetAllButtons();
}

void CallMethodUIActionSheetDelegate::resetAllButtons()
{
    for (auto &b : buttons_)
        b.store(-1);
}

void CallMethodUIActionSheetDelegate::setButtonIndex(qint64 index, DialMode mode)
{
    if (mode >= kDialModeCarrier && mode <= kDialModeGVOffline)
        buttons_[mode].store(index);
}

qint64 CallMethodUIActionSheetDelegate::buttonIndex(DialMode mode) const
{
    if (mode < kDialModeCarrier || mode > kDialModeGVOffline)
        return -1;
    return buttons_[mode].load();
}

void CallMethodUIActionSheetDelegate::actionSheetClickedButtonAtIndex(qint64 buttonIndex)
{
    DialMode chosen = kDialModeNone;
    for (DialMode mode : kAskMenuModes) {
        if (buttons_[mode].load() == buttonIndex) {
            chosen = mode;
            break;
        }
    }
    if (chosen != kDialModeNone)
        owner_.performDialing(chosen);
    else
        owner_.callHistoryHandler().removePendingGVCall();
}

// ---- OutgoingCallHandler ----

namespace {
// The screen pieces the phone application's call-history side works with: the process's note
// and application (the telephony bound to the process is the history side's own default).
// Elsewhere there is no in-call screen to touch.
CallHistoryCollaborators processScreen(const TweakServices &services)
{
    CallHistoryCollaborators with;
    if (services.isMobilePhone()) {
        with.note = &GVNoteView::sharedInstance();
        with.application = &rv::UIApplication::shared();
    }
    return with;
}
} // namespace

OutgoingCallHandler::OutgoingCallHandler(const TweakServices &services, GVInterface &gvInterface,
                                         AutoRuleHandler &autoRuleHandler)
    : OutgoingCallHandler(services, gvInterface, autoRuleHandler, processScreen(services))
{
}

OutgoingCallHandler::OutgoingCallHandler(const TweakServices &services, GVInterface &gvInterface,
                                         AutoRuleHandler &autoRuleHandler, CallHistoryCollaborators history)
    : services_(services), autoRuleHandler_(autoRuleHandler), gvInterface_(gvInterface)
{
    dialRuleHandler_ = std::make_unique<DialRuleHandler>(services_.rulesPath);
    // The alert and the balance the call-history side touches are this handler's own.
    if (!history.dismissCurrentAlert)
        history.dismissCurrentAlert = [this] { dismissCurrentAlert(); };
    if (!history.setGVBalance)
        history.setGVBalance = [this](const QString &balance) { gvInterface_.setGVBalance(balance); };
    callHistoryHandler_ = std::make_unique<CallHistoryHandler>(services_, std::move(history));
    callMethodActionDelegate_ = std::make_unique<CallMethodUIActionSheetDelegate>(*this);
    gvCallBackDelegate_ = std::make_unique<GVCallBackUIAlertViewDelegate>(*this);
}

OutgoingCallHandler::~OutgoingCallHandler()
{
    // A worker still running uses this handler and its companions.
    waitForWorkers();
}

OutgoingCallHandler &OutgoingCallHandler::sharedInstance()
{
    // Never destroyed: a worker may still be on the network when the process exits.
    static OutgoingCallHandler *instance = new OutgoingCallHandler(
        TweakServices::process(), GVInterface::sharedInstance(), AutoRuleHandler::sharedInstance());
    return *instance;
}

DialRoute OutgoingCallHandler::routeFor(const QString &number, RuleSearch search)
{
    DialRoute route;
    if (!CommonUtils::isNumberValidforCall(number))
        return route;
    route.canonical = CommonUtils::toCanonicalPhoneNumber(number);
    route.decidedBy = DialRoute::Stage::Default;
    route.mode = defaultDialMode();
    if (enableDialRules()) {
        if (search == RuleSearch::AsDialled) {
            const DialMode ruled = dialRuleHandler_->dialMode(route.canonical); // with the phone's log lines
            if (ruled != kDialModeNone)
                route.rule = DialRuleHandler::Rule{QString(), ruled};
        } else {
            route.rule = dialRuleHandler_->matchingRule(route.canonical);
        }
        if (route.rule && route.rule->mode != kDialModeNone) {
            route.mode = route.rule->mode;
            route.decidedBy = DialRoute::Stage::Rule;
        } else {
            route.recipient = autoRuleHandler_.recipientFound(route.canonical);
            if (*route.recipient) {
                route.mode = autoDialMode();
                route.decidedBy = DialRoute::Stage::Recipients;
            }
        }
    }
    route.notice = noticeWithoutCall(route.mode);
    return route;
}

QString OutgoingCallHandler::noticeWithoutCall(DialMode mode) const
{
    switch (mode) {
    case kDialModeCarrier:
    case kDialModeAsk:
        return {};
    case kDialModeGVDirect:
        switch (directDialBackupMode()) {
        case kDialModeCarrier: return {};
        case kDialModeGVOffline: return noticeWithoutCall(kDialModeGVOffline);
        default: return text::kNoAccessNumber;
        }
    case kDialModeGVCallback:
        return gvInterface_.isCallbackNumberValid() ? QString() : QString(text::kNoCallbackNumber);
    case kDialModeGVOffline: {
        // Without a number in the settings the service is asked for the account's own; with
        // no answer there is none.
        const bool numberValid = !offlineGVNumber().isNull() && isOfflineGVNumberValid();
        if (!numberValid)
            return text::kInvalidOfflineNumber;
        return offlinePinCode().isNull() ? QString(text::kInvalidPin) : QString();
    }
    default:
        return text::kUnknownMode;
    }
}

qint32 OutgoingCallHandler::CTCallDial(const QString &number)
{
    if (!CommonUtils::isNumberValidforCall(number)) {
        Logger::log("Native method for the number: %@", number);
        dialByCarrier(number);
        return 0;
    }
    if (callHistoryHandler_->testAndSetPendingGVCall()) {
        showNotice(text::kFlagTaken);
        return 0;
    }

    const DialRoute route = routeFor(number, RuleSearch::AsDialled);
    {
        // Moved in, so the old texts are released by inline code the thread checker sees
        // (Qt's out-of-line copy assignment would hide its reference count from it).
        std::lock_guard guard(textLock_);
        originalPhoneNumber_ = QString(number);
        standardPhoneNumber_ = QString(route.canonical);
    }

    const DialMode mode = route.mode;
    if (mode == kDialModeAsk) {
        setupAskMenuandDelegate(); // the flag stays reserved until the user chooses
        return 0;
    }
    return performDialing(mode);
}

qint32 OutgoingCallHandler::performDialing(DialMode mode)
{
    switch (mode) {
    case kDialModeCarrier:
        dialByCarrier(originalPhoneNumber()); // as typed, not the canonical form
        break;
    case kDialModeGVDirect:
        initiateGVCall(standardPhoneNumber(), &OutgoingCallHandler::processGVDirect);
        break;
    case kDialModeGVCallback:
        initiateGVCall(standardPhoneNumber(), &OutgoingCallHandler::processGVCallback);
        break;
    case kDialModeGVOffline:
        processGVOffline(standardPhoneNumber());
        break;
    default:
        callHistoryHandler_->removePendingGVCall();
        showNotice(text::kUnknownMode);
        break;
    }
    return 0;
}

void OutgoingCallHandler::readDialRules()
{
    dialRuleHandler_->readRuleFile();
}

void OutgoingCallHandler::dismissCurrentAlert()
{
    // Taken and cleared in one step, so two closers never both close it.
    const rv::AlertId id = currentAlert_.exchange(0);
    if (id != 0 && services_.alerts)
        services_.alerts->dismiss(id, 0, false);
}

void OutgoingCallHandler::resetCurrentAlert()
{
    currentAlert_.store(0);
}

void OutgoingCallHandler::resetCurrentAlert(rv::AlertId alert)
{
    rv::AlertId expected = alert;
    currentAlert_.compare_exchange_strong(expected, 0);
}

void OutgoingCallHandler::rememberAlert(rv::AlertId id)
{
    currentAlert_.store(id);
}

void OutgoingCallHandler::dialByCarrier(const QString &number)
{
    if (services_.dial)
        services_.dial(number);
}

void OutgoingCallHandler::pause(double seconds)
{
    if (services_.clock)
        services_.clock->sleepForTimeInterval(seconds);
}

void OutgoingCallHandler::showNotice(const QString &message)
{
    if (!services_.alerts)
        return;
    rv::AlertSpec spec;
    spec.title = text::kTitle;
    spec.message = message;
    spec.cancelButtonTitle = text::kDismiss;
    services_.alerts->showAlert(std::move(spec));
}

rv::AlertId OutgoingCallHandler::showInfoAlert(const QString &message)
{
    if (!services_.alerts)
        return 0;
    rv::AlertSpec spec;
    spec.title = text::kTitle;
    spec.message = message;
    spec.cancelButtonTitle = text::kDismiss;
    return services_.alerts->showAlert(std::move(spec));
}

void OutgoingCallHandler::initiateGVCall(const QString &target, void (OutgoingCallHandler::*processor)(const QString &))
{
    if (!disableInfoMessages())
        rememberAlert(showInfoAlert(text::kSettingUp));
    auto worker = std::make_unique<GVCallThread>(target, processor, *this);
    if (!GVCallThread::start(std::move(worker), workers_)) {
        // No thread to be had: give the request up rather than block the dialling thread.
        Logger::log("Could not start the GV call worker for the phone number: %@", target);
        dismissCurrentAlert();
        callHistoryHandler_->removePendingGVCall();
    }
}

void OutgoingCallHandler::processGVDirect(const QString &target)
{
    // A new access number goes to the cache file once the call is placed: the write and its
    // fsyncs can wait, the call cannot.
    const QString access = gvInterface_.getGVAccessNumberwithRetry(target, AccessNumberCache::Save::Later);
    if (!access.isEmpty()) {
        // Recorded before dialling, so the call cannot show up unrecognised.
        callHistoryHandler_->setPendingCallType(kDialModeGVDirect, target, access);
        dialByCarrier(access);
        gvInterface_.accessNumberCache().saveAccessNumberFile();
        return; // the setting-up alert stays until the call shows up
    }

    if (!disableInfoMessages()) {
        pause(kAlertPause);
        dismissCurrentAlert();
    }
    switch (directDialBackupMode()) {
    case kDialModeCarrier:
        dialByCarrier(originalPhoneNumber()); // the flag stays reserved until the call shows up
        break;
    case kDialModeGVOffline:
        if (!disableInfoMessages())
            rememberAlert(showInfoAlert(text::kNoAccessNumberTryingOffline));
        processGVOffline(target);
        break;
    default:
        callHistoryHandler_->removePendingGVCall();
        showNotice(text::kNoAccessNumber);
        break;
    }
}

void OutgoingCallHandler::processGVCallback(const QString &target)
{
    if (!gvInterface_.isCallbackNumberValid()) {
        dismissCurrentAlert();
        callHistoryHandler_->removePendingGVCall();
        showNotice(text::kNoCallbackNumber);
        return;
    }

    // Read once: a settings change in between must not split the decision.
    const bool thisPhone = gvInterface_.callThisPhone();
    bool recognisable = true;
    if (thisPhone) {
        // The call back rings from the account's own number; without it the call could never
        // be recognised and the record would wait for it forever.
        const QString gvNumber = gvInterface_.gvPhoneNumber();
        recognisable = !gvNumber.isEmpty();
        if (recognisable) {
            // Recorded before the request, so the call back cannot arrive unrecognised.
            callHistoryHandler_->setPendingCallType(kDialModeGVCallback, target, gvNumber);
        } else {
            Logger::log("GV phone number could not be obtained: no call back is asked for");
        }
    }

    const bool ok = recognisable && gvInterface_.setupGVCallbackwithRetry(target);
    // Another phone rings; nothing to wait for here. The record is free before the setting-up
    // alert goes: a dial made the moment it goes must not find it still taken.
    if (ok && !thisPhone)
        callHistoryHandler_->removePendingGVCall();

    if (!disableInfoMessages()) {
        pause(kAlertPause);
        dismissCurrentAlert();
    }

    if (ok && thisPhone) {
        if (!services_.alerts)
            return;
        rv::AlertSpec spec;
        spec.title = text::kTitle;
        spec.message = text::kWaitingForCallback;
        spec.cancelButtonTitle = text::kDismiss;
        spec.otherButtonTitles = QStringList{text::kCancelCall};
        // The id is known only once shown; a tap before that finds 0 and forgets nothing.
        auto shown = std::make_shared<std::atomic<rv::AlertId>>(0);
        GVCallBackUIAlertViewDelegate *delegate = gvCallBackDelegate_.get();
        spec.onClick = [delegate, shown](qint64 index) { delegate->alertViewClickedButtonAtIndex(shown->load(), index); };
        const rv::AlertId id = services_.alerts->showAlert(std::move(spec));
        shown->store(id);
        // The call back may have come, been recognised and freed the record while this worker
        // paused: nothing would close the alert then, so it goes at once.
        if (!callHistoryHandler_->whilePending(kDialModeGVCallback, [this, id] { rememberAlert(id); }))
            services_.alerts->dismiss(id, 0, false);
    } else if (!ok) {
        callHistoryHandler_->abandonPendingGVCall();
        showNotice(text::kCallbackFailed);
    }
}

void OutgoingCallHandler::cancelGVCallbackAndReport()
{
    if (gvInterface_.cancelGVCallback()) {
        callHistoryHandler_->abandonPendingGVCall();
        showNotice(text::kCallbackCancelled);
    } else {
        showNotice(text::kCancelFailed); // the callback may still come: the flag stays
    }
}

void OutgoingCallHandler::setOfflineGVNumber(const QString &number)
{
    QString stored = CommonUtils::allSpaces(number) ? QString() : CommonUtils::toCanonicalPhoneNumber(number);
    const bool valid = isUSNumber(stored);
    std::lock_guard guard(textLock_);
    offlineGVNumber_.swap(stored);
    isOfflineGVNumberValid_.store(valid);
}

void OutgoingCallHandler::setOfflinePinCode(const QString &pin)
{
    QString stored = CommonUtils::allSpaces(pin) ? QString() : pin;
    std::lock_guard guard(textLock_);
    offlinePinCode_.swap(stored);
}

void OutgoingCallHandler::processGVOffline(const QString &target)
{
    if (offlineGVNumber().isNull())
        setOfflineGVNumber(gvInterface_.offlineGVPhoneNumber()); // kept until the settings set it again

    // One consistent view, whatever the settings reader does meanwhile.
    std::unique_lock lock(textLock_);
    const QString number(offlineGVNumber_);
    const QString pin(offlinePinCode_);
    const bool valid = isOfflineGVNumberValid_.load();
    lock.unlock();

    if (!valid || pin.isNull()) {
        // Paused even with informational alerts off, so a trying-offline alert can be read.
        pause(kAlertPause);
        dismissCurrentAlert();
        callHistoryHandler_->removePendingGVCall();
        showNotice(!valid ? text::kInvalidOfflineNumber : text::kInvalidPin);
        return;
    }

    // "%@,%@#,2,%@#": own number, pause, PIN, pause, menu choice 2, pause, target. Joined
    // by hand so a PIN holding '%' is taken literally.
    const QString dialString = number + QLatin1Char(',') + pin + QLatin1String("#,2,") + target + QLatin1Char('#');
    callHistoryHandler_->setPendingCallType(kDialModeGVOffline, target, CommonUtils::toCanonicalPhoneNumber(dialString));
    dialByCarrier(dialString);
}

void OutgoingCallHandler::setupAskMenuandDelegate()
{
    CallMethodUIActionSheetDelegate &delegate = *callMethodActionDelegate_;
    delegate.resetAllButtons(); // no mapping of an earlier menu may survive

    rv::ActionSheetSpec sheet;
    for (DialMode mode : kAskMenuModes) {
        if (!offeredInAskMenu(mode))
            continue;
        delegate.setButtonIndex(sheet.buttonTitles.size(), mode);
        sheet.buttonTitles << QLatin1String(dialModeTitle(mode));
    }
    sheet.cancelButtonIndex = sheet.buttonTitles.size();
    sheet.buttonTitles << text::kCancel;
    sheet.onClick = [&delegate](qint64 index) { delegate.actionSheetClickedButtonAtIndex(index); };

    if (services_.alerts)
        services_.alerts->showActionSheet(std::move(sheet));
}

bool OutgoingCallHandler::offeredInAskMenu(DialMode mode) const
{
    switch (mode) {
    case kDialModeGVDirect: return customGVDirect();
    case kDialModeGVCallback: return customGVCallback();
    case kDialModeGVOffline: return customGVOfflineDial();
    case kDialModeCarrier: return customCarrier();
    default: return false;
    }
}

QString OutgoingCallHandler::offlineGVNumber() const
{
    std::lock_guard guard(textLock_);
    return offlineGVNumber_;
}

QString OutgoingCallHandler::offlinePinCode() const
{
    std::lock_guard guard(textLock_);
    return offlinePinCode_;
}

QString OutgoingCallHandler::originalPhoneNumber() const
{
    std::lock_guard guard(textLock_);
    return originalPhoneNumber_;
}

QString OutgoingCallHandler::standardPhoneNumber() const
{
    std::lock_guard guard(textLock_);
    return standardPhoneNumber_;
}

// The tweak library's entry: start-up in each host process, the replacements of the telephony
// functions and the in-call display method, and the notification handlers they hand off to.
#include "CallHistoryHandler.h"
#include "CommonUtils.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "Logger.h"
#include "NotificationRedirect.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "TweakServices.h"
#include "coretelephony/CoreTelephony.h"
#include "coretelephony/TelephonyCenter.h"
#include "http/CurlTransport.h"
#include "substrate/Substrate.h"

// Entries to the unhooked functions, saved when the hooks are installed.
CTCallDialFn origCTCallDial = nullptr;
// Both saved entries start null by constant initialisation, so nothing resets them after the
// load-time start-up has filled them in.
CTCallDialWithIDFn origCTCallDialWithID = nullptr;

namespace {

// Stands in for the dial function that also takes an identifier. The identifier is dropped, so
// both dial replacements lead to the same routing. The caller gets an empty call reference
// whatever happens, even while the ask menu is still waiting for a choice.
CTCallRef newCTCallDialWithID(const QString &number, qint64)
{
    Logger::log("CTCallDialWithID called with phone number %@", number);
    OutgoingCallHandler::sharedInstance().CTCallDial(number);
    return {};
}

// A carrier call must leave through the saved entry or the real function. Dialling the hooked
// symbol again would come back here and be routed a second time.
CTCallRef newCTCallDial(const QString &number)
{
    Logger::log("CTCallDial called with phone number %@", number);
    OutgoingCallHandler::sharedInstance().CTCallDial(number);
    return {};
}

QString newCTCallCopyAddress(void *allocator, CTCallRef call)
{
    return OutgoingCallHandler::sharedInstance().callHistoryHandler().CTCallCopyAddressWithCallInfo(allocator, call);
}

// Takes the receiver and the selector as its first two arguments, because it replaces an
// Objective-C method and is called in its place.
void gvViewtobeDisplayed(QObject *controller, const char *method)
{
    GVNoteView::sharedInstance().gvViewtobeDisplayed(controller, method);
}

void handleCallNotifications(void *, void *, const QString &, const void *, const QVariantMap &userInfo)
{
    CallHistoryHandler &history = OutgoingCallHandler::sharedInstance().callHistoryHandler();
    if (CommonUtils::isMobilePhone()) {
        history.answerGVCallback(userInfo);
    } else {
        history.cleanUpPendingCall();
        history.voidEndedHandedOverCall(userInfo);
    }
}

// Frees the reservation made by testAndSetPendingGVCall. While it is held, CTCallDial refuses each
// further valid number with the reset notice.
void handleResetErrorNotifications(void *, void *, const QString &, const void *, const QVariantMap &)
{
    OutgoingCallHandler::sharedInstance().callHistoryHandler().removePendingGVCall();
}

void handleHistoryNotifications(void *, void *, const QString &, const void *, const QVariantMap &userInfo)
{
    OutgoingCallHandler::sharedInstance().callHistoryHandler().addHistorySubstitutionRecord(userInfo);
}

// The host's platform pieces that the process-wide services leave to the tweak.
void bindServices()
{
    // OutgoingCallHandler keeps a reference to this same object, so the dial function set here is
    // the one its carrier calls use.
    TweakServices &services = TweakServices::process();
    // Carrier calls and access numbers go out through the phone's own dial function.
    services.dial = [](const QString &number) {
        // Read at call time, because binding happens before the hook fills the pointer. It stays
        // null where the dial hooks are not installed, for example with omni false in the
        // home-screen process.
        if (origCTCallDial)
            origCTCallDial(number);
        else
            rv::coretelephony::realCTCallDial(number);
    };
}

} // namespace

void RingvaneProInitialize()
{
    bindServices();
    bool omni = true;
    const bool active = SettingsReader::process().readSettings(omni);
    const bool springBoard = CommonUtils::isSpringBoard();

    if (!active) {
        if (springBoard)
            DarwinObserverRedirect::addObserverwithCallback(omniGVChangeCallback, QLatin1String(notifications::kOmniChange));
        return;
    }

    DarwinObserverRedirect::addObserverwithCallback(settingsChangedCallback, QLatin1String(notifications::kSettings));

    if (omni || CommonUtils::isMobilePhone()) {
        DarwinObserverRedirect::addObserverwithCallback(ringvaneRulesChangedCallback,
                                                        QLatin1String(notifications::kRulesChanged));
        DarwinObserverRedirect::addObserverwithCallback(chirplineAutoRulesChangedCallback,
                                                        QLatin1String(notifications::kAutoRulesChanged));
        DarwinObserverRedirect::addObserverwithCallback(gvAccessNumberCacheChangedCallback,
                                                        QLatin1String(notifications::kAccessNumberCacheChanged));
        TelephonyObserverRedirect::addObserverwithCallback(handleCallNotifications,
                                                           QLatin1String(notifications::kCallStatusChange));
        DarwinObserverRedirect::addObserverwithCallback(handleResetErrorNotifications,
                                                        QLatin1String(notifications::kResetError));
        MSHookFunction(reinterpret_cast<void *>(&CTCallDialWithID), reinterpret_cast<void *>(&newCTCallDialWithID),
                       reinterpret_cast<void **>(&origCTCallDialWithID));
        MSHookFunction(reinterpret_cast<void *>(&CTCallDial), reinterpret_cast<void *>(&newCTCallDial),
                       reinterpret_cast<void **>(&origCTCallDial));
    }

    if (springBoard) {
        DarwinObserverRedirect::addObserverwithCallback(authCheckCallback, QLatin1String(notifications::kAuthCheck));
        DarwinObserverRedirect::addObserverwithCallback(omniGVChangeCallback, QLatin1String(notifications::kOmniChange));
        // GV calls set up here are carried to the phone application's record, and voided there
        // when they will not come.
        CallHistoryHandler &history = OutgoingCallHandler::sharedInstance().callHistoryHandler();
        history.setPendingCallForwarder(OutgoingCallDistributedMessageHandler::pendingCallForwarder());
        history.setPendingCallVoider(
            OutgoingCallDistributedMessageHandler::pendingCallVoider(OutgoingCallDistributedMessageHandler::sharedClient()));
    } else {
        TelephonyObserverRedirect::addObserverwithCallback(handleHistoryNotifications,
                                                           QLatin1String(notifications::kCallHistoryRecordAdd));
        MSHookFunction(reinterpret_cast<void *>(&CTCallCopyAddress), reinterpret_cast<void *>(&newCTCallCopyAddress),
                       reinterpret_cast<void **>(&origCTCallCopyAddress));
        MSHookMessageEx("InCallController", "_updateCurrentCallDisplay", reinterpret_cast<void *>(&gvViewtobeDisplayed),
                        reinterpret_cast<void **>(&orig_updateCurrentCallDisplay));
        OutgoingCallDistributedMessageHandler::sharedSever().registerForPendingCallInfo();
    }

    Logger::log("Ringvane Pro Initialized");
}

// Nothing in the system calls it; kept as the class-level entry the loader could name.
class Redirector {
public:
    // The leading :: is needed: without it the name would resolve to this member, which would call
    // itself without end.
    static void RingvaneProInitialize() { ::RingvaneProInitialize(); }
};

// The hooking platform loads the library into a host; start-up runs before the host goes on.
__attribute__((constructor)) static void RingvaneProLoad()
{
    RingvaneProInitialize();
}

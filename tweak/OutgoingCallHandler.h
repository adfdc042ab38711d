#pragma once
#include "CallHistoryHandler.h"
#include "DialMode.h"
#include "DialRoute.h"
#include "GVCallThread.h"
#include "TweakServices.h"
#include "uikit/AlertCenter.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class AutoRuleHandler;
class DialRuleHandler;
class GVInterface;
class OutgoingCallHandler;

// Listener of the callback wait alert.
class GVCallBackUIAlertViewDelegate {
public:
    explicit GVCallBackUIAlertViewDelegate(OutgoingCallHandler &owner) : owner_(owner) {}
    void alertViewClickedButtonAtIndex(rv::AlertId alert, qint64 buttonIndex);

private:
    OutgoingCallHandler &owner_;
};

// Listener of the ask menu: button index per dial mode 0..3, -1 when the menu has none.
class CallMethodUIActionSheetDelegate {
public:
    explicit CallMethodUIActionSheetDelegate(OutgoingCallHandler &owner);
    void resetAllButtons();
    void setButtonIndex(qint64 index, DialMode mode);
    void actionSheetClickedButtonAtIndex(qint64 buttonIndex);
    qint64 buttonIndex(DialMode mode) const;

private:
    OutgoingCallHandler &owner_;
    std::atomic<qint64> buttons_[4];
};

// Takes over every routable outgoing call and places it the way the settings, the rules and
// the favoured recipients decide.
class OutgoingCallHandler {
public:
    OutgoingCallHandler(const TweakServices &services, GVInterface &gvInterface, AutoRuleHandler &autoRuleHandler);
    // The call-history side works with the process's note and application; tests hand it
    // collaborators of their own (telephony, note), and none they leave out.
    OutgoingCallHandler(const TweakServices &services, GVInterface &gvInterface, AutoRuleHandler &autoRuleHandler,
                        CallHistoryCollaborators history);
    ~OutgoingCallHandler();
    OutgoingCallHandler(const OutgoingCallHandler &) = delete;
    OutgoingCallHandler &operator=(const OutgoingCallHandler &) = delete;

    static OutgoingCallHandler &sharedInstance();

    qint32 CTCallDial(const QString &number);
    // The one routing decision, for the dial path and for tools: which stage decides the mode
    // of `number` with the settings, rules and recipients as they are, and the notice the mode
    // would end in. Changes nothing; only the dial path's rule search writes its log lines.
    enum class RuleSearch { Quiet, AsDialled };
    DialRoute routeFor(const QString &number, RuleSearch search = RuleSearch::Quiet);
    // The notice `mode` ends in without a call, with the settings as they are and no answer
    // from the service; null when it places a call or asks.
    QString noticeWithoutCall(DialMode mode) const;
    qint32 performDialing(DialMode mode);
    void readDialRules();
    CallHistoryHandler &callHistoryHandler() { return *callHistoryHandler_; }
    DialRuleHandler &dialRuleHandler() { return *dialRuleHandler_; }
    GVInterface &gvInterface() { return gvInterface_; }

    void dismissCurrentAlert();
    void resetCurrentAlert();
    // Forgets the remembered alert only while it is still `alert`: a listener's late tap must
    // not drop a newer alert that code has yet to close.
    void resetCurrentAlert(rv::AlertId alert);
    rv::AlertId currentAlert() const { return currentAlert_.load(); }

    // Blocks until every worker this handler started has ended (tests; destruction).
    void waitForWorkers() const { workers_.waitForAll(); }
    int runningWorkers() const { return workers_.running(); }

    // Mode handlers.
    void initiateGVCall(const QString &target, void (OutgoingCallHandler::*processor)(const QString &));
    void processGVDirect(const QString &target);
    void processGVCallback(const QString &target);
    void processGVOffline(const QString &target);
    void setupAskMenuandDelegate();

    // Settings.
    void setDefaultDialMode(DialMode m) { defaultDialMode_.store(m); }
    void setAutoDialMode(DialMode m) { autoDialMode_.store(m); }
    void setDirectDialBackupMode(DialMode m) { directDialBackupMode_.store(m); }
    void setEnableDialRules(bool on) { enableDialRules_.store(on); }
    void setDisableInfoMessages(bool on) { disableInfoMessages_.store(on); }
    void setCustomGVDirect(bool on) { customGVDirect_.store(on); }
    void setCustomGVCallback(bool on) { customGVCallback_.store(on); }
    void setCustomGVOfflineDial(bool on) { customGVOfflineDial_.store(on); }
    void setCustomCarrier(bool on) { customCarrier_.store(on); }
    void setOfflineGVNumber(const QString &number);
    void setOfflinePinCode(const QString &pin);

    DialMode defaultDialMode() const { return defaultDialMode_.load(); }
    DialMode autoDialMode() const { return autoDialMode_.load(); }
    DialMode directDialBackupMode() const { return directDialBackupMode_.load(); }
    bool enableDialRules() const { return enableDialRules_.load(); }
    bool disableInfoMessages() const { return disableInfoMessages_.load(); }
    bool customGVDirect() const { return customGVDirect_.load(); }
    bool customGVCallback() const { return customGVCallback_.load(); }
    bool customGVOfflineDial() const { return customGVOfflineDial_.load(); }
    bool customCarrier() const { return customCarrier_.load(); }
    // Whether the ask menu offers `mode` (its setting is on).
    bool offeredInAskMenu(DialMode mode) const;
    QString offlineGVNumber() const;
    QString offlinePinCode() const;
    bool isOfflineGVNumberValid() const { return isOfflineGVNumberValid_.load(); }
    QString originalPhoneNumber() const;
    QString standardPhoneNumber() const;

    const TweakServices &services() const { return services_; }

private:
    friend class GVCallBackUIAlertViewDelegate;
    void showNotice(const QString &message);
    rv::AlertId showInfoAlert(const QString &message);
    void rememberAlert(rv::AlertId id);
    void cancelGVCallbackAndReport();
    void dialByCarrier(const QString &number);
    void pause(double seconds);

    const TweakServices &services_;
    std::atomic<bool> customGVDirect_{true};
    std::atomic<bool> customGVCallback_{true};
    std::atomic<bool> customGVOfflineDial_{true};
    std::atomic<bool> customCarrier_{true};
    std::atomic<bool> isOfflineGVNumberValid_{false};
    std::atomic<rv::AlertId> currentAlert_{0}; // 0: none; an id stays harmless once closed
    std::unique_ptr<GVCallBackUIAlertViewDelegate> gvCallBackDelegate_;
    std::unique_ptr<CallMethodUIActionSheetDelegate> callMethodActionDelegate_;
    std::unique_ptr<CallHistoryHandler> callHistoryHandler_;
    std::unique_ptr<DialRuleHandler> dialRuleHandler_;
    AutoRuleHandler &autoRuleHandler_;
    GVInterface &gvInterface_;
    std::atomic<DialMode> defaultDialMode_{kDialModeAsk};
    std::atomic<DialMode> autoDialMode_{kDialModeNone};
    std::atomic<DialMode> directDialBackupMode_{kDialModeGVOffline};
    std::atomic<bool> enableDialRules_{true};
    std::atomic<bool> disableInfoMessages_{true};

    mutable std::mutex textLock_; // guards the texts below, never held across a call out
    QString offlineGVNumber_;
    QString offlinePinCode_;
    QString originalPhoneNumber_;
    QString standardPhoneNumber_;

    WorkerGroup workers_; // the destructor waits for them before any member goes
};

#pragma once
#include "TweakServices.h"

#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class AutoRuleHandler;
class GVInterface;
class Logger;
class OutgoingCallHandler;

// Applies the settings file to the objects that use it, at start-up and on every change,
// and shows the home-screen process's alerts about settings that cannot work.
class SettingsReader {
public:
    struct Receivers {
        Logger *logger = nullptr;
        // Created on first use: a process whose tweak is off never builds the dial objects.
        std::function<OutgoingCallHandler &()> outgoingCallHandler;
        std::function<GVInterface &()> gvInterface;
        std::function<AutoRuleHandler &()> autoRuleHandler;
        // The credential check's clock; empty: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    SettingsReader(const TweakServices &services, Receivers receivers);
    ~SettingsReader(); // waits for a credential check under way
    SettingsReader(const SettingsReader &) = delete;
    SettingsReader &operator=(const SettingsReader &) = delete;

    static SettingsReader &process();

    // True when the tweak is to be active; omni is overwritten only when the file has omnigv.
    bool readSettings(bool &omni);
    void settingsChanged();     // settings-change notification
    void omniGVChanged();       // omni-change notification
    // Credential-check notification. The login is a network request, so it runs on a worker
    // of its own and the main thread goes on at once: one check at a time, and requests that
    // arrive meanwhile make one more check (with the file as it is then) once it is done.
    // Every login counts against the account (a real service locks one that tries too
    // often), so the service is asked again only when the check switch, the user name or the
    // password changed since the last login, or kCredentialRecheckSeconds after it; otherwise
    // the last answer is shown again.
    void authCheck();
    bool credentialCheckIdle() const;

    static constexpr int kCredentialRecheckSeconds = 300;
    static constexpr auto kTitle = "Ringvane Pro";
    static constexpr auto kDismiss = "Dismiss";

private:
    void showAlert(const QString &title, const QString &message);
    void checkCredentials(); // one check, on the worker
    void runCredentialChecks();

    const TweakServices &services_;
    Receivers receivers_;

    mutable std::mutex checkLock_;
    bool checkRunning_ = false;
    bool checkAgain_ = false;
    std::thread checkThread_;
    // The last login the check made (the worker's; one worker at a time).
    struct LastCheck {
        QString userName;
        QString password;
        std::chrono::steady_clock::time_point at;
        bool valid = false;
    };
    std::optional<LastCheck> lastCheck_;
};

// The notification handlers start-up registers (plain functions, as the centers take them).
void settingsChangedCallback(void *center, void *observer, const QString &name, const void *object,
                             const QVariantMap &userInfo);
void omniGVChangeCallback(void *center, void *observer, const QString &name, const void *object,
                          const QVariantMap &userInfo);
void authCheckCallback(void *center, void *observer, const QString &name, const void *object,
                       const QVariantMap &userInfo);
void ringvaneRulesChangedCallback(void *center, void *observer, const QString &name, const void *object,
                                  const QVariantMap &userInfo);
void chirplineAutoRulesChangedCallback(void *center, void *observer, const QString &name, const void *object,
                                       const QVariantMap &userInfo);
void gvAccessNumberCacheChangedCallback(void *center, void *observer, const QString &name, const void *object,
                                        const QVariantMap &userInfo);

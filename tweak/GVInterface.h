#pragma once
#include "AccessNumberCache.h"
#include "TweakServices.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

class LogArg;

// Where the service lives; values from the environment (RINGVANE_GV_BASE_URL,
// RINGVANE_GV_MAIL_DOMAIN) with documented defaults.
struct GVServiceConfig {
    QString baseUrl;     // scheme and host, no trailing slash
    QString mailDomain;  // appended to a bare user name in chat mode
    static GVServiceConfig fromEnvironment();
};

// The client of the Google Voice web service. Settings fields are written by the settings
// reader on the main thread while a call worker reads them: each is guarded so a reader sees
// the old or the new value. No lock is held across a request.
class GVInterface {
public:
    GVInterface(const TweakServices &services, GVServiceConfig config);
    ~GVInterface();
    GVInterface(const GVInterface &) = delete;
    GVInterface &operator=(const GVInterface &) = delete;

    static GVInterface &sharedInstance();

    // Settings-fed setters and getters. Absent texts are null QStrings.
    void setUserName(const QString &name);
    QString userName() const;
    void setPassword(const QString &password);
    void setUseGoogleTalk(bool on);
    bool useGoogleTalk() const;
    void setUseDataforAccessNumbers(bool on);
    bool useDataforAccessNumbers() const;
    void setGVBalance(const QString &balance);
    QString gvBalance() const;
    void setiPhoneNumber(const QString &number);
    QString iPhoneNumber() const;
    bool isiPhoneNumberValid() const;
    void setCallbackNumber(const QString &number);
    QString callbackNumber() const;
    bool isCallbackNumberValid() const;
    bool callThisPhone() const;
    QString phoneType() const;
    AccessNumberCache &accessNumberCache();

    bool hasAuthToken() const;
    bool hasRNRSE() const;
    bool hasGVXCookie() const;

    // Credentials (each blocks until the service answered).
    bool getAuthToken();
    void logOut();
    bool getRNRSE();
    bool getGVXCookie();

    // Access numbers, own number and balance.
    QString getGVDirectAccessNumber(const QString &target);
    // `save`: when a new access number goes to the cache file (Later: the caller saves it).
    QString getGVAccessNumberwithRetry(const QString &target, AccessNumberCache::Save save = AccessNumberCache::Save::Now);
    bool getGVNumberOnline();
    QString gvPhoneNumber();
    QString offlineGVPhoneNumber();

    // Callbacks.
    bool setupGVCallback(const QString &target);
    // The request, then once more with a fresh call-request token (logging in again only
    // when that is refused).
    bool setupGVCallbackwithRetry(const QString &target);
    bool cancelGVCallback();

    // SMS and voicemail.
    bool sendSMS(const QString &text, const QString &recipient);
    bool sendSMSwithRetry(const QString &text, const QString &recipient);
    std::optional<QByteArray> recvSMS();
    void getVoiceMailList();
    // The same request, with the answer handed back (for tools); nothing on failure.
    std::optional<QByteArray> voiceMailList();

    // Percent-escapes every byte but ASCII letters, digits and "-._~".
    static QString escape(const QString &value);

private:
    struct State;
    struct Tokens {
        QString auth;
        QString rnrse;
        QString gvx;
    };
    enum TokenNeed { kNeedAuth = 1, kNeedRnrse = 2, kNeedGvx = 4 };
    // The tokens, copied under the lock, when every one `needs` names is held; `also` runs
    // under the same lock (to copy a setting or clear what is about to be fetched again).
    std::optional<Tokens> takeTokens(int needs, const std::function<void(State &)> &also = {}) const;
    // Tries; on failure refreshes the session credential (`refresh`; none: the login is all),
    // logging in again only when that is refused, and tries again; with `signOutLast`, once
    // more after signing out and in.
    bool withSession(const std::function<bool()> &attempt, bool (GVInterface::*refresh)(), bool signOutLast);
    // One request in the service's form; the body when the answer was whole with status 200.
    std::optional<QByteArray> request(const char *method, const QString &url, int headers, const QString &authToken,
                                      const QString &body) const;
    QByteArray redact(QByteArray text) const;
    void logLine(const char *format, std::initializer_list<LogArg> args) const;
    void logBody(const char *format, const QByteArray &body) const;
    QString mobileBaseUrl() const;

    const TweakServices &services_;
    GVServiceConfig config_;
    std::unique_ptr<State> state_;
};

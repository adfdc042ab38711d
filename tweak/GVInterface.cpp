#include "GVInterface.h"

#include <QUrl>

#include "CommonUtils.h"
#include "GVResponseScanner.h"
#include "Logger.h"
#include "http/CurlTransport.h"
#include "http/HttpTransport.h"

#include <algorithm>
#include <vector>

namespace {

// Stands for every secret in a log entry.
constexpr auto kMask = "<hidden>";

constexpr auto kUserAgent = "Mozilla/5.0 (iPhone; U; CPU iPhone OS 3_0 like Mac OS X; en-us) AppleWebKit/528.18 "
                            "(KHTML, like Gecko) Version/4.0 Mobile/7A341 Safari/528.16";

// These paths start with a slash and are appended to a base URL whose trailing slashes were cut.
constexpr auto kLoginPath = "/accounts/ClientLogin";
constexpr auto kSignOutPath = "/voice/account/signout";
constexpr auto kUnreadPath = "/voice/request/unread";
constexpr auto kMobilePath = "/voice/m";
constexpr auto kBillingPath = "/voice/b/0/m/billing";
constexpr auto kConnectPath = "/voice/call/connect/";
constexpr auto kCancelPath = "/voice/call/cancel/";
constexpr auto kInboxPath = "/voice/inbox/recent/sms";
constexpr auto kVoicemailPath = "/voice/m/x?m=list&l=voicemail&o=0&lm=10";

constexpr auto kAuthKey = "Auth=";
constexpr auto kSidKey = "SID="; // also covers "LSID="
constexpr auto kRnrseKey = "\"r\":\"";
constexpr auto kAccessNumberKey = "\"access_number\":\"";
constexpr auto kBalanceKey = "\"formatted_balance\":\"";
constexpr auto kOwnNumberKey = "<b class=\"ms3\">";
constexpr auto kBillingBalanceKey = "color: #17A245; font-size: 16px; font-weight: bold;\">";
constexpr auto kConnectOkKey = "\"ok\":";
constexpr auto kCancelOkKey = "\"ok\" : ";
constexpr auto kSmsResultKey = "\"send_sms_response\":";

constexpr uchar kQuote = '"';

// Null and empty both come out null, so a missing value and an empty one look the same to callers.
QString canonicalOrNothing(const QString &value)
{
    if (value.isEmpty())
        return {};
    return CommonUtils::toCanonicalPhoneNumber(value);
}

bool isUSNumber(const QString &number)
{
    // A null QString would reach the byte test as an empty string, not as nullptr, so absence is
    // settled here.
    return !number.isNull() && CommonUtils::isUSPhoneNumber(number.toUtf8().constData());
}

// The value behind `key` anywhere in a response body.
QString valueIn(const QByteArray &body, const char *key, uchar endChar)
{
    return GVResponseScanner::findValueForKey(QLatin1String(key), body,
                                              GVResponseScanner::Range{0, static_cast<quint64>(body.size())}, nullptr,
                                              endChar);
}

// `text` with the value behind every `key` hidden.
QByteArray masked(const QByteArray &text, const QByteArray &key, uchar endChar)
{
    return GVResponseScanner::maskAfter(text, key, endChar, QByteArray(kMask));
}

// A balance is a short currency text ("$12.34"); anything longer is not one, and would only
// swell the hand-over message and the screen.
constexpr qsizetype kMaxBalanceChars = 32;

QString balanceOrNothing(const QString &scanned)
{
    return scanned.size() > kMaxBalanceChars ? QString() : scanned;
}

QString gvxBody(const QString &cookie)
{
    return QStringLiteral("{\"gvx\":\"%1\"}").arg(cookie);
}

} // namespace

GVServiceConfig GVServiceConfig::fromEnvironment()
{
    GVServiceConfig config;
    config.baseUrl = qEnvironmentVariable("RINGVANE_GV_BASE_URL");
    if (config.baseUrl.isEmpty())
        config.baseUrl = QStringLiteral("https://www.google.com");
    while (config.baseUrl.endsWith(QLatin1Char('/')))
        config.baseUrl.chop(1);
    config.mailDomain = qEnvironmentVariable("RINGVANE_GV_MAIL_DOMAIN");
    if (config.mailDomain.isEmpty())
        config.mailDomain = QStringLiteral("gmail.com");
    return config;
}

// Every field behind one small lock: the settings reader writes on the main thread while a
// call worker reads. The lock is never held across a request.
struct GVInterface::State {
    State(const QString &cachePath, rv::NotificationCenter *center) : accessNumberCache(cachePath, center) {}

    // Guards the plain fields below; the access number cache is used without it. It is not
    // recursive, so code holding it must not call a method that locks.
    mutable std::mutex lock;
    QString userName;
    QString password;
    QString iPhoneNumber;
    bool isiPhoneNumberValid = false;
    // Null means not obtained; the operations that need a token or cookie stop before sending
    // anything when theirs is null.
    QString authToken;
    // Kept percent-escaped, ready to go into a form as it is.
    QString rnrseToken;
    QString gvxCookie;
    QString gvPhoneNumber;
    QString gvBalance = QStringLiteral("N/A");
    // A canonical phone number, or an escaped chat address if useGoogleTalk was on when it was
    // set.
    QString callbackNumber;
    bool isCallbackNumberValid = false;
    bool callThisPhone = true;
    bool useGoogleTalk = false;
    QString phoneType;
    bool useDataforAccessNumbers = true;
    AccessNumberCache accessNumberCache;

    // Every secret value seen, so that no log entry shows one wherever the service echoes it.
    std::vector<QByteArray> secrets;

    void rememberSecret(const QString &value)
    {
        // The caller holds the lock. A null value gives no bytes and fails the length test, so a
        // token that was not found can be passed in.
        const QByteArray bytes = value.toUtf8();
        // Very short values would blank out ordinary text; the keyed masks cover them.
        if (bytes.size() < 4 || std::find(secrets.begin(), secrets.end(), bytes) != secrets.end())
            return;
        // Capped at 64 values, the oldest going first. Replaced values, such as an earlier
        // password, stay masked until they drop out.
        if (secrets.size() >= 64)
            secrets.erase(secrets.begin());
        secrets.push_back(bytes);
    }
};

GVInterface::GVInterface(const TweakServices &services, GVServiceConfig config)
    : services_(services), config_(std::move(config)),
      state_(std::make_unique<State>(services.accessNumberCachePath, services.darwin))
{
    // A config handed in directly has not been through fromEnvironment, so its slashes are cut
    // here too.
    while (config_.baseUrl.endsWith(QLatin1Char('/')))
        config_.baseUrl.chop(1);
}

GVInterface::~GVInterface() = default;

GVInterface &GVInterface::sharedInstance()
{
    // The language runs this initialiser once even when threads race for it, and the object is
    // never deleted, so the reference stays valid until the process ends.
    static GVInterface *instance = [] {
        TweakServices &services = TweakServices::process();
        return new GVInterface(services, GVServiceConfig::fromEnvironment());
    }();
    return *instance;
}

// ---- settings-fed fields ----

void GVInterface::setUserName(const QString &name)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->userName = name;
}

QString GVInterface::userName() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->userName;
}

void GVInterface::setPassword(const QString &password)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->password = password;
    if (!password.isNull()) {
        state_->rememberSecret(password);
        // The login form carries the escaped spelling: "a+b" is sent as "a%2Bb", which the plain
        // value would not match in a log entry.
        state_->rememberSecret(escape(password));
    }
}

void GVInterface::setUseGoogleTalk(bool on)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->useGoogleTalk = on;
}

bool GVInterface::useGoogleTalk() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->useGoogleTalk;
}

void GVInterface::setUseDataforAccessNumbers(bool on)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->useDataforAccessNumbers = on;
}

bool GVInterface::useDataforAccessNumbers() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->useDataforAccessNumbers;
}

void GVInterface::setGVBalance(const QString &balance)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->gvBalance = balance;
}

QString GVInterface::gvBalance() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->gvBalance;
}

void GVInterface::setiPhoneNumber(const QString &number)
{
    // A blank setting becomes null. A number that fails the US test is still kept; the flag stored
    // beside it decides whether getGVAccessNumberwithRetry goes online and whether
    // setCallbackNumber may fall back on it.
    const QString canonical = CommonUtils::allSpaces(number) ? QString() : CommonUtils::toCanonicalPhoneNumber(number);
    const bool valid = isUSNumber(canonical);
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->iPhoneNumber = canonical;
    state_->isiPhoneNumberValid = valid;
}

QString GVInterface::iPhoneNumber() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->iPhoneNumber;
}

bool GVInterface::isiPhoneNumberValid() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->isiPhoneNumberValid;
}

// Works from useGoogleTalk, userName and iPhoneNumber as they stand now, so set those first.
// Changing one later does not update the callback fields until this runs again.
void GVInterface::setCallbackNumber(const QString &number)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    State &s = *state_;
    // Chat mode ignores the number passed in and builds an address from the user name: "user" with
    // the domain "d.test" is stored as "user%40d.test".
    if (s.useGoogleTalk) {
        s.phoneType = QStringLiteral("9");
        s.callThisPhone = false;
        if (s.userName.isEmpty()) {
            // No chat address can be formed: a callback cannot be set up.
            s.callbackNumber = QString();
            s.isCallbackNumberValid = false;
            return;
        }
        QString address = s.userName;
        if (!address.contains(QLatin1Char('@')))
            address += QLatin1Char('@') + config_.mailDomain;
        s.callbackNumber = escape(address);
        s.isCallbackNumberValid = true;
        return;
    }
    s.phoneType = QStringLiteral("");
    // A blank setting means calling back this phone, provided its own number passed the US test;
    // otherwise there is no callback number.
    if (CommonUtils::allSpaces(number))
        s.callbackNumber = s.isiPhoneNumberValid ? s.iPhoneNumber : QString();
    else
        s.callbackNumber = CommonUtils::toCanonicalPhoneNumber(number);
    s.isCallbackNumberValid = isUSNumber(s.callbackNumber);
    // Two null strings compare equal, so without the null tests two missing numbers would count as
    // this phone.
    s.callThisPhone = !s.callbackNumber.isNull() && !s.iPhoneNumber.isNull() && s.callbackNumber == s.iPhoneNumber;
}

QString GVInterface::callbackNumber() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->callbackNumber;
}

bool GVInterface::isCallbackNumberValid() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->isCallbackNumberValid;
}

bool GVInterface::callThisPhone() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->callThisPhone;
}

QString GVInterface::phoneType() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->phoneType;
}

AccessNumberCache &GVInterface::accessNumberCache()
{
    return state_->accessNumberCache;
}

// Tells that a token is stored, not that the service still accepts it.
bool GVInterface::hasAuthToken() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return !state_->authToken.isNull();
}

bool GVInterface::hasRNRSE() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return !state_->rnrseToken.isNull();
}

bool GVInterface::hasGVXCookie() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return !state_->gvxCookie.isNull();
}

// ---- requests and log entries ----

namespace {

// Bit flags, combined with | to choose the headers that request adds.
enum Header { kNoHeaders = 0, kAuthorization = 1, kAgent = 2 };

} // namespace

std::optional<QByteArray> GVInterface::request(const char *method, const QString &url, int headers,
                                               const QString &authToken, const QString &body) const
{
    if (!services_.http)
        return std::nullopt;
    rv::HttpRequest req;
    req.method = method;
    req.url = url;
    if (headers & kAuthorization)
        req.headers.append(qMakePair(QByteArray("Authorization"), "GoogleLogin auth=" + authToken.toUtf8()));
    if (headers & kAgent)
        req.headers.append(qMakePair(QByteArray("User-Agent"), QByteArray(kUserAgent)));
    if (req.method == "POST")
        req.body = body.toUtf8();
    const rv::HttpResponse response = services_.http->send(req);
    // The alerts keep their fixed texts; the transport's own reason (a certificate refused,
    // nothing listening, a time-out) goes to the log.
    if (!response.received)
        logLine("Request %@ got no answer: %@", {QUrl(url).path(), response.error});
    // Only a whole answer with status 200 counts; anything else fails the operation.
    if (!response.received || response.status != 200)
        return std::nullopt;
    return response.body;
}

QByteArray GVInterface::redact(QByteArray text) const
{
    std::vector<QByteArray> secrets;
    {
        // Copied out so that replacing text in a large body does not hold up other threads.
        // Because the lock is taken here, logLine and logBody must be called without holding it.
        std::lock_guard<std::mutex> guard(state_->lock);
        secrets = state_->secrets;
    }
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets.begin(), secrets.end(), [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
    for (const QByteArray &secret : secrets)
        text.replace(secret, kMask);
    return text;
}

void GVInterface::logLine(const char *format, std::initializer_list<LogArg> args) const
{
    Logger &logger = Logger::sharedInstance();
    if (!logger.enableLogging())
        return;
    // Masked after formatting, so a secret that came in through an argument is caught as well.
    logger.logMessage(QString::fromUtf8(redact(Logger::formatMessage(format, args).toUtf8())));
}

void GVInterface::logBody(const char *format, const QByteArray &body) const
{
    if (!Logger::sharedInstance().enableLogging())
        return;
    Logger::logData(format, redact(body));
}

QString GVInterface::mobileBaseUrl() const
{
    return config_.baseUrl + QLatin1String(kMobilePath);
}

// ---- tokens and the session ladder ----

std::optional<GVInterface::Tokens> GVInterface::takeTokens(int needs, const std::function<void(State &)> &also) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    if (((needs & kNeedAuth) && state_->authToken.isNull()) || ((needs & kNeedRnrse) && state_->rnrseToken.isNull()) ||
        ((needs & kNeedGvx) && state_->gvxCookie.isNull()))
        return std::nullopt;
    if (also)
        also(*state_);
    return Tokens{state_->authToken, state_->rnrseToken, state_->gvxCookie};
}

bool GVInterface::withSession(const std::function<bool()> &attempt, bool (GVInterface::*refresh)(), bool signOutLast)
{
    if (attempt())
        return true;
    // A fresh session credential first; logging in again only when that is refused.
    bool fresh = refresh && (this->*refresh)();
    if (!fresh && getAuthToken())
        fresh = !refresh || (this->*refresh)();
    if (fresh && attempt())
        return true;
    if (!signOutLast)
        return false;
    logOut();
    return getAuthToken() && (!refresh || (this->*refresh)()) && attempt();
}

// ---- credentials ----

bool GVInterface::getAuthToken()
{
    QString user;
    QString password;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->userName.isNull() || state_->password.isNull())
            return false;
        user = state_->userName;
        password = state_->password;
        state_->authToken = QString();
    }
    // Both escaped: a '+' or '&' in either would otherwise change the form.
    const QString form = QStringLiteral("Email=%1&Passwd=%2&service=%3&source=%4")
                             .arg(escape(user), escape(password), QStringLiteral("grandcentral"),
                                  QStringLiteral("Tidekit"));
    const auto body = request("POST", config_.baseUrl + QLatin1String(kLoginPath), kNoHeaders, {}, form);
    if (!body)
        return false;
    const QString token = valueIn(*body, kAuthKey, 0);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->rememberSecret(token);
    }
    logBody("get auth token\n%@\n", masked(masked(*body, kAuthKey, 0), kSidKey, 0));
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->authToken = token;
    return true;
}

void GVInterface::logOut()
{
    if (!takeTokens(kNeedAuth))
        return;
    request("GET", config_.baseUrl + QLatin1String(kSignOutPath), kAgent, {}, {});
    logLine("Logout finished.", {});
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->authToken = QString();
}

bool GVInterface::getRNRSE()
{
    const auto tokens = takeTokens(kNeedAuth, [](State &s) { s.rnrseToken = QString(); });
    if (!tokens)
        return false;
    const auto body = request("GET", config_.baseUrl + QLatin1String(kUnreadPath), kAuthorization, tokens->auth, {});
    if (body) {
        const QString value = valueIn(*body, kRnrseKey, kQuote);
        const QString escaped = escape(value);
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->rememberSecret(value);
            state_->rememberSecret(escaped);
        }
        logBody("rnrse token response obtained \n%@", masked(*body, kRnrseKey, kQuote));
        if (!value.isNull()) {
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                state_->rnrseToken = escaped;
            }
            logLine("rnrse token: %@", {kMask});
            return true;
        }
    }
    logLine("rnrse token not found", {});
    return false;
}

bool GVInterface::getGVXCookie()
{
    const auto tokens = takeTokens(kNeedAuth, [](State &s) { s.gvxCookie = QString(); });
    if (!tokens)
        return false;
    const auto body = request("GET", QStringLiteral("%1?initialauth&pli=1").arg(mobileBaseUrl()),
                              kAuthorization | kAgent, tokens->auth, {});
    if (!body)
        return false;
    logLine("GVX response obtained, looking for the cookie", {});
    const QList<rv::HttpCookie> cookies = services_.http->cookies();
    for (const rv::HttpCookie &cookie : cookies) {
        if (cookie.name != QLatin1String("gvx"))
            continue;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->rememberSecret(cookie.value);
            state_->gvxCookie = cookie.value;
        }
        logLine("GVX cookie found: %@", {kMask});
        return true;
    }
    logLine("GVX cookie not found", {});
    return false;
}

// ---- access numbers, own number ----

QString GVInterface::getGVDirectAccessNumber(const QString &target)
{
    QString ownNumber;
    const auto tokens = takeTokens(kNeedAuth | kNeedGvx, [&ownNumber](State &s) { ownNumber = s.iPhoneNumber; });
    if (!tokens)
        return {};
    // Canonical numbers are digits, which escaping leaves alone; anything else must not be
    // able to add query fields.
    const QString url = QStringLiteral("%1/x?m=call&n=%2&f=%3&v=6").arg(mobileBaseUrl(), escape(target), escape(ownNumber));
    const auto body = request("POST", url, kAuthorization | kAgent, tokens->auth, gvxBody(tokens->gvx));
    if (!body)
        return {};
    logBody("Direct dial access number response: %@", *body);
    const QString access = canonicalOrNothing(valueIn(*body, kAccessNumberKey, kQuote));
    const QString balance = balanceOrNothing(valueIn(*body, kBalanceKey, kQuote));
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->gvBalance = balance;
    }
    logLine("Access number: %@ Balance: %@", {access, balance});
    return access;
}

QString GVInterface::getGVAccessNumberwithRetry(const QString &target, AccessNumberCache::Save save)
{
    const QString cached = state_->accessNumberCache.accessNumber(target);
    if (!cached.isNull())
        return cached;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->useDataforAccessNumbers || !state_->isiPhoneNumberValid)
            return {};
    }
    QString access;
    const auto attempt = [&] {
        access = getGVDirectAccessNumber(target);
        return !access.isEmpty();
    };
    if (!withSession(attempt, &GVInterface::getGVXCookie, true)) {
        logLine("Could not obtain GV access number for the phone number: %@", {target});
        return {};
    }
    state_->accessNumberCache.addAccessNumber(access, target, save);
    return access;
}

bool GVInterface::getGVNumberOnline()
{
    const auto tokens = takeTokens(kNeedAuth, [](State &s) { s.gvPhoneNumber = QString(); });
    if (!tokens)
        return false;
    const auto body = request("GET", config_.baseUrl + QLatin1String(kBillingPath), kAuthorization, tokens->auth, {});
    if (!body)
        return false;
    logBody("Get GV Number response:\n%@\n", *body);
    const QString number = canonicalOrNothing(valueIn(*body, kOwnNumberKey, '<'));
    const QString balance = balanceOrNothing(valueIn(*body, kBillingBalanceKey, 0));
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->gvPhoneNumber = number;
        state_->gvBalance = balance;
    }
    logLine("GV Phone number found: %@ balance %@", {number, balance});
    return !number.isNull();
}

QString GVInterface::gvPhoneNumber()
{
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->gvPhoneNumber.isNull())
            return state_->gvPhoneNumber;
    }
    // The billing page needs nothing but the login.
    withSession([this] { return getGVNumberOnline(); }, nullptr, false);
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->gvPhoneNumber;
}

QString GVInterface::offlineGVPhoneNumber()
{
    // With the data setting off this gives null even when the number is already stored.
    if (!useDataforAccessNumbers())
        return {};
    return gvPhoneNumber();
}

// ---- callbacks ----

bool GVInterface::setupGVCallback(const QString &target)
{
    QString forwarding;
    QString phoneType;
    const auto tokens = takeTokens(kNeedAuth | kNeedRnrse, [&](State &s) {
        // The chat address is stored escaped; a phone number is digits, which escaping keeps,
        // and any other text must not be able to add form fields.
        forwarding = s.useGoogleTalk ? s.callbackNumber : escape(s.callbackNumber);
        phoneType = s.phoneType;
    });
    if (!tokens)
        return false;
    const QString form = QStringLiteral("outgoingNumber=%1&forwardingNumber=%2&subscriberNumber=undefined&phoneType=%3&"
                                        "remember=0&_rnr_se=%4")
                             .arg(escape(target), forwarding, phoneType, tokens->rnrse);
    logLine("Call back request body: %@", {QString::fromUtf8(masked(form.toUtf8(), "_rnr_se=", '&'))});
    const auto body = request("POST", config_.baseUrl + QLatin1String(kConnectPath), kAuthorization, tokens->auth, form);
    if (!body)
        return false;
    logBody("Setup callback response:\n%@\n", *body);
    return valueIn(*body, kConnectOkKey, ',') == QLatin1String("true");
}

bool GVInterface::setupGVCallbackwithRetry(const QString &target)
{
    // A fresh call-request token, logging in again only if that is refused.
    return withSession([&] { return setupGVCallback(target); }, &GVInterface::getRNRSE, false);
}

bool GVInterface::cancelGVCallback()
{
    const auto tokens = takeTokens(kNeedAuth | kNeedRnrse);
    if (!tokens)
        return false;
    const QString form =
        QStringLiteral("outgoingNumber=undefined&forwardingNumber=undefined&cancelType=C2C&_rnr_se=%1").arg(tokens->rnrse);
    const auto body = request("POST", config_.baseUrl + QLatin1String(kCancelPath), kAuthorization, tokens->auth, form);
    if (!body)
        return false;
    logBody("Cancel callback response:\n%@\n", *body);
    return valueIn(*body, kCancelOkKey, '}') == QLatin1String("true");
}

// ---- SMS and voicemail ----

bool GVInterface::sendSMS(const QString &text, const QString &recipient)
{
    const auto tokens = takeTokens(kNeedAuth | kNeedGvx);
    if (!tokens)
        return false;
    const QString url = QStringLiteral("%1/x?m=sms&n=%2&txt=%3").arg(mobileBaseUrl(), escape(recipient), escape(text));
    const auto body = request("POST", url, kAuthorization | kAgent, tokens->auth, gvxBody(tokens->gvx));
    if (!body)
        return false;
    logBody("send sms response\n%@\n", *body);
    return valueIn(*body, kSmsResultKey, ',') == QLatin1String("0");
}

bool GVInterface::sendSMSwithRetry(const QString &text, const QString &recipient)
{
    if (withSession([&] { return sendSMS(text, recipient); }, &GVInterface::getGVXCookie, true))
        return true;
    logLine("Could not send SMS to %@ using GV", {recipient});
    return false;
}

std::optional<QByteArray> GVInterface::recvSMS()
{
    const auto tokens = takeTokens(kNeedAuth);
    if (!tokens)
        return std::nullopt;
    auto body = request("GET", config_.baseUrl + QLatin1String(kInboxPath), kAuthorization, tokens->auth, {});
    if (!body)
        return std::nullopt;
    logBody("recv sms:\n%@\n", *body);
    return body;
}

void GVInterface::getVoiceMailList()
{
    // The list is dropped here; the call serves for the request and the log entry it leaves.
    voiceMailList();
}

std::optional<QByteArray> GVInterface::voiceMailList()
{
    const auto tokens = takeTokens(kNeedAuth | kNeedGvx);
    if (!tokens)
        return std::nullopt;
    auto body = request("POST", config_.baseUrl + QLatin1String(kVoicemailPath), kAuthorization | kAgent, tokens->auth,
                        gvxBody(tokens->gvx));
    if (body)
        logBody("Voice mail response: %@", *body);
    else
        logLine("Getting Voice Mail failed", {});
    return body;
}

// Null stays null and empty stays empty. Other text is encoded by its UTF-8 bytes, so "a b"
// becomes "a%20b" and the result is pure ASCII, which fromLatin1 keeps unchanged.
QString GVInterface::escape(const QString &value)
{
    if (value.isNull())
        return {};
    if (value.isEmpty())
        return QStringLiteral("");
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

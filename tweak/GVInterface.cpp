/*
 * Talks to the voice service over HTTP: it logs in, asks for access numbers, sets up and cancels
 * callbacks, sends texts and fetches the inbox and voicemail. Credentials build on one another:
 * getAuthToken comes first, then getRNRSE for callbacks and getGVXCookie for access numbers, texts
 * and voicemail. An operation copies what it needs out of the locked State, calls request without
 * the lock, cuts values from the reply with findValueForKey and takes the lock again to store
 * them. The two retry methods renew credentials step by step and repeat the operation. Log entries
 * pass through redact.
 */
#include "GVInterface.h"

#include "CommonUtils.h"
#include "Logger.h"
#include "http/CurlTransport.h"
#include "http/HttpTransport.h"

#include <QStringDecoder>

#include <algorithm>
#include <string_view>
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
// Ending the key in the opening quote makes the value start right behind it; an unquoted value
// such as null does not match the key.
constexpr auto kRnrseKey = "\"r\":\"";
constexpr auto kAccessNumberKey = "\"access_number\":\"";
constexpr auto kBalanceKey = "\"formatted_balance\":\"";
constexpr auto kOwnNumberKey = "<b class=\"ms3\">";
constexpr auto kBillingBalanceKey = "color: #17A245; font-size: 16px; font-weight: bold;\">";
// Matched byte for byte: the connect key has no blanks round the colon, the cancel key has one on
// either side.
constexpr auto kConnectOkKey = "\"ok\":";
constexpr auto kCancelOkKey = "\"ok\" : ";
constexpr auto kSmsResultKey = "\"send_sms_response\":";
constexpr auto kContactKey = "Go to contact\" href=\"javascript://\">";
constexpr auto kQuickCallKey = "gc-quickcall-ac\" value=\"";

constexpr uchar kQuote = '"';

// Skipped between a key and its value. A tab is not a blank here and becomes part of the value.
bool isBlank(uchar c)
{
    return c == '\n' || c == '\r' || c == ' ';
}

// A line end or '<' ends a value whatever the caller asks for. An endChar of 0 adds just the zero
// byte, for values that run to the end of their line.
bool endsValue(uchar c, uchar endChar)
{
    return c == '\n' || c == '\r' || c == '<' || c == endChar;
}

// Replaces the value behind every occurrence of key (as the scanner would read it) by the mask.
QByteArray maskAfter(QByteArray text, const QByteArray &key, uchar endChar)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(key, from);
        if (at < 0)
            return text;
        qsizetype p = at + key.size();
        while (p < text.size() && isBlank(static_cast<uchar>(text.at(p))))
            ++p;
        qsizetype end = p;
        while (end < text.size() && !endsValue(static_cast<uchar>(text.at(end)), endChar))
            ++end;
        if (end > p)
            text.replace(p, end - p, kMask);
        // Goes on behind the mask, so inserted text is not scanned again: in "Auth=abc" the value
        // starts at 5, the 8-character mask replaces it and the search resumes at 13.
        from = p + (end > p ? qsizetype(std::char_traits<char>::length(kMask)) : 0);
        // With an empty key in front of an empty value the position would not move; stepping by
        // one keeps the loop from running forever.
        if (from <= at)
            from = at + 1;
    }
}

// Gives null for bytes that are not valid UTF-8 and an empty, non-null string for no bytes, so
// callers can tell the two apart.
QString decodeUtf8(const char *bytes, qsizetype size)
{
    if (size == 0)
        return QStringLiteral("");
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() converts lazily, when its result is assigned to a QString, so hasError() has to be
    // asked after this line.
    QString text = decoder.decode(QByteArrayView(bytes, size));
    if (decoder.hasError())
        return {};
    return text;
}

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

namespace {

struct Snapshot {
    QString authToken;
    QString rnrseToken;
    QString gvxCookie;
    QString iPhoneNumber;
    QString callbackNumber;
    QString phoneType;
    bool useGoogleTalk = false;
};

} // namespace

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

// A missing transport fails the same way as a bad answer. The token is used just with
// kAuthorization and the body just with POST; otherwise they are ignored.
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

// ---- credentials ----

bool GVInterface::getAuthToken()
{
    QString user;
    QString password;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Null counts as not configured; an empty name or password still goes to the service.
        if (state_->userName.isNull() || state_->password.isNull())
            return false;
        user = state_->userName;
        password = state_->password;
        // Dropped before the request goes out, so a failed login leaves no token behind instead of
        // the previous one.
        state_->authToken = QString();
    }
    // Both escaped: a '+' or '&' in either would otherwise change the form.
    const QString form = QStringLiteral("Email=%1&Passwd=%2&service=%3&source=%4")
                             .arg(escape(user), escape(password), QStringLiteral("grandcentral"),
                                  QStringLiteral("Tidekit"));
    const auto body = request("POST", config_.baseUrl + QLatin1String(kLoginPath), kNoHeaders, {}, form);
    if (!body)
        return false;
    const Range whole{0, static_cast<quint64>(body->size())};
    const QString token = findValueForKey(QLatin1String(kAuthKey), *body, whole, nullptr, 0);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Registered before the body is logged, so redact also masks the token where it appears
        // without its key.
        state_->rememberSecret(token);
    }
    // Masking by key covers values too short for rememberSecret and those that are not stored,
    // such as the SID lines.
    QByteArray masked = maskAfter(*body, kAuthKey, 0);
    masked = maskAfter(masked, kSidKey, 0);
    logBody("get auth token\n%@\n", masked);
    std::lock_guard<std::mutex> guard(state_->lock);
    // The result reports that the service answered with status 200. A reply without the key stores
    // a null token, and the next operation then stops at its own null test.
    state_->authToken = token;
    return true;
}

void GVInterface::logOut()
{
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull())
            return;
    }
    // The answer is ignored: the token is dropped whether or not the service was reached. The
    // other token and the cookie stay as they are.
    request("GET", config_.baseUrl + QLatin1String(kSignOutPath), kAgent, {}, {});
    logLine("Logout finished.", {});
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->authToken = QString();
}

bool GVInterface::getRNRSE()
{
    QString auth;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull())
            return false;
        auth = state_->authToken;
        state_->rnrseToken = QString();
    }
    const auto body = request("GET", config_.baseUrl + QLatin1String(kUnreadPath), kAuthorization, auth, {});
    if (body) {
        const Range whole{0, static_cast<quint64>(body->size())};
        const QString value = findValueForKey(QLatin1String(kRnrseKey), *body, whole, nullptr, kQuote);
        // Escaped once here because the callback forms insert it unchanged. Both spellings are
        // remembered, since replies may show the plain one while forms carry the escaped one.
        const QString escaped = escape(value);
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->rememberSecret(value);
            state_->rememberSecret(escaped);
        }
        logBody("rnrse token response obtained \n%@", maskAfter(*body, kRnrseKey, kQuote));
        // A missing key and a value that is not valid UTF-8 both give null and count as not found.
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
    QString auth;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull())
            return false;
        auth = state_->authToken;
        state_->gvxCookie = QString();
    }
    // The page's content is not used; what matters is the cookie the transport holds afterwards.
    const auto body = request("GET", QStringLiteral("%1?initialauth&pli=1").arg(mobileBaseUrl()),
                              kAuthorization | kAgent, auth, {});
    if (!body)
        return false;
    logLine("GVX response obtained, looking for the cookie", {});
    const QList<rv::HttpCookie> cookies = services_.http->cookies();
    for (const rv::HttpCookie &cookie : cookies) {
        // Chosen by name alone, so the first match in the transport's list wins.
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
    QString auth;
    QString gvx;
    QString ownNumber;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Both credentials must be there already; this method does not fetch them, which is left
        // to getGVAccessNumberwithRetry.
        if (state_->authToken.isNull() || state_->gvxCookie.isNull())
            return {};
        auth = state_->authToken;
        gvx = state_->gvxCookie;
        ownNumber = state_->iPhoneNumber;
    }
    // Canonical numbers are digits, which escaping leaves alone; anything else must not be
    // able to add query fields.
    const QString url = QStringLiteral("%1/x?m=call&n=%2&f=%3&v=6").arg(mobileBaseUrl(), escape(target), escape(ownNumber));
    const auto body = request("POST", url, kAuthorization | kAgent, auth, gvxBody(gvx));
    if (!body)
        return {};
    logBody("Direct dial access number response: %@", *body);
    const Range whole{0, static_cast<quint64>(body->size())};
    const QString access = canonicalOrNothing(findValueForKey(QLatin1String(kAccessNumberKey), *body, whole, nullptr, kQuote));
    const QString balance = findValueForKey(QLatin1String(kBalanceKey), *body, whole, nullptr, kQuote);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Stored even when the reply had no balance, so the earlier value is then replaced by
        // null.
        state_->gvBalance = balance;
    }
    logLine("Access number: %@ Balance: %@", {access, balance});
    return access;
}

QString GVInterface::getGVAccessNumberwithRetry(const QString &target)
{
    // Asked before the data setting is looked at, so a known target gets its access number without
    // any request.
    const QString cached = state_->accessNumberCache.accessNumber(target);
    if (!cached.isNull())
        return cached;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->useDataforAccessNumbers || !state_->isiPhoneNumberValid)
            return {};
    }
    QString access = getGVDirectAccessNumber(target);
    // Second round: a new cookie may be enough, and a fresh login is made just when the cookie
    // cannot be had with the current token.
    if (access.isEmpty()) {
        bool haveCookie = getGVXCookie();
        if (!haveCookie && getAuthToken())
            haveCookie = getGVXCookie();
        if (haveCookie)
            access = getGVDirectAccessNumber(target);
    }
    if (access.isEmpty()) {
        // Last round starts over from a signed-out state. getAuthToken has to come before
        // getGVXCookie, which needs the new token. In all, a call makes at most three access
        // number requests.
        logOut();
        if (getAuthToken() && getGVXCookie())
            access = getGVDirectAccessNumber(target);
    }
    if (access.isEmpty()) {
        logLine("Could not obtain GV access number for the phone number: %@", {target});
        return {};
    }
    // The access number comes first and the target it serves second. Failures have returned above,
    // so an empty result is not cached.
    state_->accessNumberCache.addAccessNumber(access, target);
    return access;
}

bool GVInterface::getGVNumberOnline()
{
    QString auth;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull())
            return false;
        auth = state_->authToken;
        // Cleared first, so after a failed lookup gvPhoneNumber() asks again rather than returning
        // the old number.
        state_->gvPhoneNumber = QString();
    }
    const auto body = request("GET", config_.baseUrl + QLatin1String(kBillingPath), kAuthorization, auth, {});
    if (!body)
        return false;
    logBody("Get GV Number response:\n%@\n", *body);
    const Range whole{0, static_cast<quint64>(body->size())};
    const QString number = canonicalOrNothing(findValueForKey(QLatin1String(kOwnNumberKey), *body, whole, nullptr, '<'));
    const QString balance = findValueForKey(QLatin1String(kBillingBalanceKey), *body, whole, nullptr, 0);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->gvPhoneNumber = number;
        state_->gvBalance = balance;
    }
    logLine("GV Phone number found: %@ balance %@", {number, balance});
    // Success depends on the number alone; the balance has been updated from the reply either way.
    return !number.isNull();
}

QString GVInterface::gvPhoneNumber()
{
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Returns from inside the block so that the lock is released before getGVNumberOnline,
        // which takes it again; holding it across that call would deadlock.
        if (!state_->gvPhoneNumber.isNull())
            return state_->gvPhoneNumber;
    }
    // The login is renewed just after a failed lookup, and the lookup then gets one more try. If
    // that fails too, the result is null.
    if (!getGVNumberOnline() && getAuthToken())
        getGVNumberOnline();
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
    QString auth;
    QString rnrse;
    QString forwarding;
    QString phoneType;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull() || state_->rnrseToken.isNull())
            return false;
        auth = state_->authToken;
        rnrse = state_->rnrseToken;
        // The chat address is stored escaped; a phone number is digits, which escaping keeps,
        // and any other text must not be able to add form fields.
        forwarding = state_->useGoogleTalk ? state_->callbackNumber : escape(state_->callbackNumber);
        phoneType = state_->phoneType;
    }
    // The arg() overload with several strings fills the places in one pass. Chained calls would
    // take the "%2" of an escaped "%2B" for a placeholder and damage the form.
    const QString form = QStringLiteral("outgoingNumber=%1&forwardingNumber=%2&subscriberNumber=undefined&phoneType=%3&"
                                        "remember=0&_rnr_se=%4")
                             .arg(escape(target), forwarding, phoneType, rnrse);
    // Ends the masked value at '&', so the remaining fields would stay readable even if the token
    // were not the last one.
    logLine("Call back request body: %@", {QString::fromUtf8(maskAfter(form.toUtf8(), "_rnr_se=", '&'))});
    const auto body = request("POST", config_.baseUrl + QLatin1String(kConnectPath), kAuthorization, auth, form);
    if (!body)
        return false;
    logBody("Setup callback response:\n%@\n", *body);
    const Range whole{0, static_cast<quint64>(body->size())};
    // Tied to the shape of the reply: in "ok":true, the value is read up to the comma and must be
    // exactly true. A missing key gives null, which does not match.
    return findValueForKey(QLatin1String(kConnectOkKey), *body, whole, nullptr, ',') == QLatin1String("true");
}

bool GVInterface::cancelGVCallback()
{
    QString auth;
    QString rnrse;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull() || state_->rnrseToken.isNull())
            return false;
        auth = state_->authToken;
        rnrse = state_->rnrseToken;
    }
    // Names no call or number; the token is already escaped and goes in as it is.
    const QString form =
        QStringLiteral("outgoingNumber=undefined&forwardingNumber=undefined&cancelType=C2C&_rnr_se=%1").arg(rnrse);
    const auto body = request("POST", config_.baseUrl + QLatin1String(kCancelPath), kAuthorization, auth, form);
    if (!body)
        return false;
    logBody("Cancel callback response:\n%@\n", *body);
    const Range whole{0, static_cast<quint64>(body->size())};
    // Here the value is closed by the brace, not by a comma as in the connect reply.
    return findValueForKey(QLatin1String(kCancelOkKey), *body, whole, nullptr, '}') == QLatin1String("true");
}

// ---- SMS and voicemail ----

bool GVInterface::sendSMS(const QString &text, const QString &recipient)
{
    QString auth;
    QString gvx;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull() || state_->gvxCookie.isNull())
            return false;
        auth = state_->authToken;
        gvx = state_->gvxCookie;
    }
    // The text travels in the URL, so it must be escaped: "a&b" becomes "a%26b" and stays one
    // field. The body carries just the cookie.
    const QString url = QStringLiteral("%1/x?m=sms&n=%2&txt=%3").arg(mobileBaseUrl(), escape(recipient), escape(text));
    const auto body = request("POST", url, kAuthorization | kAgent, auth, gvxBody(gvx));
    if (!body)
        return false;
    logBody("send sms response\n%@\n", *body);
    const Range whole{0, static_cast<quint64>(body->size())};
    // A result code of 0 means sent; another code or a missing one counts as failure.
    return findValueForKey(QLatin1String(kSmsResultKey), *body, whole, nullptr, ',') == QLatin1String("0");
}

bool GVInterface::sendSMSwithRetry(const QString &text, const QString &recipient)
{
    // Follows the same three rounds as getGVAccessNumberwithRetry and stops at the first success,
    // so a text that was accepted is not sent again.
    if (sendSMS(text, recipient))
        return true;
    bool haveCookie = getGVXCookie();
    if (!haveCookie && getAuthToken())
        haveCookie = getGVXCookie();
    if (haveCookie && sendSMS(text, recipient))
        return true;
    // Reached when there was no cookie to retry with or the second attempt failed as well; the &&
    // chain sends again just if both credentials were renewed.
    logOut();
    if (getAuthToken() && getGVXCookie() && sendSMS(text, recipient))
        return true;
    logLine("Could not send SMS to %@ using GV", {recipient});
    return false;
}

std::optional<QByteArray> GVInterface::recvSMS()
{
    QString auth;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull())
            return std::nullopt;
        auth = state_->authToken;
    }
    auto body = request("GET", config_.baseUrl + QLatin1String(kInboxPath), kAuthorization, auth, {});
    if (!body)
        return std::nullopt;
    logBody("recv sms:\n%@\n", *body);
    // Handed over unparsed. An empty body is still an answer, while nullopt stands for no login or
    // a failed request.
    return body;
}

void GVInterface::getVoiceMailList()
{
    // The list is dropped here; the call serves for the request and the log entry it leaves.
    voiceMailList();
}

std::optional<QByteArray> GVInterface::voiceMailList()
{
    QString auth;
    QString gvx;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->authToken.isNull() || state_->gvxCookie.isNull())
            return std::nullopt;
        auth = state_->authToken;
        gvx = state_->gvxCookie;
    }
    auto body = request("POST", config_.baseUrl + QLatin1String(kVoicemailPath), kAuthorization | kAgent, auth,
                        gvxBody(gvx));
    if (body)
        logBody("Voice mail response: %@", *body);
    else
        logLine("Getting Voice Mail failed", {});
    return body;
}

// ---- scanning ----

QString GVInterface::findValueForKey(const QString &key, const QByteArray &data, Range range, Range *outputRange,
                                     uchar endChar)
{
    const QByteArray needle = key.toUtf8();
    const quint64 length = static_cast<quint64>(data.size());
    // Both ends are clamped to the data, so a location past the end searches an empty stretch, and
    // subtracting start from length cannot wrap round.
    const quint64 start = std::min(range.location, length);
    const quint64 stretch = std::min(range.length, length - start);
    std::string_view::size_type at = std::string_view::npos;
    // An empty key would match at once, so it is treated as not found.
    if (!needle.isEmpty()) {
        const std::string_view haystack(data.constData() + start, stretch);
        at = haystack.find(std::string_view(needle.constData(), static_cast<size_t>(needle.size())));
    }
    if (at == std::string_view::npos) {
        if (outputRange)
            outputRange->location = kNotFound;
        return {};
    }
    // In {"r":"ab"} the five-byte key "r":" is found at 1, so p is 6 and m becomes 2, giving "ab"
    // and the range {6, 2}.
    quint64 p = start + at + static_cast<quint64>(needle.size());
    const auto byteAt = [&data](quint64 i) { return static_cast<uchar>(data.at(static_cast<qsizetype>(i))); };
    // From here the scan is bounded by the data, not by the search range: the key must lie inside
    // the range, but its value may run past it.
    while (p < length && isBlank(byteAt(p)))
        ++p;
    // The key was found with nothing but blanks behind it. outputRange is left as the caller set
    // it, which parseSMSData relies on to notice this case.
    if (p == length)
        return {};
    quint64 m = 0;
    while (p + m < length && !endsValue(byteAt(p + m), endChar))
        ++m;
    // Counted in bytes from the start of the data, not in characters or from the start of the
    // range. It is set even when decoding then fails.
    if (outputRange)
        *outputRange = Range{p, m};
    return decodeUtf8(data.constData() + p, static_cast<qsizetype>(m));
}

QString GVInterface::parseSMSData(const QByteArray &data, const QString &sender)
{
    const QString contactKey = QLatin1String(kContactKey);
    const quint64 length = static_cast<quint64>(data.size());
    // A location the scanner never writes: it stays when the marker stands at the page's end
    // with nothing behind it, where there is no position to go on from.
    constexpr quint64 kUntouched = kNotFound - 1;
    Range found{kUntouched, 0};
    QString name = findValueForKey(contactKey, data, Range{0, length}, &found, 0);
    while (true) {
        if (found.location == kNotFound || found.location == kUntouched)
            return {};
        // Continues behind the name just read, so the search moves forward through the page until
        // no marker is left.
        const quint64 q = found.location + found.length;
        const Range rest{q, length - q};
        // A name that is not valid UTF-8 comes back null but with its range set, so it is passed
        // over and the search goes on.
        if (!name.isNull()) {
            // The page writes these characters as HTML entities, while the sender is compared as
            // plain text: "O&#39;Neil" has to become "O'Neil" to match.
            name.replace(QLatin1String("&#39;"), QLatin1String("'"));
            name.replace(QLatin1String("&quot;"), QLatin1String("\""));
            name.replace(QLatin1String("&amp;"), QLatin1String("&"));
            name.replace(QLatin1String("&lt;"), QLatin1String("<"));
            name.replace(QLatin1String("&gt;"), QLatin1String(">"));
            // The first exact match decides. The value is taken from the first quick-call field
            // behind that name, as the page has it; without one the result is null.
            if (name == sender)
                return findValueForKey(QLatin1String(kQuickCallKey), data, rest, nullptr, kQuote);
        }
        // Reset for the next search: if the scanner left an old location in place, the same
        // stretch would be searched again without end.
        found = Range{kUntouched, 0};
        name = findValueForKey(contactKey, data, rest, &found, 0);
    }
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

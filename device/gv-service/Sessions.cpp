/*
 * Keeps the live login sessions in one map, keyed by login token, with the rnr_se token and gvx
 * value each session has been given. signIn creates an entry; the other calls find it again
 * through the Authorization value and report failure when it is gone. One mutex guards the map,
 * since request threads share it. An empty rnrSe or gvx means that none is currently issued.
 */
#include "Sessions.h"

#include "Text.h"

namespace rv::gvs {

namespace {

constexpr std::string_view kScheme = "GoogleLogin auth=";
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// rnr_se tokens are base64 and always carry '+', '/' and '=', so a client that forgets to
// escape the token in a form body is caught at once.
std::string newRnrSe()
{
    // 27 characters plus the closing '=' make 28, a multiple of four as padded base64 needs. A '+'
    // sent unescaped comes out of formDecode as a space, so the token no longer compares equal.
    std::string token = randomText(27, kBase64);
    token[4] = '+';
    token[13] = '/';
    return token + "=";
}

} // namespace

std::optional<Credential> credentialFromName(std::string_view name)
{
    if (name == "auth")
        return Credential::Auth;
    if (name == "rnrse")
        return Credential::RnrSe;
    if (name == "gvx")
        return Credential::Gvx;
    if (name == "all")
        return Credential::All;
    return std::nullopt;
}

// The scheme must match exactly, case included. Otherwise the result is empty, which is no key in
// the map because signIn stores 96-character tokens, so the lookup fails like one for an unknown
// token.
std::string Sessions::tokenOf(std::string_view authorization)
{
    if (authorization.substr(0, kScheme.size()) != kScheme)
        return {};
    return std::string(authorization.substr(kScheme.size()));
}

std::string Sessions::signIn(const std::string &email)
{
    std::string token = randomText(96, kTokenAlphabet);
    std::lock_guard lock(mutex_);
    byToken_[token] = Session{email, {}, {}};
    return token;
}

std::optional<std::string> Sessions::accountOf(std::string_view authorization) const
{
    std::lock_guard lock(mutex_);
    const auto it = byToken_.find(tokenOf(authorization));
    if (it == byToken_.end())
        return std::nullopt;
    return it->second.email;
}

std::optional<std::string> Sessions::rnrSeFor(std::string_view authorization)
{
    std::lock_guard lock(mutex_);
    const auto it = byToken_.find(tokenOf(authorization));
    if (it == byToken_.end())
        return std::nullopt;
    // Empty on the first call and again after expire cleared it; in both cases a new token is
    // made, and later calls return that one.
    if (it->second.rnrSe.empty())
        it->second.rnrSe = newRnrSe();
    return it->second.rnrSe;
}

bool Sessions::rnrSeMatches(std::string_view authorization, std::string_view token) const
{
    std::lock_guard lock(mutex_);
    const auto it = byToken_.find(tokenOf(authorization));
    // Without the test for empty, an empty token would match a session that has not been issued
    // one. gvxMatches guards against the same case.
    return it != byToken_.end() && !it->second.rnrSe.empty() && it->second.rnrSe == token;
}

std::optional<std::string> Sessions::newGvx(std::string_view authorization)
{
    std::string gvx = randomText(40, kAlnum);
    std::lock_guard lock(mutex_);
    const auto it = byToken_.find(tokenOf(authorization));
    if (it == byToken_.end())
        return std::nullopt;
    it->second.gvx = gvx;
    return gvx;
}

bool Sessions::gvxMatches(std::string_view authorization, std::string_view gvx) const
{
    std::lock_guard lock(mutex_);
    const auto it = byToken_.find(tokenOf(authorization));
    return it != byToken_.end() && !it->second.gvx.empty() && it->second.gvx == gvx;
}

// Auth and All both drop whole sessions, which takes their other credentials along, so clients
// must sign in again. The two narrower kinds leave the login token working: only the rnr_se token
// or the gvx value is blanked and has to be fetched anew.
void Sessions::expire(Credential what)
{
    std::lock_guard lock(mutex_);
    if (what == Credential::Auth || what == Credential::All) {
        byToken_.clear();
        return;
    }
    for (auto &[token, session] : byToken_) {
        if (what == Credential::RnrSe)
            session.rnrSe.clear();
        else
            session.gvx.clear();
    }
}

} // namespace rv::gvs

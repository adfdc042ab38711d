#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rv::gvs {

enum class Credential { Auth, RnrSe, Gvx, All };
std::optional<Credential> credentialFromName(std::string_view name);

// Credentials handed out at run time. Every login opens its own session, so two processes
// signed in to the same account keep working side by side; the rnr_se token and the gvx cookie
// belong to the session whose login token fetched them.
class Sessions {
public:
    // A fresh login token for the account.
    std::string signIn(const std::string &email);

    // The account behind an "Authorization: GoogleLogin auth=..." value, if the token is live.
    std::optional<std::string> accountOf(std::string_view authorization) const;

    // The session's rnr_se token, made on first demand and stable after that.
    std::optional<std::string> rnrSeFor(std::string_view authorization);
    bool rnrSeMatches(std::string_view authorization, std::string_view token) const;

    // A new gvx cookie value for the session; it replaces the session's previous one.
    std::optional<std::string> newGvx(std::string_view authorization);
    bool gvxMatches(std::string_view authorization, std::string_view gvx) const;

    // Makes the given kind of credential stale everywhere, as an expiry on the real service would.
    void expire(Credential what);

private:
    struct Session {
        std::string email;
        std::string rnrSe;
        std::string gvx;
    };
    static std::string tokenOf(std::string_view authorization);

    mutable std::mutex mutex_;
    std::map<std::string, Session, std::less<>> byToken_;
};

} // namespace rv::gvs

#pragma once
#include <QByteArray>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rv::gvs {

struct InboxEntry {
    std::string name;   // contact name as the inbox shows it
    std::string number; // the quick-call number, e.g. "+12125551212"
    std::string text;   // last message
};

struct Voicemail {
    std::string name;
    std::string number;
    std::string transcript;
    int durationSeconds = 0;
};

struct Account {
    std::string email;
    std::string password;
    std::string gvNumber; // key form, e.g. "16465550000"
    std::string balance;  // as the service formats it, e.g. "$4.20"
    std::map<std::string, std::string> accessNumbers; // target key -> access number
    std::string defaultAccessPrefix;
    std::vector<InboxEntry> inbox;
    std::vector<Voicemail> voicemails;
};

// The accounts the service knows, read once at start; immutable afterwards, so request
// threads read it without a lock.
class AccountBook {
public:
    // Reads the JSON configuration; nothing (and *error) when it is not usable.
    static std::optional<AccountBook> fromJson(const QByteArray &json, std::string *error);
    // The account a user gets without a configuration file.
    static AccountBook demo();
    static const char *demoJson();

    // By full address (any letter case) or by bare user name in the mail domain.
    const Account *find(std::string_view login) const;

    // The configured access number for the target, or a stable one made from the target's
    // digits, so every target can be dialled.
    std::string accessNumberFor(const Account &account, std::string_view target) const;

    const std::string &mailDomain() const { return mailDomain_; }
    const std::vector<Account> &accounts() const { return accounts_; }

private:
    std::vector<Account> accounts_;
    std::string mailDomain_;
};

} // namespace rv::gvs

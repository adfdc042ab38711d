/*
 * Turns a JSON configuration into a list of accounts, then answers which account a login means and
 * which access number serves a target. fromJson checks the root and hands each list item to
 * readAccount, which reads the text members first, then access numbers, inbox and voicemails. The
 * first bad member stops the whole load: the reason goes to *error, and no partly filled book is
 * returned. Target numbers pass through numberKey both when stored and when looked up, so the two
 * sides compare in one form.
 */
#include "AccountBook.h"

#include "Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace rv::gvs {

namespace {

const char kDemo[] = R"({
  "mailDomain": "example.com",
  "accounts": [{
    "email": "demo@example.com",
    "password": "s3cret",
    "gvNumber": "16465550000",
    "balance": "$4.20",
    "accessNumbers": {"12125551212": "16465550100", "13105550123": "16465550101"},
    "defaultAccessPrefix": "1646555",
    "inbox": [
      {"name": "Ann O'Neil", "number": "+12125551212", "text": "See you at six?"},
      {"name": "Bob & Co", "number": "+13105550123", "text": "Invoice sent"}
    ],
    "voicemails": [
      {"name": "Ann O'Neil", "number": "+12125551212", "transcript": "Call me back when you land.", "durationSeconds": 12}
    ]
  }]
})";

std::string lower(std::string_view s)
{
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for most negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A present member must be a string; an absent one gives the fallback.
bool readText(const QJsonObject &o, const char *name, std::string *out, std::string *error,
              const std::string &where, bool required)
{
    const QJsonValue v = o.value(QLatin1String(name));
    // Only an absent member is undefined. An explicit null is present but no string, so it fails
    // below even where the member is optional.
    if (v.isUndefined()) {
        if (required)
            *error = where + ": \"" + name + "\" is missing";
        return !required;
    }
    if (!v.isString()) {
        *error = where + ": \"" + name + "\" must be a string";
        return false;
    }
    *out = v.toString().toStdString();
    return true;
}

// Empty text does not count as digits.
bool isDigits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool readInbox(const QJsonValue &value, Account *account, std::string *error, const std::string &where)
{
    if (value.isUndefined())
        return true;
    if (!value.isArray()) {
        *error = where + ": \"inbox\" must be a list";
        return false;
    }
    for (const QJsonValue &item : value.toArray()) {
        InboxEntry entry;
        // An item that is no object becomes an empty one here, so the required name then fails as
        // missing.
        const QJsonObject o = item.toObject();
        if (!readText(o, "name", &entry.name, error, where + " inbox", true)
            || !readText(o, "number", &entry.number, error, where + " inbox", true)
            || !readText(o, "text", &entry.text, error, where + " inbox", false))
            return false;
        account->inbox.push_back(std::move(entry));
    }
    return true;
}

bool readVoicemails(const QJsonValue &value, Account *account, std::string *error, const std::string &where)
{
    if (value.isUndefined())
        return true;
    if (!value.isArray()) {
        *error = where + ": \"voicemails\" must be a list";
        return false;
    }
    for (const QJsonValue &item : value.toArray()) {
        Voicemail mail;
        const QJsonObject o = item.toObject();
        if (!readText(o, "name", &mail.name, error, where + " voicemail", false)
            || !readText(o, "number", &mail.number, error, where + " voicemail", true)
            || !readText(o, "transcript", &mail.transcript, error, where + " voicemail", false))
            return false;
        // A bad duration is no error: an absent, non-numeric or fractional value becomes 0.
        mail.durationSeconds = o.value(QLatin1String("durationSeconds")).toInt();
        account->voicemails.push_back(std::move(mail));
    }
    return true;
}

std::optional<Account> readAccount(const QJsonObject &o, std::string *error, const std::string &where)
{
    Account a;
    // Set before the reads, because readText leaves its target alone when an optional member is
    // absent.
    a.balance = "$0.00";
    if (!readText(o, "email", &a.email, error, where, true) || !readText(o, "password", &a.password, error, where, true)
        || !readText(o, "gvNumber", &a.gvNumber, error, where, true)
        || !readText(o, "balance", &a.balance, error, where, false)
        || !readText(o, "defaultAccessPrefix", &a.defaultAccessPrefix, error, where, false))
        return std::nullopt;
    a.gvNumber = numberKey(a.gvNumber);
    if (a.gvNumber.empty()) {
        *error = where + ": \"gvNumber\" has no digits";
        return std::nullopt;
    }
    // An absent prefix and an empty one are treated alike. Seven digits plus the four that
    // accessNumberFor appends make eleven: 16465550000 gives 1646555. A shorter number is taken
    // whole.
    if (a.defaultAccessPrefix.empty())
        a.defaultAccessPrefix = a.gvNumber.substr(0, 7);
    if (!isDigits(a.defaultAccessPrefix)) {
        *error = where + ": \"defaultAccessPrefix\" must be digits";
        return std::nullopt;
    }
    const QJsonValue numbers = o.value(QLatin1String("accessNumbers"));
    if (!numbers.isUndefined() && !numbers.isObject()) {
        *error = where + ": \"accessNumbers\" must be an object";
        return std::nullopt;
    }
    const QJsonObject map = numbers.toObject();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // A value that is not a string comes back empty and so fails the digit check.
        const std::string access = it.value().toString().toStdString();
        if (!isDigits(access)) {
            *error = where + ": access number for " + it.key().toStdString() + " must be digits";
            return std::nullopt;
        }
        // Names that reduce to the same key overwrite each other, so the last one read wins.
        a.accessNumbers[numberKey(it.key().toStdString())] = access;
    }
    if (!readInbox(o.value(QLatin1String("inbox")), &a, error, where)
        || !readVoicemails(o.value(QLatin1String("voicemails")), &a, error, where))
        return std::nullopt;
    return a;
}

} // namespace

const char *AccountBook::demoJson()
{
    return kDemo;
}

AccountBook AccountBook::demo()
{
    std::string error;
    // The result is dereferenced without a check, so kDemo has to stay acceptable to fromJson.
    return *fromJson(QByteArray(kDemo), &error);
}

std::optional<AccountBook> AccountBook::fromJson(const QByteArray &json, std::string *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (!doc.isObject()) {
        *error = "not a JSON object: " + parseError.errorString().toStdString();
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    AccountBook book;
    if (!readText(root, "mailDomain", &book.mailDomain_, error, "config", false))
        return std::nullopt;
    const QJsonValue accounts = root.value(QLatin1String("accounts"));
    if (!accounts.isArray() || accounts.toArray().isEmpty()) {
        *error = "config: \"accounts\" must be a list with at least one account";
        return std::nullopt;
    }
    int n = 0;
    for (const QJsonValue &item : accounts.toArray()) {
        // Counts from 1, so errors in the first entry begin with "account 1".
        const std::string where = "account " + std::to_string(++n);
        if (!item.isObject()) {
            *error = where + ": not an object";
            return std::nullopt;
        }
        auto account = readAccount(item.toObject(), error, where);
        if (!account)
            return std::nullopt;
        book.accounts_.push_back(std::move(*account));
    }
    return book;
}

const Account *AccountBook::find(std::string_view login) const
{
    std::string wanted = lower(login);
    if (wanted.find('@') == std::string::npos) {
        if (mailDomain_.empty())
            return nullptr;
        wanted += "@" + lower(mailDomain_);
    }
    for (const Account &a : accounts_)
        if (lower(a.email) == wanted)
            return &a;
    return nullptr;
}

std::string AccountBook::accessNumberFor(const Account &account, std::string_view target) const
{
    const std::string key = numberKey(target);
    if (const auto it = account.accessNumbers.find(key); it != account.accessNumbers.end())
        return it->second;
    // FNV-1a: stable across runs and platforms, unlike std::hash.
    std::uint32_t hash = 2166136261u;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // The remainder lies between 0 and 9999 and is padded to four digits, so 42 becomes 0042. An
    // empty key leaves the hash at 2166136261, which with prefix 1646555 gives 16465556261.
    // Different targets can end up with the same number.
    std::string suffix = std::to_string(hash % 10000);
    return account.defaultAccessPrefix + std::string(4 - suffix.size(), '0') + suffix;
}

} // namespace rv::gvs

#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rv::gvs {

struct RequestRecord {
    std::uint64_t seq = 0;
    std::uint64_t connection = 0; // see ConnectionTracker
    std::string method;
    std::string path;
    std::string query;    // as sent, undecoded
    std::string endpoint; // path, or path?m=... for the mobile multiplexer
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    int status = 0;     // 0 while the answer is pending, or when none was ever sent
    std::string fault;  // the injected fault's kind, empty for none
};

struct CallbackRecord {
    std::uint64_t id = 0;
    std::string account;
    std::string target;           // outgoingNumber, decoded
    std::string forwardingNumber; // decoded
    std::string phoneType;
    std::string state; // "pending" or "cancelled"
};

struct SmsRecord {
    std::string account;
    std::string recipient; // decoded
    std::string text;      // decoded
};

struct AccessGrant {
    std::string account;
    std::string target;
    std::string accessNumber;
};

// What the service saw and did, for the control interface and for components that act on
// accepted callbacks.
class Journal {
public:
    using CallbackHook = std::function<void(const CallbackRecord &)>;

    // Requests are logged on arrival, so a slow answer in progress is already visible;
    // finishRequest fills in the status once the answer is made.
    std::uint64_t beginRequest(RequestRecord record);
    void finishRequest(std::uint64_t seq, int status);
    std::vector<RequestRecord> requests() const;

    // Records a callback and hands it to the hook (outside the lock).
    CallbackRecord addCallback(CallbackRecord record);
    // Cancels the account's newest pending callback; false when there is none.
    bool cancelLatestCallback(const std::string &account);
    std::vector<CallbackRecord> callbacks() const;
    // The one place a component that rings the phone for a callback plugs in.
    void setCallbackHook(CallbackHook hook);

    void addSms(SmsRecord record);
    std::vector<SmsRecord> sms() const;

    void addAccessGrant(AccessGrant grant);
    std::vector<AccessGrant> accessGrants() const;

    void clear();

    static constexpr std::size_t kMaxRequests = 10000;

private:
    mutable std::mutex mutex_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t nextCallbackId_ = 1;
    std::deque<RequestRecord> requests_; // the newest kMaxRequests, so a long demo stays small
    std::vector<CallbackRecord> callbacks_;
    std::vector<SmsRecord> sms_;
    std::vector<AccessGrant> grants_;
    CallbackHook hook_;
};

} // namespace rv::gvs

#pragma once
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rv::gvs {

enum class FaultKind { Status, MissingKeys, Garbage, Slow, Drop, Truncate, NonUtf8, Redirect };

std::string_view faultKindName(FaultKind kind);

struct Fault {
    std::string endpoint; // a path, a path?m=... selector, or "*" for every service endpoint
    FaultKind kind = FaultKind::Status;
    int status = 500;               // Status
    int delayMs = 0;                // Slow, at most kMaxDelayMs
    int count = 1;                  // requests left to hit; -1 = all
    std::string location = "/accounts/ServiceLogin"; // Redirect

    static constexpr int kMaxDelayMs = 60000;

    // From the control interface's JSON; nothing (and *error) when malformed.
    static std::optional<Fault> fromJson(const QJsonObject &json, std::string *error);
    QJsonObject toJson() const;
};

// Faults waiting for requests. The first matching fault, in the order they were added, takes
// the request and uses up one of its count.
class FaultTable {
public:
    void add(Fault fault);
    std::optional<Fault> take(std::string_view endpoint, std::string_view path);
    std::vector<Fault> list() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

// Sleeps for slow answers that a reset or a shutdown can cut short, so neither waits out a
// minute-long fault.
class Pause {
public:
    // False when interrupted.
    bool sleep(std::chrono::milliseconds duration);
    void interruptAll();
    // Interrupts every sleep, now and from now on.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
};

} // namespace rv::gvs

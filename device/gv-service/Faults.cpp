/*
 * Turns JSON fault descriptions into checked entries, queues them for requests to use up, and
 * supplies the sleep that slow answers wait in. Fault::fromJson fills in defaults and rejects bad
 * input, FaultTable::add queues a fault, and FaultTable::take hands it to a matching request. The
 * table and Pause each guard their state with their own mutex, so one thread can list, clear or
 * interrupt while others take or sleep.
 */
#include "Faults.h"

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <utility>

namespace rv::gvs {

namespace {

constexpr std::array<std::pair<FaultKind, std::string_view>, 8> kKinds{{
    {FaultKind::Status, "status"},
    {FaultKind::MissingKeys, "missing-keys"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::Slow, "slow"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Truncate, "truncate"},
    {FaultKind::NonUtf8, "non-utf8"},
    {FaultKind::Redirect, "redirect"},
}};

// Nothing means either absent or malformed. Only the malformed case writes *error, so the caller
// has to clear it first and test it afterwards.
std::optional<int> intMember(const QJsonObject &json, const char *name, std::string *error)
{
    const QJsonValue v = json.value(QLatin1String(name));
    if (v.isUndefined())
        return std::nullopt;
    // toInt() gives 0 for a number that is not an exact int, so 2.5 or 3000000000 differs from its
    // own conversion and is refused.
    if (!v.isDouble() || v.toDouble() != static_cast<double>(v.toInt())) {
        *error = std::string("\"") + name + "\" must be an integer";
        return std::nullopt;
    }
    return v.toInt();
}

} // namespace

std::string_view faultKindName(FaultKind kind)
{
    for (const auto &[k, name] : kKinds)
        if (k == kind)
            return name;
    return {};
}

std::optional<Fault> Fault::fromJson(const QJsonObject &json, std::string *error)
{
    Fault fault;
    const QJsonValue endpoint = json.value(QLatin1String("endpoint"));
    fault.endpoint = endpoint.toString().toStdString();
    if (!endpoint.isString() || (fault.endpoint != "*" && fault.endpoint.rfind('/', 0) != 0)) {
        *error = "\"endpoint\" must be a path or \"*\"";
        return std::nullopt;
    }
    const std::string kind = json.value(QLatin1String("kind")).toString().toStdString();
    const auto found = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto &k) { return k.second == kind; });
    if (found == kKinds.end()) {
        *error = "unknown fault kind \"" + kind + "\"";
        return std::nullopt;
    }
    fault.kind = found->first;

    error->clear();
    const auto status = intMember(json, "status", error);
    const auto delay = intMember(json, "delayMs", error);
    const auto count = intMember(json, "count", error);
    if (!error->empty())
        return std::nullopt;
    if (status)
        fault.status = *status;
    if (fault.status < 100 || fault.status > 599) {
        *error = "\"status\" must be an HTTP status";
        return std::nullopt;
    }
    // Out-of-range delays are bent rather than refused: 90000 becomes 60000 and -5 becomes 0.
    fault.delayMs = std::clamp(delay.value_or(0), 0, kMaxDelayMs);
    if (count)
        fault.count = *count;
    if (fault.count == 0 || fault.count < -1) {
        *error = "\"count\" must be positive or -1";
        return std::nullopt;
    }
    const QJsonValue location = json.value(QLatin1String("location"));
    if (location.isString())
        fault.location = location.toString().toStdString();
    return fault;
}

QJsonObject Fault::toJson() const
{
    QJsonObject json{
        {"endpoint", QString::fromStdString(endpoint)},
        {"kind", QString::fromUtf8(faultKindName(kind).data(), static_cast<qsizetype>(faultKindName(kind).size()))},
        {"count", count},
    };
    if (kind == FaultKind::Status)
        json.insert("status", status);
    if (kind == FaultKind::Slow)
        json.insert("delayMs", delayMs);
    if (kind == FaultKind::Redirect)
        json.insert("location", QString::fromStdString(location));
    return json;
}

void FaultTable::add(Fault fault)
{
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::optional<Fault> FaultTable::take(std::string_view endpoint, std::string_view path)
{
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A request for path?m=sms is also hit by a fault on the bare path, which therefore covers
        // the path's other selectors too.
        if (it->endpoint != "*" && it->endpoint != endpoint && it->endpoint != path)
            continue;
        // Copied first because the erase destroys the entry. A count of 2 drops to 1 and stays, a
        // count of 1 reaches 0 and is removed, and -1 is left alone, so it matches until clear().
        Fault hit = *it;
        if (it->count > 0 && --it->count == 0)
            faults_.erase(it);
        return hit;
    }
    return std::nullopt;
}

std::vector<Fault> FaultTable::list() const
{
    std::lock_guard lock(mutex_);
    return faults_;
}

void FaultTable::clear()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

bool Pause::sleep(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    const std::uint64_t started = generation_;
    // wait_for returns the predicate, so a full sleep gives true. interruptAll() ends only sleeps
    // already begun, as later ones start from the new generation, while stopped_ stays set and
    // ends later ones at once.
    return !wake_.wait_for(lock, duration, [&] { return stopped_ || generation_ != started; });
}

void Pause::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void Pause::interruptAll()
{
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    wake_.notify_all();
}

} // namespace rv::gvs

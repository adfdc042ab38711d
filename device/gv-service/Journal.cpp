/*
 * Keeps an in-memory log of requests, callbacks, texts and access grants behind one mutex. Readers
 * get copies, so they can go through them without holding the lock. A request is added by
 * beginRequest and completed by finishRequest through its sequence number, and an accepted
 * callback is stored before the hook hears of it.
 */
#include "Journal.h"

namespace rv::gvs {

std::uint64_t Journal::beginRequest(RequestRecord record)
{
    std::lock_guard lock(mutex_);
    record.seq = nextSeq_++;
    requests_.push_back(std::move(record));
    if (requests_.size() > kMaxRequests)
        requests_.pop_front();
    // Read from the stored entry because record has been moved from. Trimming takes the oldest
    // entry, so the new one is still at the back.
    return requests_.back().seq;
}

void Journal::finishRequest(std::uint64_t seq, int status)
{
    std::lock_guard lock(mutex_);
    // Sequence numbers only grow, so the entry (unless a reset removed it) is found from the end.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->seq == seq) {
            it->status = status;
            return;
        }
    }
}

std::vector<RequestRecord> Journal::requests() const
{
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

CallbackRecord Journal::addCallback(CallbackRecord record)
{
    CallbackHook hook;
    {
        std::lock_guard lock(mutex_);
        record.id = nextCallbackId_++;
        record.state = "pending";
        callbacks_.push_back(record);
        // Copied so that it can run unlocked: a hook that calls back into the journal would
        // otherwise block on this mutex. A hook being replaced may therefore still run once more.
        hook = hook_;
    }
    if (hook)
        hook(record);
    return record;
}

bool Journal::cancelLatestCallback(const std::string &account)
{
    std::lock_guard lock(mutex_);
    for (auto it = callbacks_.rbegin(); it != callbacks_.rend(); ++it) {
        if (it->account == account && it->state == "pending") {
            it->state = "cancelled";
            return true;
        }
    }
    return false;
}

std::vector<CallbackRecord> Journal::callbacks() const
{
    std::lock_guard lock(mutex_);
    return callbacks_;
}

void Journal::setCallbackHook(CallbackHook hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void Journal::addSms(SmsRecord record)
{
    std::lock_guard lock(mutex_);
    sms_.push_back(std::move(record));
}

std::vector<SmsRecord> Journal::sms() const
{
    std::lock_guard lock(mutex_);
    return sms_;
}

void Journal::addAccessGrant(AccessGrant grant)
{
    std::lock_guard lock(mutex_);
    grants_.push_back(std::move(grant));
}

std::vector<AccessGrant> Journal::accessGrants() const
{
    std::lock_guard lock(mutex_);
    return grants_;
}

void Journal::clear()
{
    // The counters and the hook survive, so an id from before the reset never matches a later
    // record.
    std::lock_guard lock(mutex_);
    requests_.clear();
    callbacks_.clear();
    sms_.clear();
    grants_.clear();
}

} // namespace rv::gvs

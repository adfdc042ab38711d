/*
 * Turns an accepted callback into a single dbus-send run, made on a thread of its own after a
 * delay. callbackAccepted filters the record on the caller's thread and starts that thread; ring
 * waits, asks the journal again and spawns the program. lock_ guards stopping_ and rings_, which
 * the destructor sets and empties in one step, so no ring can start once it has begun to join
 * them.
 */
#include "ModemRinger.h"
#include "Log.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

extern char **environ;

namespace rv::gvs {

ModemRinger::ModemRinger(const AccountBook &book, const Journal &journal, std::string phoneNumber, int delayMs)
    : book_(book), journal_(journal), phoneKey_(lineKey(phoneNumber)), delayMs_(delayMs)
{
}

std::string ModemRinger::lineKey(const std::string &number)
{
    std::string digits;
    for (char c : number)
        if (c >= '0' && c <= '9')
            digits += c;
    // "+1 (646) 555-0000" gives 16465550000 and then 6465550000, the same key as "646-555-0000".
    if (digits.size() == 11 && digits[0] == '1')
        digits.erase(0, 1);
    return digits;
}

ModemRinger::~ModemRinger()
{
    std::vector<std::thread> rings;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        rings.swap(rings_);
    }
    // Joined without the lock: a waiting ring must take lock_ again to leave wait_for, so joining
    // under it would deadlock.
    wake_.notify_all();
    for (std::thread &t : rings)
        t.join();
}

void ModemRinger::callbackAccepted(const CallbackRecord &record)
{
    const Account *account = book_.find(record.account);
    // A chat address may contain digits too, hence the separate test for '@'.
    const bool toPhone = std::any_of(record.forwardingNumber.begin(), record.forwardingNumber.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }) &&
                         record.forwardingNumber.find('@') == std::string::npos;
    if (!account || !toPhone || record.state != "pending")
        return;
    // An empty key, also what a phoneNumber without digits gives, lets every number through.
    if (!phoneKey_.empty() && lineKey(record.forwardingNumber) != phoneKey_)
        return; // the service calls some other phone

    std::lock_guard guard(lock_);
    if (stopping_)
        return;
    rings_.emplace_back(&ModemRinger::ring, this, record.id, account->gvNumber);
}

bool ModemRinger::stillPending(std::uint64_t callbackId) const
{
    for (const CallbackRecord &c : journal_.callbacks())
        if (c.id == callbackId)
            return c.state == "pending";
    return false; // cleared by a reset
}

void ModemRinger::ring(std::uint64_t callbackId, std::string gvNumber)
{
    {
        std::unique_lock guard(lock_);
        if (wake_.wait_for(guard, std::chrono::milliseconds(delayMs_), [this] { return stopping_; }))
            return;
    }
    // The journal is read again because the callback may have been cancelled during the wait.
    if (!stillPending(callbackId))
        return;
    // The number comes from the configuration and goes as one argument: no shell involved.
    const std::string argument = "string:" + gvNumber;
    const char *argv[] = {"dbus-send",
                          "--session",
                          "--type=method_call",
                          "--print-reply",
                          "--reply-timeout=5000",
                          "--dest=com.fernhollow.Ringvane.Radio",
                          "/com/fernhollow/Ringvane/ModemSimulation1",
                          "com.fernhollow.Ringvane.ModemSimulation1.IncomingCall",
                          argument.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // --print-reply makes dbus-send wait for the answer, so its exit status tells whether the call
    // worked; the printed reply itself is not wanted.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "dbus-send", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // waitpid runs only after a successful spawn, since pid means nothing otherwise.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        qCWarning(lcService, "could not ring the phone for callback %llu", static_cast<unsigned long long>(callbackId));
    else
        qCInfo(lcService, "rang the phone for callback %llu", static_cast<unsigned long long>(callbackId));
}

} // namespace rv::gvs

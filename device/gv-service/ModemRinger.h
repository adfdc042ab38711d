#pragma once
#include "AccountBook.h"
#include "Journal.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rv::gvs {

// Rings the emulated phone for an accepted callback, as the real service calls the user's
// phone: a moment later, the far end of the phone's line (com.fernhollow.Ringvane.Radio on the
// session bus) rings it from the account's Google Voice number (ModemSimulation1.IncomingCall). A callback cancelled in the meantime, or
// one forwarded to a chat address or to another phone than this one, rings nothing.
class ModemRinger {
public:
    // `phoneNumber`: the emulated phone's own line; empty rings it for every forwarding number.
    ModemRinger(const AccountBook &book, const Journal &journal, std::string phoneNumber = {}, int delayMs = 1000);

    // Digits of a North American number without the leading 1; other numbers' digits as they are.
    static std::string lineKey(const std::string &number);
    ~ModemRinger(); // cuts waits short and joins every ring
    ModemRinger(const ModemRinger &) = delete;
    ModemRinger &operator=(const ModemRinger &) = delete;

    // The Journal's callback hook.
    void callbackAccepted(const CallbackRecord &record);

private:
    void ring(std::uint64_t callbackId, std::string gvNumber);
    bool stillPending(std::uint64_t callbackId) const;

    const AccountBook &book_;
    const Journal &journal_;
    const std::string phoneKey_;
    const int delayMs_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> rings_;
};

} // namespace rv::gvs

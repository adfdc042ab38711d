#pragma once
#include <QtGlobal>

#include <optional>

namespace rv {

// A running process, pinned by its start time so that another process that later gets the
// same pid is never taken for it.
struct ProcessIdentity {
    qint64 pid = 0;
    quint64 startTime = 0; // clock ticks after boot, as the kernel reports it

    // Nothing when no such process runs.
    static std::optional<ProcessIdentity> of(qint64 pid);
    // Whether `otherPid` is this very process, still running.
    bool is(qint64 otherPid) const;

    bool operator==(const ProcessIdentity &) const = default;
};

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot. Nothing
// when no such process runs.
std::optional<quint64> processStartTime(qint64 pid);

// The home-screen process as the device started it: the device hands its pid to the phone
// application (RINGVANE_HOME_SCREEN_PID), and it is pinned when asked. Nothing when the device
// named none or that process no longer runs.
std::optional<ProcessIdentity> homeScreenProcess();

} // namespace rv

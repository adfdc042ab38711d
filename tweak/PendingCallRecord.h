#pragma once
#include "DialMode.h"
#include "coretelephony/CoreTelephony.h"

#include <QString>

#include <atomic>
#include <optional>

// A GV call a process dialled or was handed: its mode, the number dialled (target) and the
// number the phone will really see (access number; for an offline dial, the dial string).
struct PendingCall {
    DialMode mode = kDialModeNone;
    QString target;
    QString access;
    bool operator==(const PendingCall &) const = default;

    // The recorded access number names this call: the same canonical text, or, for an
    // offline dial string, the number it calls when the call shows without its tones.
    static bool accessMatches(const QString &access, const QString &canonicalAddress);
    // The state a call of `mode` is recognised in: a call back ringing in or answered, any
    // other call dialling. Any state when none is given.
    static bool recognisedIn(DialMode mode, std::optional<CTCallState> state);
};

// The pending-call record: one dial request at a time per process. Its mode is read without
// a lock (the fast paths); everything else, and every change, under the call-history lock
// the owning CallHistoryHandler holds. In the phone application it keeps the numbers too.
class PendingCallRecord {
public:
    explicit PendingCallRecord(bool keepsNumbers) : keepsNumbers_(keepsNumbers) {}
    PendingCallRecord(const PendingCallRecord &) = delete;
    PendingCallRecord &operator=(const PendingCallRecord &) = delete;

    DialMode mode() const { return mode_.load(); }
    bool isPending() const { return mode_.load() != kDialModeNone; }

    // Locked: the caller holds the call-history lock.
    bool reserveIfIdleLocked();
    void setLocked(DialMode mode, const QString &target, const QString &access);
    void clearLocked();
    const QString &targetLocked() const { return target_; }
    const QString &accessLocked() const { return access_; }
    bool handedOverLocked() const { return handedOver_; }
    void setHandedOverLocked(bool on) { handedOver_ = on; }
    bool holdsLocked(const PendingCall &call) const;
    bool matchesAccessLocked(const QString &canonicalAddress) const;
    // The record's own GV call is this one: it comes before any handed over with the same
    // access number (one voided earlier, say), so the record is never left waiting.
    bool claimsLocked(const QString &canonicalAddress, std::optional<CTCallState> state) const;

private:
    const bool keepsNumbers_;
    std::atomic<DialMode> mode_{kDialModeNone};
    QString target_;
    QString access_;
    bool handedOver_ = false; // the record holds a call handed over (or, home screen: handed on)
};

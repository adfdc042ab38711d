#pragma once

// The texts of the notices the dial path shows, in one place: the phone shows them, and
// `ringvane route` and the settings checks say which one a dial would end in.
namespace dialnotice {
inline constexpr auto kFlagTaken = "Unrecoverable Error - Please use the activator action to reset";
inline constexpr auto kUnknownMode = "Unknown Dial Mode - Should be selected in settings";
inline constexpr auto kNoAccessNumberTryingOffline =
    "GV Direct Dial Access Number could not be obtained, trying offline dialing";
inline constexpr auto kNoAccessNumber = "GV Direct Dial Access Number could not be obtained";
inline constexpr auto kNoCallbackNumber = "Valid iPhone number or call back number is needed for call back dialing method";
inline constexpr auto kInvalidOfflineNumber =
    "Invalid GV Phone Number in settings or phone number could not be obtained for offline dialing. Enter it in settings.";
inline constexpr auto kInvalidPin = "Invalid GV Pin Code for offline dialing. Enter it in Settings.";
} // namespace dialnotice

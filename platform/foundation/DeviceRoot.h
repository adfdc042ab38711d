#pragma once
#include <QString>

namespace rv {

// Every absolute path the phone software uses ("/var/mobile/...") lives under a device root,
// so tests and the emulated phone never touch the real file system outside it.
// The root comes from RINGVANE_ROOT and is read on every call: it is cheap and lets a program
// pick its root before the first file access. Programs set it from the device resolver
// (DeviceResolver.h); "/" is left only for code running with nothing set, as on the phone.
QString deviceRoot();

// Maps a phone path such as "/var/tmp/x.txt" under the device root.
QString devicePath(const QString &phonePath);

namespace paths {
inline constexpr auto kSettings = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist";
inline constexpr auto kRules = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";
inline constexpr auto kAccessNumberCache =
    "/var/mobile/Library/Preferences/com.fernhollow.Tidekit.accessnumber-cache.plist";
inline constexpr auto kAutoRules =
    "/var/mobile/Library/Preferences/com.fernhollow.Chirpline.auto-rules.plist";
inline constexpr auto kHistory = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.history.plist";
inline constexpr auto kLog = "/var/tmp/com.fernhollow.RingvanePro.log.txt";
// Where the hosts' automation saves screenshots, the one place a bus peer may have written.
inline constexpr auto kScreenshots = "/var/mobile/Media/Screenshots";
} // namespace paths

} // namespace rv

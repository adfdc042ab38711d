#pragma once
#include <QString>

namespace rv {

inline constexpr auto kSpringBoardBundleId = "com.apple.springboard";
inline constexpr auto kMobilePhoneBundleId = "com.apple.mobilephone";

// The host process's main bundle identifier. A host sets it once at start; tools and tests
// get it from RINGVANE_BUNDLE_ID, else the program's name.
QString mainBundleIdentifier();
void setMainBundleIdentifier(const QString &identifier);

} // namespace rv

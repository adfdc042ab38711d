#pragma once
#include <QString>
#include <QVariantMap>

namespace rv {
class NotificationCenter;
class TelephonyCenter;
}

// A notification handler: center, observer, name, object, user information.
using NotificationCallback = void (*)(void *center, void *observer, const QString &name, const void *object,
                                      const QVariantMap &userInfo);

// One-line wrappers over the process's notification centers. They hold no state.
class DarwinObserverRedirect {
public:
    static void addObserverwithCallback(NotificationCallback callback, const QString &name);
    static void postNotification(const QString &name);
    // The same on a given center (tests, or a host that binds another one).
    static void addObserverwithCallback(rv::NotificationCenter &center, NotificationCallback callback,
                                        const QString &name);
};

// Process-local notifications with user information. Nothing in the system uses it yet.
class LocalObserverRedirect {
public:
    static void addObserverwithCallback(NotificationCallback callback, const QString &name);
    static void postNotification(const QString &name, const QVariantMap &userInfo);
};

// Call notifications of the telephony center, with the call under "kCTCall".
class TelephonyObserverRedirect {
public:
    static void addObserverwithCallback(NotificationCallback callback, const QString &name);
    // The same on a given center (tests, or a host that binds another one).
    static void addObserverwithCallback(rv::TelephonyCenter &center, NotificationCallback callback,
                                        const QString &name);
};

// Names shared with the outside writers (settings pane, rules editor, reset action).
namespace notifications {
inline constexpr auto kSettings = "com.fernhollow.RingvaneProSettingsNotification";
inline constexpr auto kOmniChange = "com.fernhollow.RingvaneProOmniChangeNotification";
inline constexpr auto kAuthCheck = "com.fernhollow.RingvaneProAuthCheckNotification";
inline constexpr auto kRulesChanged = "com.fernhollow.RingvaneProRulesChangedNotification";
inline constexpr auto kAutoRulesChanged = "com.fernhollow.QuillpostRulesChangedNotification";
inline constexpr auto kAccessNumberCacheChanged = "com.fernhollow.GVAccessNumberCacheChangedNotification";
inline constexpr auto kResetError = "com.fernhollow.RingvaneProResetErrorNotification";
inline constexpr auto kCallStatusChange = "kCTCallStatusChangeNotification";
inline constexpr auto kCallHistoryRecordAdd = "kCTCallHistoryRecordAddNotification";
} // namespace notifications

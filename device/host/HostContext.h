#pragma once
#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

class LAActivator;
class QWidget;

namespace rv {
class AlertCenter;
class DBusDarwinCenter;
} // namespace rv

namespace host {

class AppLauncher;
class HomeScreen;
class PhoneUI;
class SettingsApp;

// As in dbus/com.fernhollow.Ringvane.Automation1.xml.
inline constexpr auto kAutomationPath = "/com/fernhollow/Ringvane/Automation1";
inline constexpr auto kAutomationInterface = "com.fernhollow.Ringvane.Automation1";
inline constexpr auto kServicePrefix = "com.fernhollow.Ringvane.Host.";
// The action framework's bindings of user events to listeners, under the device root.
inline constexpr auto kActivatorBindings = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.activator.plist";

// What the host bound at start, for the automation interface. The process's platform pieces
// are the ones the loaded libraries see too.
struct HostContext {
    QString bundleId;
    QString role; // "SpringBoard" or "MobilePhone": the bus name's last part and the executable name
    rv::AlertCenter *alerts = nullptr;
    rv::DBusDarwinCenter *darwin = nullptr;
    LAActivator *activator = nullptr;
    QWidget *screen = nullptr;
    PhoneUI *phone = nullptr; // the phone application's keypad, in-call screen and recents; else null
    // The home screen's launcher, its icons and the Settings app; null in the phone application.
    AppLauncher *launcher = nullptr;
    HomeScreen *home = nullptr;
    SettingsApp *settings = nullptr;
    // Further parts of Screen(), each adding its own keys (in-call display, recents, ...).
    std::vector<std::function<void(QJsonObject &screen)>> screenSources;
};

// "SpringBoard" / "MobilePhone" for the two hosts; empty for any other bundle id.
QString roleForBundleId(const QString &bundleId);

} // namespace host

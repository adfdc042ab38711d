#pragma once
#include <QString>

#include <functional>

namespace rv {
class AlertService;
class Clock;
class MainLoop;
class NotificationCenter;
class HttpTransport;
} // namespace rv

// The platform pieces the tweak works through. The host's bindings come from process();
// tests build their own with in-memory pieces and a temporary folder for the files.
struct TweakServices {
    rv::AlertService *alerts = nullptr;
    rv::Clock *clock = nullptr;
    rv::MainLoop *mainLoop = nullptr;
    rv::NotificationCenter *darwin = nullptr;
    rv::HttpTransport *http = nullptr;
    // The phone's own, unhooked dial function: places a carrier call.
    std::function<void(const QString &number)> dial;
    QString bundleIdentifier;

    QString settingsPath;
    QString rulesPath;
    QString accessNumberCachePath;
    QString autoRulesPath;
    QString historyPath;

    bool isSpringBoard() const;
    bool isMobilePhone() const;

    // Paths under the device root; platform pieces as the host bound them.
    static TweakServices &process();
    // Files under `root` as if it were the device root; no platform pieces bound.
    static TweakServices withRoot(const QString &root);
};

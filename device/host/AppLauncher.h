#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace host {

class HomeScreen;
class HostWindow;
class SettingsApp;

// What the home screen's icons open, and which app is in front. The Settings app is a page of
// the home-screen host's own window; the phone application is the other host, whose window is
// brought forward through its automation object; Lanternbook is a program of its own, started
// on the device's root (it finds the device's bus from the root's state file) and ended with
// this host.
class AppLauncher final : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString root;               // the device root Lanternbook edits
        QString lanternbookProgram; // its executable
        QString logFolder;          // where its log goes; empty: this host's own output
    };

    AppLauncher(HostWindow &window, SettingsApp &settings, Options options, QObject *parent = nullptr);
    ~AppLauncher() override;

    // "home", "phone", "settings", "lanternbook".
    static QStringList apps();
    // Opens the app as its icon does; false (and why, also shown as a banner) when it cannot.
    bool open(const QString &app, QString *why = nullptr);
    // The app the user sees now.
    QString frontApp() const { return front_; }

private:
    bool openPhone(QString *why);
    bool openLanternbook(QString *why);
    void showOwn(const QString &app);

    HostWindow &window_;
    SettingsApp &settings_;
    Options options_;
    std::unique_ptr<QProcess> lanternbook_;
    QString front_ = QStringLiteral("home");
};

} // namespace host

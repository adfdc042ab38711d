#pragma once
#include "HostContext.h"

#include <QByteArray>
#include <QDBusContext>
#include <QObject>
#include <QStringList>

namespace host {

// The host's automation object on the session bus: what the `ringvane` command line and the
// end-to-end tests do as a user would. Its interface is the contract
// dbus/com.fernhollow.Ringvane.Automation1.xml; the adaptor generated from it calls the public
// methods below of the same names. A new method goes into the contract first, then here.
class Automation final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit Automation(HostContext &context, QObject *parent = nullptr);

    // Exports the object and takes the role's well-known name; false (and why) when the bus is
    // missing or another host already has the name.
    bool publish(QString *error);

    // ---- com.fernhollow.Ringvane.Automation1 ----
    // Readiness: answers once the host has loaded its libraries. Returns the bundle id.
    QString Ping();
    // Dials as the phone's keypad does, through the (possibly hooked) CTCallDial.
    void Dial(const QString &number);
    // What is on screen, as JSON: {"bundleId", "alerts": [...], "actionSheets": [...]}.
    QString Screen();
    // Taps the first button with this title on the topmost alert or sheet that has one.
    bool Tap(const QString &buttonTitle);
    // Functions and methods hooked in this process, in the order they were hooked.
    QStringList Hooks();
    // Darwin notification names observed in this process.
    QStringList ObservedNotifications();
    // The user triggers an action-framework event (or names a listener directly); true when a
    // listener received it.
    bool FireActivatorEvent(const QString &listenerOrEventName);
    // The host's screen as a PNG image.
    QByteArray Screenshot();
    // Saves the screen as PNG at an absolute path in a folder under the device root (else
    // AccessDenied); false when it cannot be written.
    bool SaveScreenshot(const QString &path);

    // Brings the host's window in front of the others.
    bool Activate();

    // ---- Home screen only: the launcher and the Settings app. ----
    // Opens "phone", "settings", "lanternbook" or "home" as the icons do.
    bool Open(const QString &app);
    // Taps a home-screen icon, the Settings app's entry or back button, or a pane's switch.
    bool TapControl(const QString &title);
    // Sets a row of the Ringvane Pro pane through its control.
    bool SetControl(const QString &title, const QString &value);

    // ---- Methods of the phone UI (keypad, in-call screen, recents) go below. ----
    // The phone application's screen, as JSON: Screen() plus "screen" (keypad/recents/incall),
    // "numberField", "inCall" {number, shown, status, state} or null, "note" {visible, info},
    // "recents". Error NotSupported in a host without the phone UI.
    QString PhoneScreen();
    // Recents rows as drawn (numbers from CTCallCopyAddress), newest first, as a JSON array.
    QString Recents();
    // Answers the ringing call; false when none rings.
    bool Answer();
    // Ends the call on screen (else the newest current call); false when there is none.
    bool Hangup();
    // Types on the keypad (digits, *, #, +; anything else is ignored), or clears it for "".
    void Key(const QString &keys);
    // Presses the call button; false when the number field is empty.
    bool PressCall();
    // Shows the recents or keypad tab: "recents" / "keypad".
    bool ShowTab(const QString &tab);
    // Taps the in-call note's information button; false when no note is shown.
    bool TapNoteInfo();

private:
    bool needPhone();
    bool needHome();

    HostContext &context_;
};

} // namespace host

#pragma once
#include "coretelephony/CoreTelephony.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace rv {
class CallHistoryStore;
class TelephonyCenter;
} // namespace rv

namespace host {

// Makes InCallController::_updateCurrentCallDisplay hookable. Must run before the substrate
// loader, so the libraries it loads find the method when they install their hooks.
void registerPhoneHooks();

// The in-call screen. Its call display view is the child "_lcd" (also its "_lcd" property), the
// place where libraries that hook the display update draw over the call's number.
class InCallController final : public QWidget {
    Q_OBJECT
public:
    explicit InCallController(QWidget *parent = nullptr);

    void setCall(CTCallRef call);
    const CTCallRef &call() const { return call_; }
    QWidget *lcd() const { return lcd_; }

    // Refreshes the display through the hookable slot, as the phone does on every change.
    void _updateCurrentCallDisplay();
    // The phone's own display update (what the slot holds until something hooks it).
    void updateDisplayUnhooked();

    QString numberText() const;
    QString statusText() const;

    // The in-call keypad over the controls: its keys send tones (tonePressed); shown by its
    // control, or by a key typed on a keyboard during a call.
    void showKeypad(bool shown);
    bool keypadShown() const;
    // The tones keyed during this call, as the keypad shows them.
    void addKeyed(const QString &tones);
    QString keyed() const;

Q_SIGNALS:
    void answerPressed();
    void endPressed();
    void tonePressed(const QString &tone);

private:
    CTCallRef call_;
    QWidget *lcd_;
    QLabel *number_;
    QLabel *status_;
    QPushButton *answer_;
    QPushButton *end_;
    QWidget *keys_;
    QLabel *keyed_;
    QPushButton *hideKeys_;
};

// The phone application's screens: the keypad and recents behind a tab bar, and the in-call
// screen that takes over while a call is current. Recents rows ask CTCallCopyAddress for each
// entry every time they are drawn, as the phone does, so a library that rewrites addresses is
// seen there too.
class PhoneUI final : public QObject {
    Q_OBJECT
public:
    // Adds its pages to `pages` and follows the calls reported through `center`.
    PhoneUI(QStackedWidget *pages, rv::TelephonyCenter &center, QObject *parent = nullptr);

    ~PhoneUI() override;

    // Recents kept across restarts: the stored calls join recents now (as calls of their own,
    // whose rows ask CTCallCopyAddress like any other), every ended call is stored.
    void useHistoryStore(std::unique_ptr<rv::CallHistoryStore> store);

    // A call ended: its history record joins recents (newest first). Main thread.
    void recordHistory(const CTCallRef &call);

    // What the user does.
    void pressKeys(const QString &keys);
    void clearNumber();
    // Dials the number field through the possibly hooked CTCallDial; false when it is empty.
    bool pressCall();
    bool answer();
    bool hangUp();
    void showRecents();
    void showKeypad();
    // Taps the note's information button on the in-call screen; false when no note is shown.
    bool tapNoteInfo();
    // The keypad's delete key: the last character typed goes.
    void eraseKey();
    // A recents row tapped: its number (as the row shows it, through the address query) is
    // dialled again through the possibly hooked CTCallDial; false for no such row.
    bool callBack(int row);
    // A tone keyed on the current connected call through the telephony; false without one.
    bool sendTone(const QString &tone);
    // A control of the phone's screen by its title, as a finger taps it: a recents row (as
    // shown, or its number), the in-call "keypad" control, an in-call key; false for none.
    bool tapControl(const QString &title);

    // What the user sees.
    QString screenName() const; // "keypad", "recents" or "incall"
    QString numberField() const;
    QStringList recentsRows() const;
    bool noteVisible() const;
    QJsonObject describe() const;
    // Recents as drawn: number (from CTCallCopyAddress), shown, direction, missed, failed, time.
    QJsonArray recentsEntries() const;
    InCallController *inCall() const { return inCall_; }

    // A number as the phone prints it: (212) 555-1212; anything else as it came.
    static QString formatted(const QString &number);

    static constexpr int kMaxRecents = 100;

protected:
    // The keyboard, as the keypad takes it: digits, '*', '#', '+', letters as their keypad
    // digits, Backspace and Return; during a call, tones.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void callStatusChanged(const CTCallRef &call);
    void followCalls();
    void refreshRecents();

    QStackedWidget *pages_;
    QWidget *tabs_;
    QStackedWidget *tabPages_;
    QWidget *keypad_;
    QWidget *recentsPage_;
    QLabel *field_;
    QListWidget *recents_;
    QToolButton *keypadTab_;
    QToolButton *recentsTab_;
    InCallController *inCall_;
    QTimer *tick_;
    QTimer *leaveInCall_;
    QString digits_;
    CTCallRef failed_;               // a dial that failed, shown once nothing else is current
    std::vector<CTCallRef> history_; // newest first
    QSet<QString> incoming_;          // call ids that rang this phone
    QHash<QString, qint64> endedAt_;  // call id -> when its record was added
    std::unique_ptr<rv::CallHistoryStore> store_;
};

} // namespace host

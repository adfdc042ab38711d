#pragma once
#include "DialMode.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
// Complete types: QPointer's conversion in the inline getters needs them (clang insists).
#include <QLabel>
#include <QToolButton>

#include <functional>
#include <memory>
#include <mutex>

class QWidget;
class GVNoteView;

namespace rv {
class AlertService;
}

// The in-call controller's display update, as the hooking platform hands it over:
// the controller object and the name of the invoked method.
using UpdateCurrentCallDisplayFn = void (*)(QObject *controller, const char *method);
// The phone application's own display update, saved by the hook installer (null: none).
extern UpdateCurrentCallDisplayFn orig_updateCurrentCallDisplay;

// Receives the taps of the note's information button.
class GVNoteUIActionDelegate final : public QObject {
    Q_OBJECT
public:
    explicit GVNoteUIActionDelegate(GVNoteView &note) : note_(note) {}

public Q_SLOTS:
    void buttonInfoPressed();

private:
    GVNoteView &note_;
};

// The note on the in-call screen while a GV call is live: a "GV Call" strip across the call
// display with an information button that lists the live GV calls.
class GVNoteView {
public:
    using BalanceSource = std::function<QString()>;
    using DisplayUpdate = std::function<void(QObject *controller, const char *method)>;

    // `original` runs the phone's own display update; empty: orig_updateCurrentCallDisplay.
    GVNoteView(rv::AlertService *alerts, BalanceSource balance, DisplayUpdate original = {});
    ~GVNoteView();
    GVNoteView(const GVNoteView &) = delete;
    GVNoteView &operator=(const GVNoteView &) = delete;

    static GVNoteView &sharedInstance();

    void addGVCallDisplayInfo(DialMode mode, const QString &accessNumber, const QString &key);
    void removeGVCallDisplayInfo(const QString &key);
    // All entries, a blank line between them; null when there are none.
    QString gvCallDisplayInfo() const;
    bool hasDisplayInfo() const;

    // Main thread.
    void showGVNote(QWidget *view);
    void hideGVNote();
    void gvViewtobeDisplayed(QObject *controller, const char *method);

    QLabel *gvNoteLabel() const { return gvNoteLabel_; }
    QToolButton *gvNoteButton() const { return gvNoteButton_; }
    GVNoteUIActionDelegate &actionDelegate() { return *gvNoteActiondelegate_; }
    rv::AlertService *alerts() const { return alerts_; }

    // The tone-dialling string with the PIN (between the first ',' and the next '#') hidden.
    static QString maskOfflinePin(const QString &dialString);

    static constexpr auto kEntryFormat = "Dial Type: %1\nAccess Number: %2\nMost Recent Balance: %3";
    static constexpr auto kAlertTitle = "GV Call Info";
    static constexpr auto kAlertButton = "Dismiss";
    static constexpr auto kUnknownValue = "Unknown";
    static constexpr auto kMismatchLog = "Mismatch between screen display and the call info dictionary";
    static constexpr auto kNoViewLog = "gvViewWillBeDisplayed: UIView object cannot be obtained";

private:
    void buildViews();

    rv::AlertService *alerts_;
    BalanceSource balance_;
    DisplayUpdate original_;
    std::unique_ptr<GVNoteUIActionDelegate> gvNoteActiondelegate_;
    mutable std::mutex lock_; // the map only; never held while calling out
    QMap<QString, QString> gvCallDisplayInfo_;
    // Ours until attached; then the display view owns them (QPointer notices if it goes).
    QPointer<QLabel> gvNoteLabel_;
    QPointer<QToolButton> gvNoteButton_;
};

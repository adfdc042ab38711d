#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

namespace rv {

using AlertId = quint64;

// A modal alert (UIAlertView): the cancel button is index 0, the others follow.
struct AlertSpec {
    QString title;
    QString message;
    QString cancelButtonTitle;
    QStringList otherButtonTitles;
    std::function<void(qint64 buttonIndex)> onClick; // empty: no listener
    // A coalesced alert is not shown again while one with the same title, message and buttons
    // (also coalesced) is still on screen: a flood of the same news stays one alert, whose id
    // is returned. Such an alert takes no listener.
    bool coalesce = false;
};

// A menu without title (UIActionSheet): buttons in the order added, one of them the cancel button.
struct ActionSheetSpec {
    QStringList buttonTitles;
    qint64 cancelButtonIndex = -1;
    std::function<void(qint64 buttonIndex)> onClick;
};

// What is on screen, as the automation interface and the tests read it.
struct ScreenItem {
    enum class Kind { Alert, ActionSheet };
    AlertId id = 0;
    Kind kind = Kind::Alert;
    QString title;
    QString message;
    QStringList buttons; // by index
    qint64 cancelButtonIndex = -1;
};

// The UI seam the system shows its alerts and menus through.
class AlertService {
public:
    virtual ~AlertService() = default;
    // Any thread; returns at once. The returned id stays safe after the alert is gone.
    virtual AlertId showAlert(AlertSpec spec) = 0;
    virtual AlertId showActionSheet(ActionSheetSpec spec) = 0;
    // Closes as if button `index` had been tapped, without telling the listener (as the
    // platform's programmatic dismissal does). An alert already gone: nothing.
    virtual void dismiss(AlertId id, qint64 buttonIndex, bool animated) = 0;
};

// The process's alerts and menus. Thread-safe: a worker may show or close an alert while the
// UI thread renders and taps. Views follow the changed() signal (queued to their thread).
class AlertCenter final : public QObject, public AlertService {
    Q_OBJECT
public:
    explicit AlertCenter(QObject *parent = nullptr);

    AlertId showAlert(AlertSpec spec) override;
    AlertId showActionSheet(ActionSheetSpec spec) override;
    void dismiss(AlertId id, qint64 buttonIndex, bool animated) override;

    // The user taps a button: the item leaves the screen, then its listener runs on the
    // calling (UI) thread. False when no such item or button.
    bool tap(AlertId id, qint64 buttonIndex);
    // Taps the first button with this title on the topmost item that has one.
    bool tapTitle(const QString &buttonTitle);

    std::vector<ScreenItem> items() const; // oldest first

    // The process-wide instance hosts render.
    static AlertCenter &shared();

Q_SIGNALS:
    void changed();

private:
    struct Entry {
        ScreenItem item;
        std::function<void(qint64)> onClick;
        bool coalesced = false;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    AlertId nextId_ = 1;
};

} // namespace rv

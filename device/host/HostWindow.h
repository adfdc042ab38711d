#pragma once
#include <QWidget>

class QStackedWidget;

namespace rv {
class AlertCenter;
class AlertView;
} // namespace rv

namespace host {

// The phone's screen, 320x568 points: the host's own pages (home screen, keypad, in-call
// screen, recents) in a stack, with the alert layer always on top.
class HostWindow final : public QWidget {
    Q_OBJECT
public:
    HostWindow(const QString &role, rv::AlertCenter &alerts, QWidget *parent = nullptr);

    static constexpr int kWidth = 320;
    static constexpr int kHeight = 568;

    // Where the phone UI adds its pages; the first page shows at start.
    QStackedWidget *pages() const { return pages_; }
    rv::AlertView *alertView() const { return alertView_; }

private:
    QStackedWidget *pages_;
    rv::AlertView *alertView_;
};

} // namespace host

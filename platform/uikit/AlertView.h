#pragma once
#include "uikit/AlertCenter.h"

#include <QWidget>

class QFrame;

namespace rv {

// Draws what an AlertCenter has on screen over the host's screen: the topmost alert as a
// centred box (title, message, buttons) and an action sheet as buttons rising from the bottom,
// both over a dimmed backdrop that keeps touches from reaching the screen below. Hidden while
// nothing is shown. A tap on a button taps the center, which runs the item's listener.
class AlertView final : public QWidget {
    Q_OBJECT
public:
    explicit AlertView(AlertCenter &center, QWidget *parent = nullptr);

    // The item drawn now; 0 when none.
    AlertId shownId() const { return shownId_; }

public Q_SLOTS:
    // Follows the center; queued from whatever thread changed it.
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build(const ScreenItem &item);
    void buildAlert(const ScreenItem &item);
    void buildSheet(const ScreenItem &item);
    void clear();
    void fitParent();

    AlertCenter &center_;
    QFrame *panel_ = nullptr;
    AlertId shownId_ = 0;
};

} // namespace rv

#pragma once
#include "uikit/AlertCenter.h"

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace lanternbook {

// Draws the newest alert of an AlertCenter over the window it is a child of, dimming what lies
// beneath and taking every tap until a button closes the alert. Buttons are named
// "alertButton0", "alertButton1", ... by index.
class AlertOverlay final : public QWidget {
    Q_OBJECT
public:
    // `center` is not owned and must outlive the overlay; `window` is the parent to cover.
    AlertOverlay(rv::AlertCenter *center, QWidget *window);

    // The message of the alert shown, line by line as drawn.
    QStringList messageLines() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    class MessageText;

    rv::AlertCenter *center_;
    QWidget *box_;
    QLabel *title_;
    MessageText *message_;
    QWidget *buttons_;
    rv::AlertId shown_ = 0;
};

} // namespace lanternbook

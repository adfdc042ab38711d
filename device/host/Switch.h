#pragma once
#include <QAbstractButton>

namespace host {

// An on/off switch as a phone's settings rows show it: a rounded track, green when on, with the
// knob at the side of the state. A tap anywhere on it toggles it (a checkable button).
class Switch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget *parent = nullptr);

    static constexpr int kWidth = 51;
    static constexpr int kHeight = 31;

    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace host

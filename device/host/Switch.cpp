/*
 * Paints the on/off control from the button's checked state alone, which QAbstractButton toggles
 * on each click.
 */
#include "Switch.h"

#include <QPainter>

namespace host {

Switch::Switch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setFixedSize(kWidth, kHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const qreal radius = height() / 2.0;
    p.setBrush(isChecked() ? QColor(0x34, 0xc7, 0x59) : QColor(0xe5, 0xe5, 0xea));
    p.drawRoundedRect(QRectF(rect()), radius, radius);
    const qreal knob = height() - 4;
    // With the fixed size of 51 by 31 the knob is 27 across, so x is 2 when off and 51 - 27 - 2 =
    // 22 when on.
    const qreal x = isChecked() ? width() - knob - 2 : 2;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    p.drawEllipse(QRectF(x, 2, knob, knob));
}

} // namespace host

#include "RuleCellDelegate.h"

#include "RuleListModel.h"

#include <QPainter>
#include <QPushButton>
#include <QToolButton>

namespace lanternbook {
namespace {

constexpr int kTextPixels = 17;
constexpr int kSmallestTextPixels = 15; // how far a prefix may shrink to show whole
constexpr int kChevronPixels = 24;
constexpr int kSpacing = 10;      // between the pieces of a row
constexpr int kRightMargin = 5;   // after the chevron
constexpr int kControlSize = 22;
constexpr int kChevronLift = 3;   // the chevron sits a little above the middle
const QColor kTextColor(Qt::black);
const QColor kDetailColor(0x8e, 0x8e, 0x93);
const QColor kChevronColor(0xc7, 0xc7, 0xcc);
const QColor kSeparatorColor(0xc8, 0xc7, 0xcc);
const QString kChevron = QStringLiteral("\u203a");

constexpr auto kControlStyle = R"(
QToolButton { border: none; border-radius: 11px; background: #ff3b30; color: white;
    font-size: 18px; font-weight: bold; min-width: 22px; max-width: 22px; min-height: 22px; max-height: 22px; }
)";
constexpr auto kConfirmStyle = R"(
QPushButton { border: none; background: #ff3b30; color: white; font-size: 17px;
    min-height: 44px; max-height: 44px; padding: 0 14px; }
)";

// The width a label gives a single line of text (its size hint), so texts land where labels
// put them.
int textWidth(const QFont &font, const QString &text)
{
    return QFontMetrics(font).boundingRect(0, 0, 2000, 2000, Qt::AlignLeft, text).width();
}

void drawText(QPainter *p, const QRect &r, const QFont &font, const QColor &color, const QString &text)
{
    p->setFont(font);
    p->setPen(color);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextForceLeftToRight, text);
}

} // namespace

RuleCellDelegate::RuleCellDelegate(QWidget *view) : QStyledItemDelegate(view), view_(view)
{
    auto *control = new QToolButton(view);
    control->setObjectName(QStringLiteral("deleteControlStamp"));
    control->setStyleSheet(QLatin1String(kControlStyle));
    control->setText(QStringLiteral("\u2212"));
    control->hide();
    controlStamp_ = control;
    auto *confirm = new QPushButton(QStringLiteral("Delete"), view);
    confirm->setObjectName(QStringLiteral("deleteConfirmationStamp"));
    confirm->setStyleSheet(QLatin1String(kConfirmStyle));
    confirm->hide();
    confirmStamp_ = confirm;
    for (QWidget *stamp : {static_cast<QWidget *>(control), static_cast<QWidget *>(confirm)}) {
        stamp->ensurePolished();
        stamp->resize(stamp->sizeHint());
    }
}

void RuleCellDelegate::setEditing(bool editing)
{
    editing_ = editing;
    confirming_ = QPersistentModelIndex();
}

QFont RuleCellDelegate::font(int pixelSize) const
{
    QFont f = view_->font();
    f.setPixelSize(pixelSize);
    return f;
}

RuleCellDelegate::Layout RuleCellDelegate::layout(const QRect &rowRect, const QModelIndex &index) const
{
    Layout l;
    const int top = rowRect.y(), height = rowRect.height(), right = rowRect.x() + rowRect.width();
    int x = rowRect.x() + kSeparatorInset;
    if (editing_) {
        l.control = QRect(x, top + (height - kControlSize) / 2, kControlSize, kControlSize);
        x = l.control.right() + 1 + kSpacing;
    }
    const QFont textFont = font(kTextPixels);
    int textRight;
    if (editing_ && confirming_.isValid() && confirming_ == index) {
        const int w = confirmStamp_->width();
        l.confirm = QRect(right - w, top, w, height);
        textRight = l.confirm.x() - kSpacing;
    } else {
        const int cw = textWidth(font(kChevronPixels), kChevron);
        l.chevron = QRect(right - kRightMargin - cw, top, cw, height - kChevronLift);
        const QString detail = index.data(RuleListModel::ModeNameRole).toString();
        const int dw = textWidth(textFont, detail);
        l.detail = QRect(l.chevron.x() - kSpacing - dw, top, dw, height);
        textRight = l.detail.x() - kSpacing;
    }
    // The mode name always shows whole. A prefix too long for the rest of the row is drawn a
    // little smaller when that shows it whole (a full number beside "Ask Before Dialing"), else
    // shortened in the middle, keeping how it starts and ends.
    const QString key = index.data(Qt::DisplayRole).toString();
    const int available = std::max(0, textRight - x);
    l.shownText = key;
    for (l.textPixels = kTextPixels; l.textPixels >= kSmallestTextPixels; --l.textPixels) {
        const int tw = textWidth(font(l.textPixels), key);
        if (tw <= available) {
            l.text = QRect(x, top, tw, height);
            return l;
        }
    }
    l.textPixels = kTextPixels;
    l.shownText = QFontMetrics(textFont).elidedText(key, Qt::ElideMiddle, available);
    l.text = QRect(x, top, available, height);
    return l;
}

RuleCellDelegate::Part RuleCellDelegate::hitTest(const QRect &rowRect, const QModelIndex &index, const QPoint &pos) const
{
    const Layout l = layout(rowRect, index);
    // The control answers across the row's left edge, a target a finger can hit.
    if (!l.control.isNull() && QRect(rowRect.x(), rowRect.y(), l.text.x() - rowRect.x(), rowRect.height()).contains(pos))
        return Part::DeleteControl;
    if (!l.confirm.isNull() && l.confirm.contains(pos))
        return Part::DeleteConfirmation;
    return Part::Row;
}

void RuleCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Layout l = layout(option.rect, index);
    // In the order a row of widgets painted: the row's separator, then its pieces left to right.
    painter->save();
    painter->setPen(kSeparatorColor);
    const int y = option.rect.bottom();
    painter->drawLine(option.rect.x() + kSeparatorInset, y, option.rect.x() + option.rect.width(), y);
    painter->restore();
    if (!l.control.isNull())
        painter->drawPixmap(l.control.topLeft(), stampImage(controlStamp_, controlImage_));
    painter->save();
    drawText(painter, l.text, font(l.textPixels), kTextColor, l.shownText);
    if (!l.detail.isNull())
        drawText(painter, l.detail, font(kTextPixels), kDetailColor, index.data(RuleListModel::ModeNameRole).toString());
    if (!l.chevron.isNull())
        drawText(painter, l.chevron, font(kChevronPixels), kChevronColor, kChevron);
    painter->restore();
    if (!l.confirm.isNull())
        painter->drawPixmap(l.confirm.topLeft(), stampImage(confirmStamp_, confirmImage_));
}

const QPixmap &RuleCellDelegate::stampImage(QWidget *stamp, QPixmap &cache) const
{
    // Drawn once per screen density: a button looks the same in every row.
    const qreal ratio = view_->devicePixelRatioF();
    if (cache.isNull() || cache.devicePixelRatio() != ratio) {
        cache = QPixmap(stamp->size() * ratio);
        cache.setDevicePixelRatio(ratio);
        cache.fill(Qt::transparent);
        // Only what the button paints: its rounded shape, not a window background around it.
        stamp->render(&cache, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return cache;
}

QSize RuleCellDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(0, kRowHeight); // the list gives every row its whole width
}

} // namespace lanternbook

#pragma once
#include <QFont>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>

class QAbstractButton;

namespace lanternbook {

// Draws one rule row of the list: the prefix on the left, the mode name on the right and a
// disclosure chevron, a separator under it; in editing mode a delete control first, whose tap
// reveals a Delete button in place of the mode name. Rows are drawn, not built from widgets,
// so a list of any length costs only its visible rows. The two buttons are drawn by hidden
// styled buttons, so they look exactly like buttons.
class RuleCellDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 44;
    static constexpr int kSeparatorInset = 15;

    enum class Part { Row, DeleteControl, DeleteConfirmation };

    // Where each piece of a row goes; empty rects for pieces not shown.
    struct Layout {
        QRect control;
        QRect text;
        QRect detail;
        QRect chevron;
        QRect confirm;
        QString shownText; // the prefix, shortened in the middle when it does not fit
        int textPixels = 0; // its font size
    };

    // `view` is the list the delegate draws for; the hidden buttons become its children.
    explicit RuleCellDelegate(QWidget *view);

    void setEditing(bool editing);
    bool isEditing() const { return editing_; }
    // The row whose Delete button shows (one at a time); an invalid index for none.
    void setConfirming(const QModelIndex &index) { confirming_ = index; }
    QModelIndex confirming() const { return confirming_; }

    Layout layout(const QRect &rowRect, const QModelIndex &index) const;
    Part hitTest(const QRect &rowRect, const QModelIndex &index, const QPoint &pos) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    QFont font(int pixelSize) const;
    const QPixmap &stampImage(QWidget *stamp, QPixmap &cache) const;

    QWidget *view_;
    QAbstractButton *controlStamp_;
    QAbstractButton *confirmStamp_;
    mutable QPixmap controlImage_;
    mutable QPixmap confirmImage_;
    bool editing_ = false;
    QPersistentModelIndex confirming_;
};

} // namespace lanternbook

/*
 * Draws the newest item of an AlertCenter as a dimmed overlay across the parent widget. The
 * center's changed signal is queued to refresh, which rebuilds the panel when the top item's id
 * differs and hides the view when no item is left. A button click goes back to the center as a tap
 * with the item's id and the button's index, and the change this causes brings the next refresh.
 */
#include "uikit/AlertView.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace rv {
namespace {

constexpr int kAlertWidth = 270;
constexpr int kMargin = 8;

QPushButton *makeButton(const QString &title, bool cancel, QWidget *parent)
{
    auto *button = new QPushButton(title, parent);
    button->setObjectName(QStringLiteral("alertButton"));
    button->setFlat(true);
    button->setMinimumHeight(44);
    QFont f = button->font();
    f.setBold(cancel); // the platform sets the cancel choice apart by weight
    button->setFont(f);
    button->setStyleSheet(QStringLiteral("QPushButton { color: #007aff; background: transparent; border: none;"
                                         " border-top: 1px solid #c8c7cc; padding: 8px; }"
                                         "QPushButton:pressed { background: #d9d9d9; }"));
    return button;
}

} // namespace

AlertView::AlertView(AlertCenter &center, QWidget *parent) : QWidget(parent), center_(center)
{
    setObjectName(QStringLiteral("alertView"));
    setAttribute(Qt::WA_NoSystemBackground);
    // Queued for two reasons: changed may come from a worker thread, and a click's tap emits it
    // while the button is still inside its clicked signal, where a direct refresh would delete
    // that button.
    connect(&center_, &AlertCenter::changed, this, &AlertView::refresh, Qt::QueuedConnection);
    if (parent)
        parent->installEventFilter(this);
    fitParent();
    // Items shown before this view was connected sent it no signal, so the first state is fetched
    // directly.
    refresh();
}

void AlertView::refresh()
{
    const std::vector<ScreenItem> items = center_.items();
    if (items.empty()) {
        clear();
        hide();
        return;
    }
    // Older items wait underneath: when the newest goes, the one before it becomes the last and is
    // built in turn. Comparing ids is enough because the center does not alter an item once it is
    // added. A change further down the list leaves the panel, and a button being pressed,
    // untouched.
    const ScreenItem &top = items.back();
    if (top.id != shownId_ || !panel_)
        build(top);
    fitParent();
    show();
    raise();
}

void AlertView::clear()
{
    delete panel_;
    panel_ = nullptr;
    // The center's ids start at 1, so 0 matches no item.
    shownId_ = 0;
    // A widget holds one layout at a time; the builders could not install their new outer layout
    // while the old one is still set.
    delete layout();
}

void AlertView::build(const ScreenItem &item)
{
    clear();
    shownId_ = item.id;
    if (item.kind == ScreenItem::Kind::ActionSheet)
        buildSheet(item);
    else
        buildAlert(item);
}

void AlertView::buildAlert(const ScreenItem &item)
{
    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("alertBox"));
    panel_->setFixedWidth(kAlertWidth);
    panel_->setStyleSheet(QStringLiteral("#alertBox { background: #f7f7f7; border-radius: 12px; }"));

    auto *box = new QVBoxLayout(panel_);
    box->setContentsMargins(0, 16, 0, 0);
    box->setSpacing(4);
    auto addLabel = [&](const QString &text, const char *name, bool bold) {
        if (text.isEmpty())
            return;
        auto *label = new QLabel(text, panel_);
        label->setObjectName(QLatin1String(name));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setContentsMargins(16, 0, 16, 0);
        label->setTextFormat(Qt::PlainText); // alert texts are data, never markup
        QFont f = label->font();
        f.setBold(bold);
        label->setFont(f);
        box->addWidget(label);
    };
    addLabel(item.title, "alertTitle", true);
    addLabel(item.message, "alertMessage", false);
    box->addSpacing(12);

    // Two buttons sit side by side with the cancel button on the left; more stack, cancel last.
    QList<qint64> order;
    // Collects indexes, not titles, so a button keeps its own index wherever it is placed. With
    // the cancel button at 0, three buttons are laid out as 1, 2, 0 and two as 0, 1.
    for (qint64 i = 0; i < item.buttons.size(); ++i)
        if (i != item.cancelButtonIndex)
            order << i;
    const bool sideBySide = item.buttons.size() == 2;
    if (item.cancelButtonIndex >= 0 && item.cancelButtonIndex < item.buttons.size()) {
        if (sideBySide)
            order.prepend(item.cancelButtonIndex);
        else
            order.append(item.cancelButtonIndex);
    }
    QBoxLayout *row = sideBySide ? static_cast<QBoxLayout *>(new QHBoxLayout) : new QVBoxLayout;
    row->setSpacing(0);
    for (qint64 index : order) {
        QPushButton *button = makeButton(item.buttons.at(index), index == item.cancelButtonIndex, panel_);
        const AlertId id = item.id;
        // The id and index are captured by value, since item refers to a list that is gone once
        // refresh returns. If the alert was closed before the click, tap finds no such id and
        // nothing happens.
        connect(button, &QPushButton::clicked, this, [this, id, index] { center_.tap(id, index); });
        row->addWidget(button);
    }
    box->addLayout(row);

    auto *outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addWidget(panel_, 0, Qt::AlignHCenter);
    outer->addStretch();
}

void AlertView::buildSheet(const ScreenItem &item)
{
    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("actionSheet"));
    panel_->setStyleSheet(QStringLiteral("#actionSheet { background: transparent; }"
                                         "#sheetGroup { background: #f7f7f7; border-radius: 12px; }"));
    auto *sheet = new QVBoxLayout(panel_);
    sheet->setContentsMargins(kMargin, 0, kMargin, kMargin);
    sheet->setSpacing(kMargin);

    auto *group = new QFrame(panel_);
    group->setObjectName(QStringLiteral("sheetGroup"));
    auto *choices = new QVBoxLayout(group);
    choices->setContentsMargins(0, 0, 0, 0);
    choices->setSpacing(0);
    sheet->addWidget(group);

    QPushButton *cancel = nullptr;
    for (qint64 i = 0; i < item.buttons.size(); ++i) {
        const bool isCancel = i == item.cancelButtonIndex;
        QPushButton *button = makeButton(item.buttons.at(i), isCancel, isCancel ? panel_ : group);
        const AlertId id = item.id;
        connect(button, &QPushButton::clicked, this, [this, id, i] { center_.tap(id, i); });
        if (isCancel) {
            cancel = button;
        } else {
            // True just for the first choice, whatever its index: with the cancel button at 0,
            // button 1 is the one that loses its line.
            if (choices->isEmpty()) // the group's rounded top needs no separator above it
                button->setStyleSheet(button->styleSheet() + QStringLiteral("QPushButton { border-top: none; }"));
            choices->addWidget(button);
        }
    }
    // A sheet with nothing but a cancel button would otherwise keep an empty group and its spacing
    // above that button.
    if (choices->isEmpty())
        group->hide();
    // The cancel choice stands apart at the bottom, as on the phone.
    if (cancel) {
        // Of rules with equal specificity the later one wins, so the appended text overrides the
        // transparent background and top line from makeButton. The more specific pressed rule
        // still applies.
        cancel->setStyleSheet(cancel->styleSheet() +
                              QStringLiteral("QPushButton { background: #ffffff; border-radius: 12px; border: none; }"));
        sheet->addWidget(cancel);
    }

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The stretch stands only above the panel and takes up the spare height, which pushes the
    // sheet to the bottom edge.
    outer->addStretch();
    outer->addWidget(panel_);
}

void AlertView::fitParent()
{
    // rect() starts at 0,0 in the parent's own coordinates, which are the ones a child's geometry
    // uses.
    if (QWidget *p = parentWidget())
        setGeometry(p->rect());
}

bool AlertView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        fitParent();
    // The resize is only observed: the base class does not consume the event, so the parent still
    // handles it.
    return QWidget::eventFilter(watched, event);
}

void AlertView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // An alpha of 102 out of 255 is 40 percent black, so the parent's content shows through.
    painter.fillRect(rect(), QColor(0, 0, 0, 102)); // the dimmed screen behind
}

} // namespace rv

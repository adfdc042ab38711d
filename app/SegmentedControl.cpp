/*
 * Draws a row of checkable push buttons as one joined bar and reports taps on them. The button
 * group holds the selection, and a button's id is its position in the title list, so segment
 * indexes pass straight through to the group.
 */
#include "SegmentedControl.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace lanternbook {
namespace {

// Buttons have no left border, so neighbours share one line; the "first" property puts the outer
// edge back.
constexpr auto kStyle = R"(
QPushButton { border: 1px solid #007aff; border-left: none; background: white; color: #007aff;
    font-size: 13px; min-height: 29px; max-height: 29px; padding: 0 6px; }
QPushButton[first="true"] { border-left: 1px solid #007aff; border-top-left-radius: 4px;
    border-bottom-left-radius: 4px; }
QPushButton[last="true"] { border-top-right-radius: 4px; border-bottom-right-radius: 4px; }
QPushButton:checked { background: #007aff; color: white; }
)";

} // namespace

SegmentedControl::SegmentedControl(const QStringList &titles, QWidget *parent)
    : QWidget(parent), group_(new QButtonGroup(this))
{
    setStyleSheet(QLatin1String(kStyle));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_->setExclusive(true);
    for (int i = 0; i < titles.size(); ++i) {
        auto *button = new QPushButton(titles.at(i), this);
        button->setCheckable(true);
        button->setFocusPolicy(Qt::NoFocus);
        // Set before ensurePolished below, because the style's property selectors are evaluated
        // when the button is polished.
        button->setProperty("first", i == 0);
        button->setProperty("last", i == titles.size() - 1);
        group_->addButton(button, i);
        // Widths in proportion to the titles, so a long title keeps as clear of its separators
        // as a short one.
        button->ensurePolished();
        layout->addWidget(button, button->sizeHint().width());
    }
    // setChecked does not emit buttonClicked, which keeps setSelectedSegmentIndex silent. A tap on
    // the segment already selected does emit it.
    connect(group_, &QButtonGroup::buttonClicked, this, [this] { Q_EMIT valueChanged(); });
}

int SegmentedControl::numberOfSegments() const
{
    return static_cast<int>(group_->buttons().size());
}

int SegmentedControl::selectedSegmentIndex() const
{
    return group_->checkedId(); // -1 when none is checked
}

void SegmentedControl::setSelectedSegmentIndex(int index)
{
    // An index without a button, whether -1 or out of range, falls through and clears the
    // selection.
    if (QAbstractButton *b = group_->button(index)) {
        b->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its last checked button; lift that for a moment.
    if (QAbstractButton *checked = group_->checkedButton()) {
        group_->setExclusive(false);
        checked->setChecked(false);
        group_->setExclusive(true);
    }
}

QAbstractButton *SegmentedControl::segment(int index) const
{
    return group_->button(index);
}

} // namespace lanternbook

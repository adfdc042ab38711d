/*
 * Keeps a stack of screens, shows the top one and makes the bar above it match. Pushing and going
 * back both tell the delegate first, then change the stack and the visible page, and finish with
 * updateBar(). A screen's setters emit navigationItemChanged, which leads to the same updateBar()
 * while the screen is on the stack. The stack holds guarded pointers, so an entry turns null if
 * its screen is destroyed elsewhere.
 */
#include "NavigationController.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace lanternbook {
namespace {

constexpr auto kBarStyle = R"(
QWidget#navigationBar { background: #f7f7f7; border-bottom: 1px solid #b2b2b2; }
QLabel#titleLabel { font-size: 17px; font-weight: bold; color: black; }
QToolButton { border: none; background: transparent; color: #007aff; font-size: 17px; padding: 0 8px; }
QToolButton:pressed { color: #b3d7ff; }
QToolButton:disabled { color: #c7c7cc; }
QToolButton::menu-indicator { image: none; width: 0; }
)";

constexpr int kBarHeight = 44;
// Used on both sides: a bar 320 wide leaves 320 - 2 * 90 = 140 for the title.
constexpr int kSideWidth = 90;

// The stretch goes on the side facing the title, which pushes the buttons to the outer edge. The
// second button may be null.
QWidget *sideColumn(QWidget *parent, QToolButton *a, QToolButton *b, bool alignRight)
{
    auto *column = new QWidget(parent);
    column->setFixedWidth(kSideWidth);
    auto *layout = new QHBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (alignRight)
        layout->addStretch();
    layout->addWidget(a);
    if (b)
        layout->addWidget(b);
    if (!alignRight)
        layout->addStretch();
    return column;
}

} // namespace

void ViewController::setTitle(const QString &title)
{
    title_ = title;
    Q_EMIT navigationItemChanged();
}

// The item is not owned, and null removes it from the bar. If the action is destroyed, the guarded
// pointer becomes null by itself.
void ViewController::setLeftBarButtonItem(QAction *item)
{
    left_ = item;
    Q_EMIT navigationItemChanged();
}

void ViewController::setRightBarButtonItem(QAction *item)
{
    right_ = item;
    Q_EMIT navigationItemChanged();
}

NavigationController::NavigationController(ViewController *root, QWidget *parent) : QWidget(parent)
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("navigationBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QLatin1String(kBarStyle));
    bar->setFixedHeight(kBarHeight);

    auto makeButton = [bar](const char *name) {
        auto *b = new QToolButton(bar);
        b->setObjectName(QLatin1String(name));
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedHeight(kBarHeight);
        // Hidden until updateBar() finds something for the button to show.
        b->hide();
        return b;
    };
    back_ = makeButton("backButton");
    left_ = makeButton("leftBarButton");
    right_ = makeButton("rightBarButton");
    title_ = new QLabel(bar);
    title_->setObjectName(QStringLiteral("titleLabel"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setTextFormat(Qt::PlainText);

    // Equal side columns keep the title centred on the bar, as the phone does.
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    barLayout->addWidget(sideColumn(bar, back_, left_, false));
    barLayout->addWidget(title_, 1);
    barLayout->addWidget(sideColumn(bar, right_, nullptr, true));

    pages_ = new QStackedWidget(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(pages_, 1);

    // The returned screen can be ignored, since it stays a child of the page stack and is not
    // leaked.
    connect(back_, &QToolButton::clicked, this, [this] { popViewControllerAnimated(true); });
    if (root)
        pushViewController(root, false);
}

void NavigationController::pushViewController(ViewController *controller, bool animated)
{
    // A screen can be on the stack once. A second push of it is dropped before the delegate hears
    // of it.
    if (!controller || stack_.contains(controller))
        return;
    // During this call the old screen is still the top one and the stack is unchanged.
    willShow(controller, animated);
    controller->navigation_ = this;
    stack_.append(controller);
    // The page stack becomes the screen's parent, and with that its owner.
    pages_->addWidget(controller);
    pages_->setCurrentWidget(controller);
    connect(controller, &ViewController::navigationItemChanged, this, &NavigationController::updateBar,
            Qt::UniqueConnection);
    updateBar();
}

// Returns null when just the root is left or the stack is empty. It also returns null when the top
// screen was already destroyed, although its entry is then removed.
ViewController *NavigationController::popViewControllerAnimated(bool animated)
{
    if (stack_.size() < 2)
        return nullptr;
    ViewController *leaving = stack_.last();
    ViewController *below = stack_.at(stack_.size() - 2);
    // The delegate hears of the return while the leaving screen is still on the stack, so its
    // fields can be read now.
    willShow(below, animated);
    stack_.removeLast();
    pages_->setCurrentWidget(below);
    if (leaving) {
        // Removing a page neither deletes it nor changes its parent. The screen stays hidden with
        // its contents and can be pushed again later.
        pages_->removeWidget(leaving);
        leaving->hide();
        // A null navigation controller marks a screen that is on no stack.
        leaving->navigation_ = nullptr;
        disconnect(leaving, &ViewController::navigationItemChanged, this, &NavigationController::updateBar);
    }
    updateBar();
    return leaving;
}

ViewController *NavigationController::topViewController() const
{
    return stack_.isEmpty() ? nullptr : stack_.last().data();
}

// Listed from the root to the top. Entries can be null for screens that were destroyed, so callers
// must check them.
QList<ViewController *> NavigationController::viewControllers() const
{
    QList<ViewController *> list;
    for (const QPointer<ViewController> &c : stack_)
        list << c.data();
    return list;
}

void NavigationController::willShow(ViewController *controller, bool animated)
{
    if (delegate_ && controller)
        delegate_->navigationControllerWillShowViewController(*this, *controller, animated);
}

// Works from the top screen alone, so a change in a covered screen runs it too but shows at most
// in the back button's title.
void NavigationController::updateBar()
{
    ViewController *top = topViewController();
    if (!top)
        return;
    title_->setText(top->title());

    // The default action gives the button its text, font and enabled state, and a click triggers
    // it. Without an item the button keeps its former action and is just hidden.
    auto bind = [](QToolButton *button, QAction *item) {
        if (item)
            button->setDefaultAction(item);
        button->setVisible(item != nullptr);
    };
    // A screen's own left item replaces the back button, as on the phone.
    const bool canGoBack = stack_.size() > 1;
    QAction *leftItem = top->leftBarButtonItem();
    back_->setVisible(canGoBack && !leftItem);
    if (canGoBack) {
        const ViewController *below = stack_.at(stack_.size() - 2);
        const QString backTitle = below && !below->title().isEmpty() ? below->title() : QStringLiteral("Back");
        back_->setText(QStringLiteral("\u2039 ") + backTitle);
    }
    bind(left_, leftItem);
    bind(right_, top->rightBarButtonItem());
}

} // namespace lanternbook

#pragma once
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAction;
class QLabel;
class QStackedWidget;
class QToolButton;

namespace lanternbook {

class NavigationController;

// A screen shown by a NavigationController, with what the navigation bar shows for it.
// Bar button items are actions, as the platform's bar button items are items, not views.
class ViewController : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    QString title() const { return title_; }
    void setTitle(const QString &title);
    QAction *leftBarButtonItem() const { return left_; }
    QAction *rightBarButtonItem() const { return right_; }
    void setLeftBarButtonItem(QAction *item);
    void setRightBarButtonItem(QAction *item);
    NavigationController *navigationController() const { return navigation_; }

Q_SIGNALS:
    void navigationItemChanged();

private:
    friend class NavigationController;
    QString title_;
    QPointer<QAction> left_;
    QPointer<QAction> right_;
    QPointer<NavigationController> navigation_;
};

class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    // Before `controller` becomes the top screen, by a push or by going back.
    virtual void navigationControllerWillShowViewController(NavigationController &navigation,
                                                            ViewController &controller, bool animated) = 0;
};

// A navigation bar (back button, title, left and right bar buttons) over a stack of screens.
// Bar widgets carry object names for tests and automation: "navigationBar", "backButton",
// "titleLabel", "leftBarButton", "rightBarButton". Transitions are not animated.
class NavigationController final : public QWidget {
    Q_OBJECT
public:
    // A screen pushed (the root included) becomes a Qt child of the controller and stays one
    // after going back, so the controller owns every screen it has shown.
    explicit NavigationController(ViewController *root, QWidget *parent = nullptr);

    void setDelegate(NavigationControllerDelegate *delegate) { delegate_ = delegate; }

    void pushViewController(ViewController *controller, bool animated);
    // Goes back one screen; the root stays. Returns the screen taken off, or null.
    ViewController *popViewControllerAnimated(bool animated);
    ViewController *topViewController() const;
    QList<ViewController *> viewControllers() const;

    QToolButton *backButton() const { return back_; }
    QToolButton *leftButton() const { return left_; }
    QToolButton *rightButton() const { return right_; }
    QLabel *titleLabel() const { return title_; }

private:
    void willShow(ViewController *controller, bool animated);
    void updateBar();

    NavigationControllerDelegate *delegate_ = nullptr;
    QList<QPointer<ViewController>> stack_;
    QStackedWidget *pages_;
    QToolButton *back_;
    QToolButton *left_;
    QToolButton *right_;
    QLabel *title_;
};

} // namespace lanternbook

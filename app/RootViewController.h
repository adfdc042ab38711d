#pragma once
#include "NavigationController.h"
#include "RuleCellDelegate.h"
#include "RuleTable.h"

#include <QPersistentModelIndex>

class QAction;
class QLabel;
class QListView;

namespace rv {
class AddressBook;
class AlertService;
class NotificationCenter;
} // namespace rv

namespace lanternbook {

class DialRuleViewController;
class RuleListModel;

// The rule list: one row per rule in key order, the mode name on the right. Edit/Done toggle
// the delete controls, Add creates a "+" rule, a tap opens the rule in the edit screen, and
// coming back from it stores the rule again.
class RootViewController final : public ViewController, public NavigationControllerDelegate {
    Q_OBJECT
public:
    // Loads the rules at once. `center`, `addressBook` and `alerts` are not owned and must
    // outlive it; `alerts` (may be null) tells the user when a save could not be made.
    RootViewController(const QString &rulesPath, rv::NotificationCenter *center, const rv::AddressBook *addressBook,
                       rv::AlertService *alerts = nullptr, RuleTable::Clock clock = {}, QWidget *parent = nullptr);

    const RuleTable &table() const;
    RuleListModel *model() const { return model_; }
    QListView *tableView() const { return tableView_; }
    RuleCellDelegate *cellDelegate() const { return delegate_; }
    QAction *editButton() const { return editButton_; }
    QAction *doneButton() const { return doneButton_; }
    QAction *addButton() const { return addButton_; }
    DialRuleViewController *dialRuleViewController() const { return dialRuleViewController_; }
    bool isEditing() const { return editing_; }

    // What the list's buttons and rows do.
    void btnClicked_edit();
    void btnClicked_add();
    void openRow(int row);
    void commitDeleteRow(int row);

    void navigationControllerWillShowViewController(NavigationController &navigation, ViewController &controller,
                                                    bool animated) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setEditing(bool editing);
    void tapped(const QModelIndex &index, RuleCellDelegate::Part part);
    void updateEmptyHint();
    void reportFailedSave();

    RuleListModel *model_;
    rv::AlertService *alerts_;
    bool editing_ = false;
    QListView *tableView_;
    RuleCellDelegate *delegate_;
    QLabel *emptyHint_;
    QAction *editButton_;
    QAction *doneButton_;
    QAction *addButton_;
    DialRuleViewController *dialRuleViewController_;
    // Where the current tap went down: a row and the part of it.
    QPersistentModelIndex pressedIndex_;
    RuleCellDelegate::Part pressedPart_ = RuleCellDelegate::Part::Row;
};

} // namespace lanternbook

#pragma once
#include "NavigationController.h"
#include "RuleTable.h"

class QAction;
class QLabel;
class QListWidget;

namespace rv {
class AddressBook;
class NotificationCenter;
} // namespace rv

namespace lanternbook {

class DialRuleViewController;

// The rule list: one row per rule in key order, the mode name on the right. Edit/Done toggle
// the delete controls, Add creates a "+" rule, a tap opens the rule in the edit screen, and
// coming back from it stores the rule again.
class RootViewController final : public ViewController, public NavigationControllerDelegate {
    Q_OBJECT
public:
    // Loads the rules at once. `center` and `addressBook` are not owned and must outlive it.
    RootViewController(const QString &rulesPath, rv::NotificationCenter *center,
                       const rv::AddressBook *addressBook, QWidget *parent = nullptr);

    const RuleTable &table() const { return table_; }
    QListWidget *tableView() const { return tableView_; }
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
    void reloadData();

    void navigationControllerWillShowViewController(NavigationController &navigation, ViewController &controller,
                                                    bool animated) override;

private:
    void setEditing(bool editing);

    RuleTable table_;
    bool editing_ = false;
    QListWidget *tableView_;
    QLabel *emptyHint_;
    QAction *editButton_;
    QAction *doneButton_;
    QAction *addButton_;
    DialRuleViewController *dialRuleViewController_;
};

} // namespace lanternbook

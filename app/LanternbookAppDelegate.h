#pragma once
#include "RuleTable.h"

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

namespace rv {
class AddressBook;
class AlertCenter;
class NotificationCenter;
} // namespace rv

namespace lanternbook {

class NavigationController;
class RootViewController;

// Builds the window (a portrait phone screen) with the navigation controller whose root is the
// rule list, and greets the user with the launch alert; over it, when the rules file is there
// but cannot be read, an alert that says why and where the file will be kept.
class LanternbookAppDelegate final : public QObject {
    Q_OBJECT
public:
    static constexpr int kScreenWidth = 320;
    static constexpr int kScreenHeight = 568;

    // Collaborators are not owned and must outlive the delegate. `clock` dates the copy of an
    // unreadable rules file (now by default).
    LanternbookAppDelegate(QString rulesPath, rv::NotificationCenter *darwin, rv::AlertCenter *alerts,
                           const rv::AddressBook *addressBook, RuleTable::Clock clock = {});
    ~LanternbookAppDelegate() override;

    bool applicationDidFinishLaunching();

    QWidget *window() const { return window_.get(); }
    NavigationController *navigationController() const { return navigationController_; }
    RootViewController *rootViewController() const { return rootViewController_; }

private:
    QString rulesPath_;
    rv::NotificationCenter *darwin_;
    rv::AlertCenter *alerts_;
    const rv::AddressBook *addressBook_;
    RuleTable::Clock clock_;
    std::unique_ptr<QWidget> window_; // owns every screen through Qt parents
    NavigationController *navigationController_ = nullptr;
    RootViewController *rootViewController_ = nullptr;
};

} // namespace lanternbook

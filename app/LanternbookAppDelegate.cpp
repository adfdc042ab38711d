/*
 * Builds the application window on launch and puts up the first alerts. The rule list screen is
 * created first and becomes the root of the navigation controller, which fills the window; the
 * alert overlay is then laid over both. The list screen loads its rules while it is constructed,
 * so the outcome of the load is known by the time the alerts are composed.
 */
#include "LanternbookAppDelegate.h"

#include "AlertOverlay.h"
#include "NavigationController.h"
#include "RootViewController.h"
#include "uikit/AlertCenter.h"

#include <QFileInfo>
#include <QVBoxLayout>
#include <QWidget>

namespace lanternbook {
namespace {

constexpr auto kLaunchTitle = "Ringvane Pro Rules";
constexpr auto kLaunchMessage = "Rules set in this app override Settings | Ringvane Pro | Dialing Mode.";
constexpr auto kLaunchButton = "Dismiss";
constexpr auto kUnreadableMessage =
    "The rules file cannot be read: %1, so the list starts empty. Before the first save, the file is kept as "
    "%2 in %3.";

} // namespace

LanternbookAppDelegate::LanternbookAppDelegate(QString rulesPath, rv::NotificationCenter *darwin,
                                               rv::AlertCenter *alerts, const rv::AddressBook *addressBook,
                                               RuleTable::Clock clock)
    : rulesPath_(std::move(rulesPath)), darwin_(darwin), alerts_(alerts), addressBook_(addressBook),
      clock_(std::move(clock))
{
}

// Defined here, where QWidget is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete the window.
LanternbookAppDelegate::~LanternbookAppDelegate() = default;

bool LanternbookAppDelegate::applicationDidFinishLaunching()
{
    // A repeated call keeps the existing window and does not show the launch alerts again.
    if (window_)
        return true;
    window_ = std::make_unique<QWidget>();
    window_->setObjectName(QStringLiteral("window"));
    window_->setWindowTitle(QStringLiteral("Lanternbook"));
    // Portrait only: the screen keeps the phone's size.
    window_->setFixedSize(kScreenWidth, kScreenHeight);

    rootViewController_ = new RootViewController(rulesPath_, darwin_, addressBook_, alerts_, clock_);
    navigationController_ = new NavigationController(rootViewController_, window_.get());
    // Set after the constructor has pushed the root, so that first push does not reach the list
    // screen as a return from editing.
    navigationController_->setDelegate(rootViewController_);
    auto *layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigationController_);
    // The window owns the overlay. It is kept out of the layout so that it can cover the
    // navigation controller instead of sharing the space with it.
    if (alerts_)
        new AlertOverlay(alerts_, window_.get());

    window_->show();
    window_->activateWindow();

    if (alerts_) {
        rv::AlertSpec launch;
        launch.title = QLatin1String(kLaunchTitle);
        launch.message = QLatin1String(kLaunchMessage);
        launch.cancelButtonTitle = QLatin1String(kLaunchButton);
        alerts_->showAlert(std::move(launch));
        // Shown last, so it is read first.
        const RuleTable &table = rootViewController_->table();
        if (!table.unreadableReason().isEmpty()) {
            const QFileInfo copy(table.unreadableCopy());
            rv::AlertSpec unreadable;
            unreadable.title = QLatin1String(kLaunchTitle);
            // One arg() call with three values replaces all markers in a single pass, so a "%1"
            // inside the reason or a path stays as it is.
            unreadable.message = QString::fromLatin1(kUnreadableMessage)
                                     .arg(table.unreadableReason(), copy.fileName(), copy.absolutePath());
            unreadable.cancelButtonTitle = QLatin1String(kLaunchButton);
            alerts_->showAlert(std::move(unreadable));
        }
    }
    return true;
}

} // namespace lanternbook

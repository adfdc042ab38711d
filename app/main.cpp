#include "LanternbookAppDelegate.h"
#include "LanternbookAutomation.h"
#include "LanternbookLaunch.h"
#include "addressbook/AddressBook.h"
#include "notify/DarwinCenter.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

namespace {

// Dismisses the launch alerts, then writes the rule list as the user sees it.
int takeScreenshot(QWidget *window, rv::AlertCenter &alerts, const QString &file)
{
    while (alerts.tapTitle(QStringLiteral("Dismiss"))) {
    }
    // Handles what dismissing the alerts has queued before the window is grabbed.
    QApplication::processEvents();
    if (!window->grab().save(file, "PNG")) {
        QTextStream(stderr) << "Lanternbook: cannot write " << file << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Before the application object: --help answers without a display, and the device's bus is
    // chosen before anything connects.
    QString refusal;
    const auto started = lanternbook::launch(arguments, &refusal);
    if (const int *status = std::get_if<int>(&started)) {
        // Started from a desktop's menu, with nobody reading stderr: say it where it is seen.
        const bool display = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
        if (!refusal.isEmpty() && display && !::isatty(STDERR_FILENO)) {
            QApplication app(argc, argv);
            QMessageBox::critical(nullptr, QStringLiteral("Lanternbook"), QStringLiteral("Lanternbook cannot start: ") + refusal + QLatin1Char('.'));
        }
        return *status;
    }
    const lanternbook::Launch &launch = std::get<lanternbook::Launch>(started);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lanternbook"));
    // The desktop entry's name: desktops match the window to its entry and icon by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.fernhollow.Lanternbook"));

    rv::AlertCenter alerts;
    rv::AddressBook addressBook(rv::AddressBook::defaultPath());
    lanternbook::LanternbookAppDelegate delegate(launch.rulesPath, &rv::DBusDarwinCenter::shared(), &alerts, &addressBook);
    if (!delegate.applicationDidFinishLaunching())
        return 1;

    // Driven by the home screen's launcher and the command line on the device's bus; the app
    // works the same without it.
    lanternbook::LanternbookAutomation automation(delegate, alerts);
    if (launch.screenshot.isEmpty()) {
        QString error;
        if (!automation.publish(&error))
            QTextStream(stderr) << "Lanternbook: no automation: " << error << "\n";
    }

    if (!launch.screenshot.isEmpty()) {
        QTimer::singleShot(0, &app, [&] { QApplication::exit(takeScreenshot(delegate.window(), alerts, launch.screenshot)); });
    }
    return QApplication::exec();
}

/*
 * Builds the alert centre, the address book and the delegate that uses them, then runs the event
 * loop. Arguments are parsed first, so help or a usage error ends the program before any of these
 * exist. For a screenshot, a zero timer fires once the loop is running, and its result becomes the
 * exit code.
 */
#include "LanternbookAppDelegate.h"
#include "addressbook/AddressBook.h"
#include "foundation/DeviceRoot.h"
#include "notify/DarwinCenter.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

namespace {

constexpr auto kUsage = "usage: Lanternbook [--screenshot FILE.png]\n";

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
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lanternbook"));

    QString screenshot;
    const QStringList args = QApplication::arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        // A trailing --screenshot without a file name fails the bounds test and ends in the usage
        // error, exit code 2.
        if (args.at(i) == QLatin1String("--screenshot") && i + 1 < args.size()) {
            screenshot = args.at(++i);
        } else if (args.at(i) == QLatin1String("--help") || args.at(i) == QLatin1String("-h")) {
            QTextStream(stdout) << kUsage;
            return 0;
        } else {
            QTextStream(stderr) << kUsage;
            return 2;
        }
    }

    rv::AlertCenter alerts;
    rv::AddressBook addressBook(rv::AddressBook::defaultPath());
    lanternbook::LanternbookAppDelegate delegate(rv::devicePath(QLatin1String(rv::paths::kRules)),
                                                 &rv::DBusDarwinCenter::shared(), &alerts, &addressBook);
    if (!delegate.applicationDidFinishLaunching())
        return 1;

    if (!screenshot.isEmpty()) {
        QTimer::singleShot(0, &app, [&] { QApplication::exit(takeScreenshot(delegate.window(), alerts, screenshot)); });
    }
    return QApplication::exec();
}

/*
 * Turns D-Bus calls into operations on the host's parts, all reached through one shared
 * HostContext. The constructor attaches the generated adaptor, and publish() then makes it
 * reachable on the bus. One class serves hosts with a phone and hosts with a home screen, so
 * methods that need either ask needPhone() or needHome() first. Failure has two forms: a plain
 * false when the request made sense but nothing was done, and an error reply, which replaces the
 * return value on the bus.
 */
#include "Automation.h"
#include "AppLauncher.h"
#include "HomeScreen.h"
#include "PhoneUI.h"
#include "SettingsApp.h"
#include "automation1adaptor.h"

#include "activator/LAActivator.h"
#include "foundation/DeviceRoot.h"
#include "foundation/FileAccess.h"
#include "coretelephony/CoreTelephony.h"
#include "coretelephony/DialSequence.h"
#include "notify/DarwinCenter.h"
#include "substrate/Substrate.h"
#include "uikit/AlertCenter.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWidget>

namespace host {

// An id other than these two gives an empty role, which the caller has to handle, since publish()
// would append it to the service prefix as it is.
QString roleForBundleId(const QString &bundleId)
{
    if (bundleId == QLatin1String("com.apple.springboard"))
        return QStringLiteral("SpringBoard");
    if (bundleId == QLatin1String("com.apple.mobilephone"))
        return QStringLiteral("MobilePhone");
    return {};
}

Automation::Automation(HostContext &context, QObject *parent) : QObject(parent), context_(context)
{
    new Automation1Adaptor(this); // owned by this object, found by QtDBus when it is exported
}

bool Automation::publish(QString *error)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *error = QStringLiteral("no session bus");
        return false;
    }
    // The object goes up before the name is taken, so a client that waits for the name finds the
    // object already there.
    if (!bus.registerObject(QLatin1String(kAutomationPath), this, QDBusConnection::ExportAdaptors)) {
        *error = QStringLiteral("cannot export %1").arg(QLatin1String(kAutomationPath));
        return false;
    }
    // One host per role: a second one must fail rather than queue behind the first.
    const QString name = QLatin1String(kServicePrefix) + context_.role;
    const auto reply = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    // DontQueueService makes the bus answer at once: with one host holding the name, a second host
    // of the same role gets ServiceNotRegistered and publish() returns false.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        *error = QStringLiteral("the name %1 is already owned on this bus").arg(name);
        // Undo the export, so a failed publish() leaves nothing at the path and can be tried
        // again.
        bus.unregisterObject(QLatin1String(kAutomationPath));
        return false;
    }
    return true;
}

QString Automation::Ping()
{
    return context_.bundleId;
}

void Automation::Dial(const QString &number)
{
    // Trimming serves this test only: "  " is refused, while " 123" goes on to keypadDigits() with
    // its space.
    if (number.trimmed().isEmpty()) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no number to dial"));
        return;
    }
    // The hooked entry, as the phone's keypad calls it (a number's letters as its keys' digits);
    // its result is the platform's business.
    CTCallDial(rv::keypadDigits(number));
}

QString Automation::Screen()
{
    QJsonArray alerts, sheets;
    const std::vector<rv::ScreenItem> items = context_.alerts->items();
    for (const rv::ScreenItem &item : items) {
        QJsonObject o{{QStringLiteral("id"), static_cast<qint64>(item.id)},
                      {QStringLiteral("buttons"), QJsonArray::fromStringList(item.buttons)},
                      {QStringLiteral("cancelButtonIndex"), item.cancelButtonIndex}};
        // Only alerts carry a title and a message; an item of another kind is listed as an action
        // sheet. Each list keeps the order of items().
        if (item.kind == rv::ScreenItem::Kind::Alert) {
            o.insert(QStringLiteral("title"), item.title);
            o.insert(QStringLiteral("message"), item.message);
            alerts.append(o);
        } else {
            sheets.append(o);
        }
    }
    QJsonObject screen{{QStringLiteral("bundleId"), context_.bundleId},
                       {QStringLiteral("alerts"), alerts},
                       {QStringLiteral("actionSheets"), sheets}};
    // The sources run once the three base keys are in place. PhoneScreen() returns this same text,
    // so its phone fields have to come from here.
    for (const auto &source : context_.screenSources)
        source(screen);
    return QString::fromUtf8(QJsonDocument(screen).toJson(QJsonDocument::Compact));
}

bool Automation::Tap(const QString &buttonTitle)
{
    // An alert's or menu's button first; in the phone application then a control of its screen.
    return context_.alerts->tapTitle(buttonTitle) || (context_.phone && context_.phone->tapControl(buttonTitle));
}

QStringList Automation::Hooks()
{
    return rv::substrate::installedHooks();
}

QStringList Automation::ObservedNotifications()
{
    return context_.darwin->observedNames();
}

bool Automation::FireActivatorEvent(const QString &listenerOrEventName)
{
    return context_.activator->sendEventToListener(listenerOrEventName).delivered;
}

QByteArray Automation::Screenshot()
{
    QByteArray png;
    // Without a screen the caller gets an empty array, not an error.
    if (!context_.screen)
        return png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    context_.screen->grab().save(&buffer, "PNG");
    return png;
}

// On false the error reply has already been sent, so the caller should just return; its value no
// longer reaches the peer. In `needPhone() && ...` the short circuit also keeps a null phone from
// being used.
bool Automation::needPhone()
{
    if (context_.phone)
        return true;
    sendErrorReply(QDBusError::NotSupported, QStringLiteral("this host has no phone screens"));
    return false;
}

// Tests the launcher alone, yet TapControl() and SetControl() go on to use home and settings, so a
// context that sets the launcher must set those two as well.
bool Automation::needHome()
{
    if (context_.launcher)
        return true;
    sendErrorReply(QDBusError::NotSupported, QStringLiteral("this host has no home screen"));
    return false;
}

bool Automation::Activate()
{
    if (!context_.screen)
        return false;
    // Clears just the minimized bit: a window that was maximized and minimized comes back
    // maximized. show() covers a hidden window, raise() the stacking order and activateWindow()
    // the keyboard focus.
    context_.screen->setWindowState(context_.screen->windowState() & ~Qt::WindowMinimized);
    context_.screen->show();
    context_.screen->raise();
    context_.screen->activateWindow();
    return true;
}

bool Automation::Open(const QString &app)
{
    if (!needHome())
        return false;
    // Tells a wrong name from an app that would not open: the first is an InvalidArgs error
    // listing the valid names, the second a plain false with the reason in the host's banner.
    if (!AppLauncher::apps().contains(app)) {
        sendErrorReply(QDBusError::InvalidArgs,
                       QStringLiteral("no app '%1' (%2)").arg(app, AppLauncher::apps().join(QStringLiteral(", "))));
        return false;
    }
    return context_.launcher->open(app);
}

bool Automation::TapControl(const QString &title)
{
    if (!needHome())
        return false;
    // The title is looked up only on the page the user sees, so a Settings row cannot be tapped
    // while the home page is in front.
    const QString front = context_.launcher->frontApp();
    if (front == QLatin1String("home"))
        return context_.home->tap(title);
    if (front == QLatin1String("settings"))
        return context_.settings->tap(title);
    return false; // the app in front is another process's window
}

bool Automation::SetControl(const QString &title, const QString &value)
{
    if (!needHome())
        return false;
    // Settings must have been opened first; this call does not bring it forward.
    if (context_.launcher->frontApp() != QLatin1String("settings"))
        return false;
    QString why;
    // A missing row is a plain false, while a refused value or a failed save carries its reason in
    // an error. With no default case, the compiler can warn when a new SetResult is not handled.
    switch (context_.settings->set(title, value, &why)) {
    case RingvaneProPane::SetResult::Done:
        return true;
    case RingvaneProPane::SetResult::NoSuchRow:
        return false;
    case RingvaneProPane::SetResult::BadValue:
        sendErrorReply(QDBusError::InvalidArgs, why);
        return false;
    case RingvaneProPane::SetResult::NotSaved:
        sendErrorReply(QDBusError::Failed, why);
        return false;
    }
    return false;
}

QString Automation::PhoneScreen()
{
    if (!needPhone())
        return {};
    return Screen();
}

QString Automation::Recents()
{
    if (!needPhone())
        return {};
    return QString::fromUtf8(QJsonDocument(context_.phone->recentsEntries()).toJson(QJsonDocument::Compact));
}

bool Automation::Answer()
{
    return needPhone() && context_.phone->answer();
}

bool Automation::Hangup()
{
    return needPhone() && context_.phone->hangUp();
}

bool Automation::SaveScreenshot(const QString &path)
{
    // Any peer on the bus may ask, so the image goes only into the device's screenshots folder,
    // as NAME.png: anywhere else under the root it could replace the settings, the rules or the
    // state file. The folder must really be that folder (no link on the way out of the root);
    // a link at the file itself is replaced, not followed. Screenshot() hands the bytes to
    // anyone else.
    const QString folderPath = rv::devicePath(QString::fromLatin1(rv::paths::kScreenshots));
    // Must come before the lookups below, because canonicalFilePath() is empty for a path that
    // does not exist.
    QDir().mkpath(folderPath);
    const QString root = QFileInfo(rv::deviceRoot()).canonicalFilePath();
    const QString folder = QFileInfo(folderPath).canonicalFilePath();
    const QFileInfo target(path);
    const QString name = target.fileName();
    // Suppose the root is /r and the folder is S: it must resolve to exactly /r/S, and if S is a
    // link to /x it resolves to /x and is refused. The target's parent is resolved too, so another
    // spelling of the same folder is accepted. The length test rejects a bare ".png" (4
    // characters) and lets "a.png" (5) through.
    const bool allowed = QDir::isAbsolutePath(path) && !root.isEmpty() &&
                         folder == QDir::cleanPath(root + QLatin1Char('/') + QLatin1String(rv::paths::kScreenshots)) &&
                         QFileInfo(target.absolutePath()).canonicalFilePath() == folder && name.size() > 4 &&
                         name.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
    if (!allowed) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("screenshots are written only as NAME.png into %1").arg(folderPath));
        return false;
    }
    // Any peer may ask again and again: a new file only while the folder holds fewer than
    // kMaxScreenshots (replacing one is always allowed).
    constexpr qsizetype kMaxScreenshots = 1000;
    // Counts every kind of entry, hidden ones and subfolders too. At 999 a new name is still
    // accepted and makes 1000; the next new name is refused, while an existing one can still be
    // replaced.
    if (!QFileInfo::exists(QDir(folder).filePath(name)) &&
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden).size() >= kMaxScreenshots) {
        sendErrorReply(QDBusError::LimitsExceeded,
                       QStringLiteral("the screenshots folder %1 holds %2 files already: remove some first").arg(folderPath).arg(kMaxScreenshots));
        return false;
    }
    if (!context_.screen)
        return false;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The image is encoded in memory first, so a failed encoding leaves an existing file
    // untouched. The write goes to the resolved folder plus the checked name, not to `path` as
    // given.
    return context_.screen->grab().save(&buffer, "PNG") && rv::files::writeFileAtomically(QDir(folder).filePath(name), png);
}

void Automation::Key(const QString &keys)
{
    if (!needPhone())
        return;
    if (keys.isEmpty())
        context_.phone->clearNumber();
    else
        context_.phone->pressKeys(keys);
}

bool Automation::PressCall()
{
    return needPhone() && context_.phone->pressCall();
}

bool Automation::ShowTab(const QString &tab)
{
    if (!needPhone())
        return false;
    // An unknown tab is a plain false, not an error reply.
    if (tab == QLatin1String("recents"))
        context_.phone->showRecents();
    else if (tab == QLatin1String("keypad"))
        context_.phone->showKeypad();
    else
        return false;
    return true;
}

bool Automation::TapNoteInfo()
{
    return needPhone() && context_.phone->tapNoteInfo();
}

} // namespace host

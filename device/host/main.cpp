// ringvane-host: one host process of the emulated phone (the home screen or the phone
// application). It binds the platform pieces, loads the libraries whose filters select it and
// then runs the Qt event loop as the process's main run loop.
#include "AppLauncher.h"
#include "Automation.h"
#include "HomeScreen.h"
#include "HostContext.h"
#include "HostWindow.h"
#include "PhoneUI.h"
#include "SettingsApp.h"
#include "dialer/DialerFronts.h"

#include "Logger.h"
#include "activator/LAActivator.h"
#include "coretelephony/CallHistoryStore.h"
#include "coretelephony/ModemBackend.h"
#include "coretelephony/ModemManagerBackend.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "foundation/BundleIdentity.h"
#include "foundation/CommandLine.h"
#include "foundation/DeviceResolver.h"
#include "foundation/DeviceRoot.h"
#include "foundation/InstallLayout.h"
#include "foundation/ProgramLog.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"
#include "substrate/Substrate.h"
#include "uikit/AlertCenter.h"
#include "uikit/DesktopNotifications.h"

#include <QApplication>
#include <QJsonArray>
#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>
#include <vector>

Q_LOGGING_CATEGORY(lcHost, "ringvane.host", QtInfoMsg)

namespace {

// The host's own lines go to its log, and to the tweak's log file when the user has that on.
void diagnostic(const QString &line)
{
    Logger::log("%@", line);
    qCInfo(lcHost).noquote() << line;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    rv::cli::Program program(
        QStringLiteral("ringvane-host"),
        QStringLiteral("--bundle-id com.apple.springboard|com.apple.mobilephone [--root DIR] [--modem SERVICE|none] "
                       "[--modem-bus system|session] [--dialer-bus ADDRESS]"),
        QStringLiteral("One host process of the emulated phone: loads the libraries whose filters select its bundle\n"
                       "id and runs the phone's screens. 'ringvane device start' starts two of them."));
    program.option({{QStringLiteral("bundle-id")}, QStringLiteral("ID"), QStringLiteral("com.apple.springboard or com.apple.mobilephone")})
        .option({{QStringLiteral("root")}, QStringLiteral("DIR"),
                 QStringLiteral("device root, an existing folder (default: RINGVANE_ROOT, else ~/.local/share/ringvane/device)")})
        .option({{QStringLiteral("modem")}, QStringLiteral("SERVICE"),
                 QStringLiteral("telephony service (default: RINGVANE_MODEM_SERVICE, else org.ofono; org.freedesktop.ModemManager1 is ModemManager); none keeps calls in memory")})
        .option({{QStringLiteral("modem-bus")}, QStringLiteral("BUS"),
                 QStringLiteral("the bus it is on: system or session (default: RINGVANE_MODEM_BUS, else system, as oFono on a "
                                "phone; the system bus is the one DBUS_SYSTEM_BUS_ADDRESS names)")})
        .option({{QStringLiteral("dialer-bus")}, QStringLiteral("ADDRESS"),
                 QStringLiteral("the phone application serves oFono's dialer API (org.ofono) on this bus, for a dialer such as "
                                "GNOME Calls (default: RINGVANE_DIALER_BUS; none when unset)")});
    if (const auto status = program.parse(arguments))
        return *status;
    const QString bundleId = program.value(QStringLiteral("bundle-id"));
    const QString modem = program.isSet(QStringLiteral("modem"))
                              ? program.value(QStringLiteral("modem"))
                              : qEnvironmentVariable("RINGVANE_MODEM_SERVICE", QStringLiteral("org.ofono"));
    const QString modemBus = program.isSet(QStringLiteral("modem-bus"))
                                 ? program.value(QStringLiteral("modem-bus"))
                                 : qEnvironmentVariable("RINGVANE_MODEM_BUS", QStringLiteral("system"));
    const QString role = host::roleForBundleId(bundleId);
    if (role.isEmpty())
        return program.usageError(QStringLiteral("--bundle-id must be com.apple.springboard or com.apple.mobilephone"));
    if (modem.isEmpty())
        return program.usageError(QStringLiteral("--modem needs a service name or none"));
    if (modemBus != QLatin1String("system") && modemBus != QLatin1String("session"))
        return program.usageError(QStringLiteral("--modem-bus must be system or session"));
    const QString dialerBus = program.isSet(QStringLiteral("dialer-bus")) ? program.value(QStringLiteral("dialer-bus"))
                                                                          : qEnvironmentVariable("RINGVANE_DIALER_BUS");
    // The same root every program of the device resolves; the bus is the one it was started on.
    const QString root = rv::resolveDevice(program.value(QStringLiteral("root"))).root;
    if (!QFileInfo(root).isDir())
        return program.usageError(QStringLiteral("the device root %1 is not an existing folder").arg(root));
    // Every platform piece and library resolves its files through the environment.
    qputenv("RINGVANE_ROOT", QFile::encodeName(root));
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    rv::log::installProgramLog();
    // On X the window's class is the desktop entry's (StartupWMClass), its instance the role, so a
    // window list groups both hosts under the phone and still tells them apart.
    std::vector<QByteArray> qtArguments;
    for (int i = 0; i < argc; ++i)
        qtArguments.emplace_back(argv[i]);
    qtArguments.emplace_back("-name");
    qtArguments.emplace_back(role.toUtf8());
    std::vector<char *> qtArgv;
    for (QByteArray &a : qtArguments)
        qtArgv.push_back(a.data());
    qtArgv.push_back(nullptr);
    int qtArgc = int(qtArguments.size());
    QApplication app(qtArgc, qtArgv.data());
    app.setApplicationName(QLatin1String(host::kDesktopClass));
    QGuiApplication::setDesktopFileName(QLatin1String(host::kDesktopClass));
    // A phone's apps live on when their screen goes: closing a window hides it, and the home
    // screen's icon (or the desktop's launcher) brings it back.
    app.setQuitOnLastWindowClosed(false);
    rv::setMainBundleIdentifier(bundleId);

    // The host's own diagnostics follow the user's log switch as it stands at start.
    if (const auto settings = rv::plist::readDictionary(rv::devicePath(QLatin1String(rv::paths::kSettings))))
        Logger::sharedInstance().setEnableLogging(rv::plist::toBool(settings->value(QStringLiteral("enableLogging"))));
    rv::substrate::setLogSink(diagnostic);

    // Platform bindings, before any library loads: its start-up may dial, observe or alert.
    rv::AlertCenter &alerts = rv::AlertCenter::shared();
    rv::DBusDarwinCenter &darwin = rv::DBusDarwinCenter::shared();
    const bool phoneApp = role == QLatin1String("MobilePhone");
    // The phone application keeps the call history; the UI exists once the window does.
    host::PhoneUI *phone = nullptr;
    if (phoneApp)
        host::registerPhoneHooks(); // before the loader: libraries hook the in-call display
    if (modem == QLatin1String("none")) {
        rv::bindTelephonyBackend(std::make_shared<rv::InMemoryTelephonyBackend>());
    } else {
        rv::ModemBackendOptions options;
        options.service = modem;
        if (phoneApp)
            options.recordHistory = [&phone](const CTCallRef &call) {
                if (phone)
                    phone->recordHistory(call);
            };
        const bool system = modemBus == QLatin1String("system");
        const QDBusConnection bus = system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        std::shared_ptr<rv::TelephonyBackend> backend;
        bool found = false;
        // ModemManager by its name; any other service speaks oFono's voice-call API.
        if (modem == QLatin1String("org.freedesktop.ModemManager1")) {
            rv::ModemManagerBackendOptions mmOptions;
            mmOptions.service = modem;
            mmOptions.recordHistory = options.recordHistory;
            auto modemManager = std::make_shared<rv::ModemManagerBackend>(bus, mmOptions);
            found = modemManager->start();
            backend = modemManager;
        } else {
            auto ofono = std::make_shared<rv::ModemBackend>(bus, options);
            found = ofono->start();
            backend = ofono;
        }
        if (!found) {
            const QString line = QStringLiteral("no modem on %1 on the %2 bus yet; the first dial looks again").arg(modem, modemBus);
            Logger::log("%@", line);
            qCWarning(lcHost).noquote() << line;
        }
        rv::bindTelephonyBackend(backend);
    }

    host::HostWindow window(role, alerts);
    window.setWindowTitle(host::windowTitle(role, root));
    std::unique_ptr<host::PhoneUI> phoneUi;
    // The home screen is the launcher: its icons, and the Settings app as a page of its window,
    // where the settings' alerts and the credential check's answer show over the pane.
    host::SettingsApp *settingsApp = nullptr;
    std::unique_ptr<host::AppLauncher> launcher;
    if (phoneApp) {
        phoneUi = std::make_unique<host::PhoneUI>(window.pages(), rv::TelephonyCenter::shared());
        phoneUi->useHistoryStore(
            std::make_unique<rv::CallHistoryStore>(rv::devicePath(QLatin1String(rv::CallHistoryStore::kPath)), host::PhoneUI::kMaxRecents));
        phone = phoneUi.get();
    } else {
        settingsApp = new host::SettingsApp(rv::devicePath(QLatin1String(rv::paths::kSettings)), &darwin, &alerts);
        window.pages()->addWidget(settingsApp);
        host::HomeScreen *home = window.homeScreen();
        home->addIcon(QStringLiteral("settings"), QStringLiteral("Settings"), QStringLiteral(":/icons/ringvane-settings.svg"),
                      host::HomeScreen::Place::Page);
        home->addIcon(QStringLiteral("lanternbook"), QStringLiteral("Lanternbook"), QStringLiteral(":/icons/lanternbook.svg"),
                      host::HomeScreen::Place::Page);
        home->addIcon(QStringLiteral("phone"), QStringLiteral("Phone"), QStringLiteral(":/icons/ringvane-phone.svg"),
                      host::HomeScreen::Place::Dock);
        launcher = std::make_unique<host::AppLauncher>(
            window, *settingsApp,
            host::AppLauncher::Options{root, rv::companionProgram(QStringLiteral("Lanternbook")),
                                       QDir(root).filePath(QStringLiteral("var/log/ringvane"))});
    }
    window.show();

    // A dial the telephony could not place: logged (never its number: a tone string holds the
    // PIN), counted for the automation interface and, on the home screen, which has no in-call
    // screen, shown as a passing banner (without the number: there it is the access number of a
    // GV call, which the user never dialled).
    int failedCalls = 0;
    rv::TelephonyCenter::shared().addObserver(
        QLatin1String(kCTCallStatusChangeNotification),
        [&window, &failedCalls, phoneApp](const QString &, const QVariantMap &info) {
            const CTCallRef call = info.value(QLatin1String(kCTCall)).value<CTCallRef>();
            if (!call || !call->failed() || call->state() != CTCallStateDisconnected)
                return;
            ++failedCalls;
            diagnostic(QStringLiteral("an outgoing call failed: %1").arg(call->failure()));
            if (!phoneApp)
                window.showBanner(QStringLiteral("Call Failed"));
        });

    host::HostContext context;
    context.bundleId = bundleId;
    context.role = role;
    context.alerts = &alerts;
    context.darwin = &darwin;
    context.activator = LAActivator::sharedInstance();
    context.screen = &window;
    context.phone = phone;
    context.launcher = launcher.get();
    context.home = window.homeScreen();
    context.settings = settingsApp;
    context.screenSources.push_back([&window](QJsonObject &screen) {
        // offscreen, or xcb / wayland: a real window on a display.
        screen.insert(QStringLiteral("platform"), QGuiApplication::platformName());
        // Whether the window shows (a closed one is hidden, its host still running), and its title.
        screen.insert(QStringLiteral("window"), QJsonObject{{QStringLiteral("shown"), window.isVisible() && !window.isMinimized()},
                                                            {QStringLiteral("title"), window.windowTitle()}});
    });
    if (launcher)
        context.screenSources.push_back([&launcher, settingsApp, &window](QJsonObject &screen) {
            const QString front = launcher->frontApp();
            screen.insert(QStringLiteral("app"), front);
            screen.insert(QStringLiteral("icons"), QJsonArray::fromStringList(window.homeScreen()->iconTitles()));
            screen.insert(QStringLiteral("settings"),
                          front == QLatin1String("settings") ? QJsonValue(settingsApp->describe()) : QJsonValue());
        });
    context.screenSources.push_back([&window, &failedCalls](QJsonObject &screen) {
        const QString banner = window.banner();
        screen.insert(QStringLiteral("banner"), banner.isEmpty() ? QJsonValue() : QJsonValue(banner));
        screen.insert(QStringLiteral("failedCalls"), failedCalls);
    });
    if (phone)
        context.screenSources.push_back([phone](QJsonObject &screen) {
            const QJsonObject own = phone->describe();
            for (auto it = own.begin(); it != own.end(); ++it)
                screen.insert(it.key(), it.value());
            // The note's information alert, when the user opened it.
            QJsonObject note = screen.value(QStringLiteral("note")).toObject();
            note.insert(QStringLiteral("info"), QJsonValue::Null);
            for (const QJsonValue &alert : screen.value(QStringLiteral("alerts")).toArray())
                if (alert[QStringLiteral("title")].toString() == QLatin1String("GV Call Info"))
                    note.insert(QStringLiteral("info"), alert[QStringLiteral("message")]);
            screen.insert(QStringLiteral("note"), note);
        });

    rv::substrate::Loader loader(rv::substrate::Loader::defaultFolder(), bundleId, role, [](const QString &line) {
        Logger::log("%@", line);
    });
    loader.loadAll();
    // The user's bindings of events to actions, once the listeners have registered: a double
    // tap on the home screen's time performs what is bound to it (device start binds the reset
    // action there) and says so in a passing banner.
    if (!phoneApp) {
        LAActivator *activator = LAActivator::sharedInstance();
        activator->loadAssignments(rv::devicePath(QLatin1String(host::kActivatorBindings)));
        QObject::connect(window.homeScreen(), &host::HomeScreen::timeDoubleTapped, &window, [activator, &window] {
            const QString event = QLatin1String(host::kTimeDoubleTapEvent);
            const LAActivator::Delivery delivery = activator->sendEventToListener(event);
            const QStringList bound = activator->listenersForEvent(event);
            diagnostic(QStringLiteral("the time was double-tapped: %1").arg(delivery.delivered ? bound.join(QStringLiteral(", ")) : QStringLiteral("nothing bound")));
            window.showBanner(delivery.delivered ? QStringLiteral("Done: %1").arg(bound.value(0).section(QLatin1Char('.'), -1))
                                                 : QStringLiteral("No action is bound to a double tap on the time"));
        });
    }

    // What the window shows is a desktop notification too, for a user in another application
    // (an outside dialer); the in-call note is one whose action opens its information.
    rv::DesktopNotifications notifications(alerts, QDBusConnection::sessionBus(),
                                           phoneApp ? QStringLiteral("Phone") : QStringLiteral("Home Screen"));
    QTimer noteWatch;
    if (phone) {
        auto followNote = [phone, &notifications, shown = false]() mutable {
            const bool visible = phone->noteVisible();
            if (visible == shown)
                return;
            shown = visible;
            if (visible)
                notifications.post(QStringLiteral("note"), QStringLiteral("GV Call"), QString(), {QStringLiteral("Info")},
                                   [phone](int) { phone->tapNoteInfo(); });
            else
                notifications.withdraw(QStringLiteral("note"));
        };
        QObject::connect(&noteWatch, &QTimer::timeout, followNote);
        noteWatch.start(500);
    }

    // After the loader: a dialer's Dial goes through the dial the libraries hooked.
    std::unique_ptr<dialer::DialerFronts> dialers;
    if (phoneApp && !dialerBus.isEmpty()) {
        dialers = std::make_unique<dialer::DialerFronts>(rv::TelephonyCenter::shared());
        QString why;
        if (!dialers->serveOfono(dialerBus, &why)) {
            qCCritical(lcHost).noquote() << why;
            return 1;
        }
        diagnostic(QStringLiteral("serving org.ofono to dialers on %1").arg(dialerBus));
        // ModemManager's dialer API beside it, for mmcli, GNOME Calls' default provider and
        // Plasma Dialer; a dialer bus where that name is taken keeps oFono's alone.
        if (!dialers->serveModemManager(dialerBus, &why))
            qCWarning(lcHost).noquote() << why;
        else
            diagnostic(QStringLiteral("serving org.freedesktop.ModemManager1 to dialers on %1").arg(dialerBus));
        context.screenSources.push_back([&dialers](QJsonObject &screen) {
            screen.insert(QStringLiteral("dialers"), dialers->describe());
        });
    }

    // Published last: a caller that gets an answer from Ping knows the libraries are loaded.
    host::Automation automation(context);
    QString error;
    if (!automation.publish(&error)) {
        qCCritical(lcHost).noquote() << error;
        return 1;
    }
    qCInfo(lcHost).noquote() << bundleId << "ready as" << QLatin1String(host::kServicePrefix) + role;
    return app.exec();
}

/*
 * Switches between four destinations named by short strings and remembers the last one that
 * opened. Icon taps and presses of the home bar both end in open(), which passes the name to one
 * of three helpers: a page change in the host's own window, a D-Bus call to another process, or a
 * child process started on demand. The helpers hand back a reason when they fail, and open() shows
 * it as a banner. front_ changes only after a success, so a failed open leaves the earlier app
 * recorded as in front.
 */
#include "AppLauncher.h"
#include "HomeScreen.h"
#include "HostContext.h"
#include "HostWindow.h"
#include "SettingsApp.h"
#include "appautomation1proxy.h"
#include "automation1proxy.h"

#include "foundation/ProgramLog.h"

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStackedWidget>

#include <csignal>
#include <sys/prctl.h>

Q_LOGGING_CATEGORY(lcLauncher, "ringvane.host.launcher", QtInfoMsg)

namespace host {
namespace {

// Must match the name the phone's host registers in Automation::publish(), which puts the role
// after a common prefix; a mismatch shows up here as a phone that does not respond.
constexpr auto kPhoneService = "com.fernhollow.Ringvane.Host.MobilePhone";
constexpr auto kLanternbookService = "com.fernhollow.Ringvane.App.Lanternbook";
constexpr auto kAppAutomationPath = "/com/fernhollow/Ringvane/AppAutomation1";
// The other host answers at once unless it is stuck; the user is not kept waiting longer.
constexpr int kActivateTimeoutMs = 3000;

} // namespace

AppLauncher::AppLauncher(HostWindow &window, SettingsApp &settings, Options options, QObject *parent)
    : QObject(parent), window_(window), settings_(settings), options_(std::move(options))
{
    // `this` is the context of both connections, so they end with the launcher and cannot call
    // into a destroyed one.
    connect(window_.homeScreen(), &HomeScreen::iconTapped, this, [this](const QString &app) { open(app); });
    connect(&window_, &HostWindow::homePressed, this, [this] { open(QStringLiteral("home")); });
    window_.setHomeBarEnabled(true);
}

AppLauncher::~AppLauncher()
{
    // The app goes with the home screen that started it.
    if (lanternbook_ && lanternbook_->state() != QProcess::NotRunning) {
        // Cut the finished handler first: waitForFinished() would otherwise deliver the signal
        // here and open the home page in the middle of destruction.
        lanternbook_->disconnect(this);
        lanternbook_->terminate();
        if (!lanternbook_->waitForFinished(3000))
            lanternbook_->kill();
        lanternbook_->waitForFinished(1000);
    }
}

QStringList AppLauncher::apps()
{
    // Automation::Open() checks names against this list before calling open(), so an app added to
    // one must be added to the other.
    return {QStringLiteral("home"), QStringLiteral("phone"), QStringLiteral("settings"), QStringLiteral("lanternbook")};
}

bool AppLauncher::open(const QString &app, QString *why)
{
    // A local string, because callers may pass no `why` while the helpers write through their
    // pointer unconditionally.
    QString reason;
    bool opened = false;
    if (app == QLatin1String("home") || app == QLatin1String("settings")) {
        showOwn(app);
        opened = true;
    } else if (app == QLatin1String("phone")) {
        opened = openPhone(&reason);
    } else if (app == QLatin1String("lanternbook")) {
        opened = openLanternbook(&reason);
    } else {
        reason = QStringLiteral("no app '%1'").arg(app);
    }
    if (opened) {
        front_ = app;
        qCInfo(lcLauncher).noquote() << "opened" << app;
        return true;
    }
    qCWarning(lcLauncher).noquote() << "cannot open" << app + QLatin1Char(':') << reason;
    window_.showBanner(reason);
    if (why)
        *why = reason;
    return false;
}

void AppLauncher::showOwn(const QString &app)
{
    QStackedWidget *pages = window_.pages();
    if (app == QLatin1String("settings")) {
        // Opened again, it shows the page the user left it on, as the phone does.
        pages->setCurrentWidget(&settings_);
    } else {
        if (QWidget *focus = settings_.focusWidget())
            focus->clearFocus(); // an edit in progress is taken as it stands
        pages->setCurrentWidget(window_.homeScreen());
    }
    // Needed even when the page was already the current one, since the phone's or Lanternbook's
    // window may be covering this one.
    window_.bringForward();
}

bool AppLauncher::openPhone(QString *why)
{
    // Blocks the caller until the reply or the timeout. An error and a valid reply of false both
    // count as failure; the other host's Activate() answers false when it has no screen.
    Automation1Proxy phone(QLatin1String(kPhoneService), QLatin1String(kAutomationPath), QDBusConnection::sessionBus());
    phone.setTimeout(kActivateTimeoutMs);
    QDBusPendingReply<bool> shown = phone.Activate();
    shown.waitForFinished();
    if (shown.isValid() && shown.value())
        return true;
    *why = QStringLiteral("Phone is not responding");
    qCWarning(lcLauncher).noquote() << "the phone application did not come forward:" << shown.error().message();
    return false;
}

bool AppLauncher::openLanternbook(QString *why)
{
    // A running copy is brought forward instead of starting a second one.
    if (lanternbook_ && lanternbook_->state() != QProcess::NotRunning) {
        AppAutomation1Proxy app(QLatin1String(kLanternbookService), QLatin1String(kAppAutomationPath),
                                QDBusConnection::sessionBus());
        app.setTimeout(kActivateTimeoutMs);
        QDBusPendingReply<bool> shown = app.Activate();
        shown.waitForFinished();
        if (!shown.isValid())
            qCWarning(lcLauncher).noquote() << "Lanternbook did not come forward:" << shown.error().message();
        return true; // it runs: what the user sees is its window, whatever it answered
    }
    // Looked up on each launch, so a program installed while the host runs is found at the next
    // tap.
    const QFileInfo program(options_.lanternbookProgram);
    if (!program.isFile() || !program.isExecutable()) {
        *why = QStringLiteral("Lanternbook is not installed");
        qCWarning(lcLauncher).noquote() << "no Lanternbook at" << options_.lanternbookProgram;
        return false;
    }
    // Reached only when there is no process or the last one has ended, so replacing the old object
    // stops nothing.
    lanternbook_ = std::make_unique<QProcess>();
    lanternbook_->setProgram(program.filePath());
    // The root alone: Lanternbook resolves the device (its bus included) from it.
    lanternbook_->setArguments({QStringLiteral("--root"), options_.root});
    lanternbook_->setStandardInputFile(QProcess::nullDevice());
    if (!options_.logFolder.isEmpty() && QFileInfo(options_.logFolder).isDir()) {
        const QString log = QDir(options_.logFolder).filePath(QStringLiteral("Lanternbook.log"));
        rv::log::keepPreviousLog(log);
        // Both channels share one file. Append keeps either from overwriting what the other wrote.
        lanternbook_->setStandardOutputFile(log, QIODevice::Append);
        lanternbook_->setStandardErrorFile(log, QIODevice::Append);
    } else {
        lanternbook_->setProcessChannelMode(QProcess::ForwardedChannels);
    }
    // Ended with this host even when it is killed (device stop), never left behind.
    lanternbook_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Goes home only if Lanternbook was in front; when it ends behind another app, the user stays
    // where they are.
    connect(lanternbook_.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
        qCInfo(lcLauncher).noquote() << "Lanternbook ended with" << code;
        if (front_ == QLatin1String("lanternbook"))
            open(QStringLiteral("home"));
    });
    lanternbook_->start();
    if (!lanternbook_->waitForStarted(5000)) {
        *why = QStringLiteral("Lanternbook did not start");
        qCWarning(lcLauncher).noquote() << "Lanternbook did not start:" << lanternbook_->errorString();
        // Back to null, so the next attempt starts afresh.
        lanternbook_.reset();
        return false;
    }
    return true;
}

} // namespace host

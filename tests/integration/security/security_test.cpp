// Secrets and hostile settings, end to end: a whole run of the dial paths against gv-service
// with logging on leaves no credential in the log, on screen or in the in-call note; settings
// values full of shell and path characters stay plain data.
//
// Checked elsewhere, not repeated here: the log refusing a planted symlink (logger_test), a
// service with a certificate from another CA being refused (gvclient_test, WrongCaIsRefused).
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "GVNoteView.h"
#include "GvServiceProcess.h"
#include "Logger.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"
#include "http/CurlTransport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using testing_support::FakePlatform;
using testing_support::GvServiceProcess;

namespace {

// Distinctive enough that a match can only be a leak.
const QString kPassword = QStringLiteral("Pa$$w0rd&Xq!9 z");
const QString kPin = QStringLiteral("805317");

QByteArray accountsJson()
{
    return QStringLiteral(R"({"mailDomain":"example.com","accounts":[{"email":"ann@example.com","password":"%1",)"
                          R"("gvNumber":"16465550000","balance":"$4.20","accessNumbers":{"12125551212":"16465550100"}}]})")
        .arg(kPassword)
        .toUtf8();
}

// Passes requests on and keeps every secret the service hands out: the login answer's SID, LSID
// and Auth values, the rnr_se token and each gvx cookie, and which requests carried the password.
class TappingTransport final : public rv::HttpTransport {
public:
    explicit TappingTransport(rv::HttpTransport &inner) : inner_(inner) {}

    rv::HttpResponse send(const rv::HttpRequest &request) override
    {
        const rv::HttpResponse response = inner_.send(request);
        std::lock_guard guard(lock_);
        const QString escapedPassword = GVInterface::escape(kPassword);
        if (request.body.contains(escapedPassword.toUtf8()) || request.url.contains(escapedPassword) ||
            request.url.contains(kPassword))
            passwordCarriers_ << QUrl(request.url).path();
        for (const QByteArray &line : response.body.split('\n')) {
            for (const char *key : {"SID=", "LSID=", "Auth="})
                if (line.startsWith(key))
                    secrets_ << QString::fromUtf8(line.mid(qstrlen(key)));
        }
        const QByteArray rKey = "\"r\":\"";
        if (const qsizetype at = response.body.indexOf(rKey); at >= 0) {
            const qsizetype from = at + rKey.size();
            const QString token = QString::fromUtf8(response.body.mid(from, response.body.indexOf('"', from) - from));
            secrets_ << token << GVInterface::escape(token);
        }
        for (const rv::HttpCookie &c : inner_.cookies())
            if (c.name == QLatin1String("gvx"))
                secrets_ << c.value;
        return response;
    }
    QList<rv::HttpCookie> cookies() const override { return inner_.cookies(); }

    QStringList secrets() const
    {
        std::lock_guard guard(lock_);
        QStringList out = secrets_;
        out.removeAll(QString());
        out.removeDuplicates();
        return out;
    }
    QStringList passwordCarriers() const
    {
        std::lock_guard guard(lock_);
        return passwordCarriers_;
    }

private:
    rv::HttpTransport &inner_;
    mutable std::mutex lock_;
    QStringList secrets_;
    QStringList passwordCarriers_;
};

// Shows through the real alert model and keeps every text that was ever on screen.
class RecordingAlerts final : public rv::AlertService {
public:
    explicit RecordingAlerts(rv::AlertCenter &screen) : screen_(screen) {}
    rv::AlertId showAlert(rv::AlertSpec spec) override
    {
        record(QStringList{spec.title, spec.message, spec.cancelButtonTitle} + spec.otherButtonTitles);
        return screen_.showAlert(std::move(spec));
    }
    rv::AlertId showActionSheet(rv::ActionSheetSpec spec) override
    {
        record(spec.buttonTitles);
        return screen_.showActionSheet(std::move(spec));
    }
    void dismiss(rv::AlertId id, qint64 buttonIndex, bool animated) override { screen_.dismiss(id, buttonIndex, animated); }
    QStringList shown() const
    {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    void record(const QStringList &texts)
    {
        std::lock_guard guard(lock_);
        shown_ << texts.join(QLatin1Char('|'));
    }
    rv::AlertCenter &screen_;
    mutable std::mutex lock_;
    QStringList shown_;
};

class Security : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        service_ = new GvServiceProcess;
        ASSERT_TRUE(service_->startWithAccounts(QStringLiteral(GV_SERVICE_PATH), dir_->path(), accountsJson()));
    }
    static void TearDownTestSuite()
    {
        delete service_;
        delete dir_;
        service_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(service_, nullptr);
        service_->reset();
        // The device root inside a folder of its own, so that anything written beside it shows.
        ASSERT_TRUE(QDir(jail.path()).mkdir(QStringLiteral("root")));
        root = jail.filePath(QStringLiteral("root"));
        const TweakServices rooted = TweakServices::withRoot(root);
        p.services.settingsPath = rooted.settingsPath;
        p.services.rulesPath = rooted.rulesPath;
        p.services.accessNumberCachePath = rooted.accessNumberCachePath;
        p.services.autoRulesPath = rooted.autoRulesPath;
        p.services.historyPath = rooted.historyPath;
        qputenv("RINGVANE_ROOT", root.toUtf8());
        rv::CurlTransport::Options options;
        options.caFile = service_->caFile();
        curl = std::make_unique<rv::CurlTransport>(options);
        tap = std::make_unique<TappingTransport>(*curl);
        alerts = std::make_unique<RecordingAlerts>(p.alerts);
        p.services.http = tap.get();
        p.services.alerts = alerts.get();
        p.services.bundleIdentifier = QStringLiteral("com.apple.springboard");
        gv = std::make_unique<GVInterface>(p.services, GVServiceConfig{service_->baseUrl(), QStringLiteral("example.com")});
        autoRules = std::make_unique<AutoRuleHandler>(p.services.autoRulesPath);
        handler = std::make_unique<OutgoingCallHandler>(p.services, *gv, *autoRules);
        reader = std::make_unique<SettingsReader>(
            p.services, SettingsReader::Receivers{&Logger::sharedInstance(),
                                                  [this]() -> OutgoingCallHandler & { return *handler; },
                                                  [this]() -> GVInterface & { return *gv; },
                                                  [this]() -> AutoRuleHandler & { return *autoRules; }});
    }
    void TearDown() override
    {
        if (handler)
            handler->waitForWorkers();
        Logger::sharedInstance().setEnableLogging(false);
        qunsetenv("RINGVANE_ROOT");
    }

    void applySettings(const QVariantMap &settings)
    {
        ASSERT_TRUE(rv::plist::writeFile(p.services.settingsPath, settings));
        reader->settingsChanged();
    }

    // Dials as the user would and lets the worker finish.
    void dial(DialMode mode, const QString &number)
    {
        handler->setDefaultDialMode(mode);
        handler->CTCallDial(number);
        handler->waitForWorkers();
        p.mainLoop.drain();
    }

    static GvServiceProcess *service_;
    static QTemporaryDir *dir_;
    QTemporaryDir jail;
    QString root;
    FakePlatform p;
    std::unique_ptr<rv::CurlTransport> curl;
    std::unique_ptr<TappingTransport> tap;
    std::unique_ptr<RecordingAlerts> alerts;
    std::unique_ptr<GVInterface> gv;
    std::unique_ptr<AutoRuleHandler> autoRules;
    std::unique_ptr<OutgoingCallHandler> handler;
    std::unique_ptr<SettingsReader> reader;
};

GvServiceProcess *Security::service_ = nullptr;
QTemporaryDir *Security::dir_ = nullptr;

TEST_F(Security, NoSecretInTheLogOnScreenOrInTheNoteAfterAFullRun)
{
    applySettings({{QStringLiteral("enableLogging"), true},
                   {QStringLiteral("username"), QStringLiteral("ann@example.com")},
                   {QStringLiteral("password"), kPassword},
                   {QStringLiteral("phoneNumber"), QStringLiteral("(310) 555-9999")},
                   {QStringLiteral("offlineGVNumber"), QStringLiteral("(646) 555-0000")},
                   {QStringLiteral("offlinePinCode"), kPin},
                   {QStringLiteral("cacheAccessNumbers"), true},
                   {QStringLiteral("disableInfoMsgs"), false},
                   {QStringLiteral("dirdialbackup"), kDialModeGVOffline},
                   {QStringLiteral("authcheck"), true}});
    ASSERT_TRUE(Logger::sharedInstance().enableLogging());
    GVNoteView note(alerts.get(), [this] { return gv->gvBalance(); });

    // Credential check.
    reader->authCheck();
    // Direct dial, then what the call-history side does once it sees the call.
    dial(kDialModeGVDirect, QStringLiteral("212-555-1212"));
    ASSERT_EQ(p.dialer.dialled().value(0), QStringLiteral("16465550100"));
    // The phone application notes what the home screen recorded and handed over.
    note.addGVCallDisplayInfo(kDialModeGVDirect, p.dialer.dialled().value(0), QStringLiteral("call-1"));
    handler->callHistoryHandler().cleanUpPendingCall();
    // Every credential goes stale: the retry path logs in again and fetches new ones.
    service_->post(QStringLiteral("/_control/expire"), {{"credential", "all"}});
    dial(kDialModeGVDirect, QStringLiteral("(310) 555-0123"));
    ASSERT_EQ(p.dialer.dialled().size(), 2);
    handler->callHistoryHandler().cleanUpPendingCall();
    // Callback, cancelled by the user.
    dial(kDialModeGVCallback, QStringLiteral("(213) 555-0199"));
    ASSERT_TRUE(p.alerts.tapTitle(QStringLiteral("Cancel Call")));
    handler->waitForWorkers();
    p.mainLoop.drain();
    ASSERT_TRUE(alerts->shown().last().contains(QLatin1String("GV Call was cancelled.")));
    // Offline dial: the PIN goes to the dialler, and only there.
    dial(kDialModeGVOffline, QStringLiteral("+44 20 7946 0000"));
    ASSERT_EQ(p.dialer.dialled().last(), QStringLiteral("16465550000,%1#,2,011442079460000#").arg(kPin));
    note.addGVCallDisplayInfo(kDialModeGVOffline, p.dialer.dialled().last(), QStringLiteral("call-2"));
    note.actionDelegate().buttonInfoPressed();
    reader->authCheck();
    // The check logs in on a worker of its own: what it sent and logged belongs to the run.
    QDeadlineTimer deadline(60000);
    while (!reader->credentialCheckIdle() && !deadline.hasExpired())
        QThread::msleep(5);
    ASSERT_TRUE(reader->credentialCheckIdle());
    p.mainLoop.drain();
    Logger::sharedInstance().setEnableLogging(false);

    QStringList secrets = tap->secrets();
    ASSERT_GE(secrets.size(), 8) << "two logins (SID, LSID, Auth each), an rnr_se token, gvx cookies";
    secrets << kPassword << GVInterface::escape(kPassword) << kPin;

    QFile logFile(rv::devicePath(QLatin1String(rv::paths::kLog)));
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    ASSERT_TRUE(log.contains(QLatin1String("get auth token"))) << "the run was logged";
    ASSERT_TRUE(log.contains(QLatin1String("Call back request body")));

    const QString screen = alerts->shown().join(QLatin1Char('\n'));
    ASSERT_TRUE(screen.contains(QLatin1String("GV Authentication|Username and Password are valid")));
    ASSERT_TRUE(screen.contains(QLatin1String("GV Call Info|")));
    const QString noteText = note.gvCallDisplayInfo();
    ASSERT_TRUE(noteText.contains(QLatin1String("Access Number: 16465550100")));

    for (const QString &secret : secrets) {
        SCOPED_TRACE("a secret of " + std::to_string(secret.size()) + " characters");
        EXPECT_FALSE(log.contains(secret)) << "in the log";
        EXPECT_FALSE(screen.contains(secret)) << "on screen";
        EXPECT_FALSE(noteText.contains(secret)) << "in the in-call note";
    }
    // The password leaves the phone in the login form only.
    EXPECT_FALSE(tap->passwordCarriers().isEmpty());
    for (const QString &path : tap->passwordCarriers())
        EXPECT_EQ(path, QStringLiteral("/accounts/ClientLogin"));
}

// Values a settings pane could be handed: shell and path characters must stay data.
TEST_F(Security, SettingsWithShellAndPathCharactersAreInert)
{
    // A folder beside the device root that a value might try to reach.
    ASSERT_TRUE(QDir(jail.path()).mkdir(QStringLiteral("outside")));
    const QString outside = jail.filePath(QStringLiteral("outside"));
    const QString marker = outside + QStringLiteral("/pwned");
    const QString relativeOut = QStringLiteral("../outside/pwned");
    const QVariantMap hostile{
        {QStringLiteral("username"), QStringLiteral("$(touch %1)&Passwd=x&service=other").arg(marker)},
        {QStringLiteral("password"), QStringLiteral("`touch %1`;../../etc/passwd").arg(marker)},
        {QStringLiteral("phoneNumber"), relativeOut},
        {QStringLiteral("callbackNumber"), QStringLiteral("| touch %1").arg(marker)},
        {QStringLiteral("offlinePinCode"), QStringLiteral("%1\n$HOME").arg(relativeOut)},
        {QStringLiteral("enableLogging"), true},
    };

    // Written as the settings pane writes them: through the command line, forced past the checks
    // that would refuse the non-numbers, so they reach the file and the phone.
#ifdef RINGVANE_CLI_PATH
    for (auto it = hostile.cbegin(); it != hostile.cend(); ++it) {
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RINGVANE_ROOT"), root);
        cli.setProcessEnvironment(env);
        cli.setWorkingDirectory(root);
        cli.start(QStringLiteral(RINGVANE_CLI_PATH),
                  {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("--force"), it.key(), it.value().toString()});
        ASSERT_TRUE(cli.waitForFinished(20000));
        ASSERT_EQ(cli.exitCode(), 0) << it.key().toStdString() << ": " << cli.readAllStandardError().toStdString();
    }
#else
    ASSERT_TRUE(rv::plist::writeFile(p.services.settingsPath, hostile));
#endif

    // Read back unchanged.
    const QVariantMap stored = rv::plist::readDictionary(p.services.settingsPath).value_or(QVariantMap());
    for (auto it = hostile.cbegin(); it != hostile.cend(); ++it)
        EXPECT_EQ(stored.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();

    // Applied and used: the login form carries them as single escaped fields.
    reader->settingsChanged();
    EXPECT_EQ(gv->userName(), hostile.value(QStringLiteral("username")).toString());
    EXPECT_EQ(handler->offlinePinCode(), hostile.value(QStringLiteral("offlinePinCode")).toString());
    EXPECT_FALSE(gv->getAuthToken() && gv->hasAuthToken());
    const QJsonArray requests = service_->requests();
    ASSERT_FALSE(requests.isEmpty());
    const QUrlQuery form(requests.last()[QStringLiteral("body")].toString());
    EXPECT_EQ(form.queryItems().size(), 4) << "no field added by a value";
    EXPECT_EQ(form.queryItemValue(QStringLiteral("Email"), QUrl::FullyDecoded), hostile.value(QStringLiteral("username")).toString());
    EXPECT_EQ(form.queryItemValue(QStringLiteral("service")), QStringLiteral("grandcentral"));
    dial(kDialModeGVOffline, QStringLiteral("212-555-1212"));
    Logger::sharedInstance().setEnableLogging(false);

    // Nothing ran, nothing was written outside the device root.
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(QDir(outside).isEmpty());
    EXPECT_EQ(QDir(jail.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{QStringLiteral("outside"), QStringLiteral("root")}));
    // Inside the root only the system's own files.
    QStringList written;
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        written << QDir(root).relativeFilePath(files.next());
    written.sort();
    for (const QString &f : written)
        EXPECT_TRUE(f.startsWith(QLatin1String("var/mobile/Library/Preferences/com.fernhollow.")) ||
                    f == QLatin1String("var/tmp/com.fernhollow.RingvanePro.log.txt"))
            << f.toStdString();
}

} // namespace

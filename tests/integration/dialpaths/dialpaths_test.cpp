// Every path a dial request can take, end to end: the dialled text enters CTCallDial of the
// dial handler on the in-memory phone (screen, carrier dialler, pauses), and the web service
// is the emulator running as a child process, with faults injected through its control API.
// Each row checks the pending flag afterwards, the call placed and what the user was shown.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "OutgoingCallHandler.h"
#include "foundation/PropertyList.h"
#include "http/CurlTransport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/prctl.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Runs a table of dialling scenarios against one service emulator that the whole suite shares. The
// fixture starts the emulator once and resets it before each row, because rows count requests and
// callbacks and switch faults on. A row then gets its own Phone, is arranged, dials, waits for the
// worker threads, acts on the alert if it has to, and only then has its flag, calls, screen and
// service state compared. The account below is the one the emulator serves, and Phone signs in to
// it.
const char *const kAccount = R"({
  "mailDomain": "example.com",
  "accounts": [{
    "email": "dialer@example.com",
    "password": "p@ss&word",
    "gvNumber": "16465550000",
    "balance": "$7.50",
    "accessNumbers": {"12125551212": "16465550100"}
  }]
})";

// Carrier calls must place this text exactly as typed, while the pending record holds the same
// number as 12125551212.
const QString kTyped = QStringLiteral("(212) 555-1212");
const QString kAccessNumber = QStringLiteral("16465550100");
// What offline dialling places for the values in setOffline(): (646) 555-0000 becomes 16465550000,
// the PIN 1234 becomes 1234#, and the target goes last as 12125551212#, with commas between the
// parts.
const QString kTones = QStringLiteral("16465550000,1234#,2,12125551212#");

// A screen entry has the form title|message|buttons, with the buttons joined by commas, so one
// string comparison checks an alert's text and its choices together.
QString notice(const char *message)
{
    return QStringLiteral("Ringvane Pro|") + QString::fromUtf8(message) + QStringLiteral("|Dismiss");
}
// The menu has neither title nor message, hence the two leading bars.
const QString kMenu = QStringLiteral("||GV Direct Dial,GV Call Back,GV Offline Dial,Carrier,Cancel");
const QString kWaiting = QStringLiteral("Ringvane Pro|Waiting for GV Call Back call ...|Dismiss,Cancel Call");

// The service emulator as a child process on a free loopback port.
class ServiceProcess {
public:
    // Returns true only once the service has written its base URL to the ready file. False covers
    // a config that can't be written, a process that doesn't start, one that exits early and one
    // that isn't ready in time.
    bool start(const QString &dir)
    {
        QFile config(dir + QStringLiteral("/accounts.json"));
        if (!config.open(QIODevice::WriteOnly) || config.write(kAccount) < 0)
            return false;
        // Closing flushes the JSON to disk, which has to happen before the child process reads it.
        config.close();
        const QString ready = dir + QStringLiteral("/ready");
        process_.setProgram(QStringLiteral(GV_SERVICE_PATH));
        process_.setArguments({QStringLiteral("--state-dir"), dir + QStringLiteral("/state"), QStringLiteral("--config"),
                               config.fileName(), QStringLiteral("--ready-file"), ready});
        process_.setStandardOutputFile(QProcess::nullDevice());
        // The service's error output appears in the test's own, so a failed start can be
        // diagnosed; its standard output is discarded.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A test that dies must not leave the service running.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start();
        if (!process_.waitForStarted(10000))
            return false;
        // Up to 600 tries 50 ms apart give the service about 30 seconds. The state check ends the
        // wait at once if the process has already exited.
        for (int i = 0; i < 600 && process_.state() == QProcess::Running; ++i) {
            QFile f(ready);
            if (f.open(QIODevice::ReadOnly)) {
                baseUrl_ = QString::fromUtf8(f.readAll()).trimmed();
                // The service's own CA certificate, which the HTTPS clients need to accept its
                // server certificate.
                caFile_ = dir + QStringLiteral("/state/ca.pem");
                return !baseUrl_.isEmpty();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Asks the service to end, allows it ten seconds, then kills it. The last wait collects a
    // killed process and has nothing to wait for after a normal exit.
    ~ServiceProcess()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    const QString &baseUrl() const { return baseUrl_; }
    const QString &caFile() const { return caFile_; }

private:
    QProcess process_;
    QString baseUrl_;
    QString caFile_;
};

// The emulator's control interface.
class Control {
public:
    // options() is static because it runs while the object is still being built.
    Control(QString baseUrl, const QString &caFile) : baseUrl_(std::move(baseUrl)), http_(options(caFile)) {}

    // True only for a received answer with status 200, so a row can assert that its fault or reset
    // really took effect before relying on it.
    bool post(const char *path, const QJsonObject &body)
    {
        rv::HttpRequest r;
        r.method = "POST";
        r.url = baseUrl_ + QLatin1String(path);
        r.headers = {{"Content-Type", "application/json"}};
        r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        const rv::HttpResponse response = http_.send(r);
        return response.received && response.status == 200;
    }
    // A body that isn't a JSON object gives an empty object, so callbacks() then returns an empty
    // array and requestsTo() returns 0 instead of failing.
    QJsonObject get(const char *path)
    {
        rv::HttpRequest r;
        r.url = baseUrl_ + QLatin1String(path);
        return QJsonDocument::fromJson(http_.send(r).body).object();
    }
    bool reset() { return post("/_control/reset", {}); }
    // Every request to the endpoint fails with status 500 until the next reset.
    bool fail(const char *endpoint)
    {
        return post("/_control/fault", {{"endpoint", QLatin1String(endpoint)}, {"kind", "status"}, {"status", 500},
                                        {"count", -1}});
    }
    QJsonArray callbacks() { return get("/_control/callbacks").value(QLatin1String("callbacks")).toArray(); }
    // Counts requests whose endpoint matches the whole string, query included: "/voice/m/x?m=call"
    // doesn't count a request logged as "/voice/m/x?m=sms".
    int requestsTo(const QString &endpoint)
    {
        int n = 0;
        for (const QJsonValue &v : get("/_control/requests").value(QLatin1String("requests")).toArray())
            n += v.toObject().value(QLatin1String("endpoint")).toString() == endpoint;
        return n;
    }

private:
    static rv::CurlTransport::Options options(const QString &caFile)
    {
        rv::CurlTransport::Options o;
        o.caFile = caFile;
        return o;
    }
    QString baseUrl_;
    rv::CurlTransport http_;
};

// One phone: in-memory platform, the real client over HTTPS, the dial handler.
struct Phone {
    // Builds the members in declaration order: the platform comes first because the client and the
    // rule handler are constructed from its services and paths.
    Phone(const QString &baseUrl, const QString &caFile, Control &service)
        : http(options(caFile)), gv(p.services, {baseUrl, QStringLiteral("example.com")}),
          autoRules(p.services.autoRulesPath), service(service)
    {
        // The transport goes into the services before the dial handler is built and before
        // anything can send a request.
        p.services.http = &http;
        handler = std::make_unique<OutgoingCallHandler>(p.services, gv, autoRules);
        gv.setUserName(QStringLiteral("dialer"));
        gv.setPassword(QStringLiteral("p@ss&word"));
        gv.setiPhoneNumber(QStringLiteral("212-555-0000"));
        gv.setCallbackNumber(QString()); // this phone
    }
    static rv::CurlTransport::Options options(const QString &caFile)
    {
        rv::CurlTransport::Options o;
        o.caFile = caFile;
        return o;
    }
    OutgoingCallHandler &h() { return *handler; }
    CallHistoryHandler &record() { return handler->callHistoryHandler(); }
    // Supplies both values offline dialling needs; kTones is the string that results from them.
    void setOffline()
    {
        h().setOfflineGVNumber(QStringLiteral("(646) 555-0000"));
        h().setOfflinePinCode(QStringLiteral("1234"));
    }
    // Taps a button by its title and waits for the work this starts, so the caller sees the
    // settled state. The result tells whether the tap succeeded, and rows assert it so that a
    // missing button can't pass unnoticed.
    bool tap(const char *title)
    {
        const bool tapped = p.alerts.tapTitle(QString::fromUtf8(title));
        h().waitForWorkers();
        return tapped;
    }

    // Members are destroyed in reverse order, so the handler goes before the rule handler, client,
    // transport and platform it was built on.
    testing_support::FakePlatform p;
    rv::CurlTransport http;
    GVInterface gv;
    AutoRuleHandler autoRules;
    Control &service;
    std::unique_ptr<OutgoingCallHandler> handler;
};

// One scenario. The test calls arrange, act and verify unconditionally and in that order around
// the dialling, so none of them may be an empty std::function, which would throw when called.
struct Row {
    const char *path;
    std::function<void(Phone &)> arrange;
    QString dialled;
    std::function<void(Phone &)> act; // after the request was handled: what the user taps
    DialMode flagAfter;
    QStringList placed;
    QStringList screen;
    std::function<void(Phone &)> verify; // the pending record and the service's side
};

// Fills the steps a row doesn't need.
void none(Phone &) {}

// Puts the default mode in place; most rows need nothing else.
std::function<void(Phone &)> mode(DialMode m, std::function<void(Phone &)> more = none)
{
    // Captures by value because the returned function is kept in kRows long after the parameters
    // are gone. The mode is set first, so the extra step can build on it or change it.
    return [m, more](Phone &ph) {
        ph.h().setDefaultDialMode(m);
        more(ph);
    };
}

void expectRecord(Phone &ph, const QString &target, const QString &access)
{
    EXPECT_EQ(ph.record().pendingTargetNumber(), target);
    EXPECT_EQ(ph.record().pendingAccessNumber(), access);
}

// Gives the state only when exactly one callback exists. Two callbacks read as "none" just as zero
// do, so an expected "pending" also proves that the call wasn't set up twice.
QString callbackState(Phone &ph)
{
    const QJsonArray cbs = ph.service.callbacks();
    return cbs.size() == 1 ? cbs.at(0).toObject().value(QLatin1String("state")).toString() : QStringLiteral("none");
}

// Where a row uses mode 7, the default mode is one the handler rejects, as ModeOutsideTheRange
// shows. A carrier call in such a row can therefore come only from the rule or the automatic list,
// not from the default.
const Row kRows[] = {
    {"NotTakenOver", mode(kDialModeGVDirect), QStringLiteral("411"), none, kDialModeNone, {QStringLiteral("411")}, {},
     none},
    {"FlagAlreadyTaken", mode(kDialModeCarrier, [](Phone &ph) { ph.record().testAndSetPendingGVCall(); }), kTyped, none,
     kDialModeReserved, {}, {notice("Unrecoverable Error - Please use the activator action to reset")},
     [](Phone &ph) { EXPECT_TRUE(ph.h().originalPhoneNumber().isNull()); }},
    {"CarrierBySettings", mode(kDialModeCarrier), kTyped, none, kDialModeReserved, {kTyped}, {}, none},
    {"CarrierByRule", mode(7,
                           [](Phone &ph) {
                               // The rules file has to exist before readDialRules() loads it.
                               rv::plist::writeFile(ph.p.services.rulesPath, QVariantMap{{QStringLiteral("1212"), 0}});
                               ph.h().readDialRules();
                           }),
     kTyped, none, kDialModeReserved, {kTyped}, {}, none},
    {"CarrierByAutoSet", mode(7,
                              [](Phone &ph) {
                                  // The list holds the number in its 11-digit form although the
                                  // user types it with punctuation, so the row also covers the
                                  // conversion before the lookup.
                                  rv::plist::writeFile(ph.p.services.autoRulesPath,
                                                       QVariantList{QStringLiteral("12125551212")});
                                  ph.h().setAutoDialMode(kDialModeCarrier);
                                  ph.autoRules.setEnableAutoDialRules(true);
                              }),
     kTyped, none, kDialModeReserved, {kTyped}, {}, none},
    {"CarrierByAskMenu", mode(kDialModeAsk), kTyped, [](Phone &ph) { ASSERT_TRUE(ph.tap("Carrier")); },
     kDialModeReserved, {kTyped}, {}, none},
    {"AskMenuShown", mode(kDialModeAsk), kTyped, none, kDialModeReserved, {}, {kMenu}, none},
    {"AskMenuCancel", mode(kDialModeAsk), kTyped, [](Phone &ph) { ASSERT_TRUE(ph.tap("Cancel")); }, kDialModeNone,
     {}, {}, none},
    {"ModeOutsideTheRange", mode(7), kTyped, none, kDialModeNone, {},
     {notice("Unknown Dial Mode - Should be selected in settings")}, none},
    {"DirectDialAccessNumberObtained", mode(kDialModeGVDirect), kTyped, none, kDialModeGVDirect, {kAccessNumber}, {},
     [](Phone &ph) {
         expectRecord(ph, QStringLiteral("12125551212"), kAccessNumber);
         // Exactly one request: the number is neither fetched twice nor retried.
         EXPECT_EQ(ph.service.requestsTo(QStringLiteral("/voice/m/x?m=call")), 1);
     }},
    {"DirectDialNoneBackupCarrier", mode(kDialModeGVDirect,
                                         [](Phone &ph) {
                                             // Only the access-number request fails; signing in
                                             // still works, so the row reaches the backup decision
                                             // through the last step.
                                             ASSERT_TRUE(ph.service.fail("/voice/m/x?m=call"));
                                             ph.h().setDirectDialBackupMode(kDialModeCarrier);
                                         }),
     kTyped, none, kDialModeReserved, {kTyped}, {}, none},
    {"DirectDialNoneBackupOffline", mode(kDialModeGVDirect,
                                         [](Phone &ph) {
                                             // No backup mode is set here, so the row also pins
                                             // down offline dialling as the backup that applies by
                                             // default.
                                             ASSERT_TRUE(ph.service.fail("/voice/m/x?m=call"));
                                             ph.setOffline();
                                         }),
     kTyped, none, kDialModeGVOffline, {kTones}, {},
     [](Phone &ph) { expectRecord(ph, QStringLiteral("12125551212"), kTones); }},
    {"DirectDialNoneOtherBackup", mode(kDialModeGVDirect,
                                       [](Phone &ph) {
                                           ASSERT_TRUE(ph.service.fail("/voice/m/x?m=call"));
                                           // Callback isn't accepted as a backup for direct dial:
                                           // nothing is placed, the flag is freed and the user
                                           // gets the notice.
                                           ph.h().setDirectDialBackupMode(kDialModeGVCallback);
                                       }),
     kTyped, none, kDialModeNone, {}, {notice("GV Direct Dial Access Number could not be obtained")}, none},
    {"CallbackNoValidNumber", mode(kDialModeGVCallback,
                                   [](Phone &ph) {
                                       // Both numbers have to be cleared, because an empty
                                       // callback number alone means this phone.
                                       ph.gv.setiPhoneNumber(QString());
                                       ph.gv.setCallbackNumber(QString());
                                   }),
     kTyped, none, kDialModeNone, {},
     {notice("Valid iPhone number or call back number is needed for call back dialing method")},
     [](Phone &ph) { EXPECT_EQ(callbackState(ph), QStringLiteral("none")); }},
    {"CallbackToThisPhone", mode(kDialModeGVCallback), kTyped, none, kDialModeGVCallback, {}, {kWaiting},
     [](Phone &ph) {
         // For a callback the recorded access number is the account's own Google Voice number, not
         // an entry from its access numbers.
         expectRecord(ph, QStringLiteral("12125551212"), QStringLiteral("16465550000"));
         EXPECT_EQ(callbackState(ph), QStringLiteral("pending"));
     }},
    {"CallbackToAnotherPhone",
     mode(kDialModeGVCallback, [](Phone &ph) { ph.gv.setCallbackNumber(QStringLiteral("310-555-0123")); }), kTyped,
     none, kDialModeNone, {}, {},
     [](Phone &ph) {
         // The call rings another phone, so this one has no incoming call to wait for: no record
         // is kept and the flag is free again.
         EXPECT_TRUE(ph.record().pendingTargetNumber().isNull());
         const QJsonArray cbs = ph.service.callbacks();
         // Must stop the check here if the count is wrong, since at(0) needs an element.
         ASSERT_EQ(cbs.size(), 1);
         EXPECT_TRUE(cbs.at(0).toObject().value(QLatin1String("forwardingNumber")).toString().contains(
             QLatin1String("3105550123")));
     }},
    {"CallbackSetupFailed",
     mode(kDialModeGVCallback, [](Phone &ph) { ASSERT_TRUE(ph.service.fail("/voice/call/connect/")); }), kTyped, none,
     kDialModeNone, {}, {notice("GV callback setup failed")}, none},
    {"CallbackCancelledAndConfirmed", mode(kDialModeGVCallback), kTyped,
     [](Phone &ph) { ASSERT_TRUE(ph.tap("Cancel Call")); }, kDialModeNone, {}, {notice("GV Call was cancelled.")},
     [](Phone &ph) { EXPECT_EQ(callbackState(ph), QStringLiteral("cancelled")); }},
    {"CallbackCancelFails", mode(kDialModeGVCallback), kTyped,
     [](Phone &ph) {
         // The fault is set only now, after the callback was set up, so just the cancelling fails.
         // The call is still pending at the service, and the flag has to keep saying so.
         ASSERT_TRUE(ph.service.fail("/voice/call/cancel/"));
         ASSERT_TRUE(ph.tap("Cancel Call"));
     },
     kDialModeGVCallback, {}, {notice("Failed cancelling the GV call.")},
     [](Phone &ph) { EXPECT_EQ(callbackState(ph), QStringLiteral("pending")); }},
    {"OfflineNumberInvalid",
     mode(kDialModeGVOffline,
          [](Phone &ph) {
              // With no offline number set and online lookup switched off there is no source for
              // the number. The PIN is valid, so the number alone causes the notice.
              ph.gv.setUseDataforAccessNumbers(false);
              ph.h().setOfflinePinCode(QStringLiteral("1234"));
          }),
     kTyped, none, kDialModeNone, {},
     {notice("Invalid GV Phone Number in settings or phone number could not be obtained for offline dialing. Enter "
             "it in settings.")},
     none},
    {"OfflineBothValid", mode(kDialModeGVOffline, [](Phone &ph) { ph.setOffline(); }), kTyped, none,
     kDialModeGVOffline, {kTones}, {}, [](Phone &ph) { expectRecord(ph, QStringLiteral("12125551212"), kTones); }},
};

} // namespace

// Shares one emulator among all rows, since starting a process for each would be slow; isolation
// comes from the reset in SetUp() and a new Phone in each test.
class DialPaths : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        service_ = new ServiceProcess;
        // A failed start leaves control_ null, which SetUp() reports as a failure in each row.
        if (dir_->isValid() && service_->start(dir_->path()))
            control_ = new Control(service_->baseUrl(), service_->caFile());
    }
    static void TearDownTestSuite()
    {
        // The service stops before the directory holding its state and certificate is removed.
        delete control_;
        delete service_;
        delete dir_;
        control_ = nullptr;
        service_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(control_, nullptr) << "the service emulator did not start";
        ASSERT_TRUE(control_->reset());
    }

    static QTemporaryDir *dir_;
    static ServiceProcess *service_;
    static Control *control_;
};

QTemporaryDir *DialPaths::dir_ = nullptr;
ServiceProcess *DialPaths::service_ = nullptr;
Control *DialPaths::control_ = nullptr;

TEST_P(DialPaths, FlagCallAndNotice)
{
    const Row &row = GetParam();
    Phone ph(service_->baseUrl(), service_->caFile(), *control_);
    row.arrange(ph);

    // Zero is expected for every row, even those that end in a notice, so the outcome has to be
    // read from the flag, the dialler and the screen.
    EXPECT_EQ(ph.h().CTCallDial(row.dialled), 0);
    // Alerts can come from worker threads, so act() would find nothing to tap if it ran earlier.
    ph.h().waitForWorkers();
    row.act(ph);

    EXPECT_EQ(ph.record().pendingDialMode(), row.flagAfter);
    EXPECT_EQ(ph.p.dialer.dialled(), row.placed);
    EXPECT_EQ(ph.p.screen(), row.screen);
    row.verify(ph);
}

// The path becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(AllPaths, DialPaths, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.path); });

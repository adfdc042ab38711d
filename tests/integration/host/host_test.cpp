// The host program as the emulated phone runs it: separate processes on the test's private
// session bus, driven only through the automation interface and the command line.
#include "ContractCheck.h"
#include "HostilePlists.h"
#include "NotificationRedirect.h"
#include "automation1proxy.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

namespace {

const QString kSpringBoard = QStringLiteral("com.apple.springboard");
const QString kMobilePhone = QStringLiteral("com.apple.mobilephone");
const QString kUnsnag = QStringLiteral("com.fernhollow.Unsnag");
const QString kReset = QLatin1String(notifications::kResetError);

QString bin(const char *name)
{
    return QStringLiteral(RINGVANE_BIN_DIR "/") + QLatin1String(name);
}

// A device root whose DynamicLibraries hold the plug-in (as the device setup installs it) and
// the probe library, which alerts at load and hooks CTCallDial in the home-screen host only.
class DeviceRoot {
public:
    // The directory is made first because QFile::copy does not create missing ones. The probe is
    // filed under a copy of the plug-in's own plist, so the same filter decides about both
    // libraries: a host that loads one loads the other.
    DeviceRoot()
    {
        const QDir libs(root.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries")));
        QDir().mkpath(libs.path());
        QFile::copy(QStringLiteral(UNSNAG_LIBRARY_PATH), libs.filePath(QStringLiteral("libUnsnag.so")));
        QFile::copy(QStringLiteral(UNSNAG_PLIST_PATH), libs.filePath(QStringLiteral("Unsnag.plist")));
        QFile::copy(QStringLiteral(LOADER_PROBE_PATH), libs.filePath(QStringLiteral("Probe.so")));
        QFile::copy(QStringLiteral(UNSNAG_PLIST_PATH), libs.filePath(QStringLiteral("Probe.plist")));
    }
    QString path() const { return root.path(); }

private:
    QTemporaryDir root;
};

// One ringvane-host process; stopped when the test ends.
class Host {
public:
    Host(const QString &bundleId, const QString &root) : bundleId_(bundleId)
    {
        // What the host writes to standard error goes straight to the test's own output, so its
        // messages can be read beside a failure.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // This returns before the host is up. A test calls waitReady() before it asks the host
        // anything.
        process_.start(bin("ringvane-host"), {QStringLiteral("--bundle-id"), bundleId, QStringLiteral("--root"), root,
                                              QStringLiteral("--modem"), QStringLiteral("none")});
    }
    // Asks the host to end, gives it ten seconds, then kills it. The last wait collects a killed
    // process, so that the QProcess is not destroyed with a running child and a later test can
    // start a host for the same role.
    ~Host()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(10000);
        }
    }

    // The name depends on the bundle alone, not on the root, so two hosts for one bundle compete
    // for the same name. Anything but the home screen maps to the MobilePhone name.
    QString service() const
    {
        return QStringLiteral("com.fernhollow.Ringvane.Host.") +
               (bundleId_ == kSpringBoard ? QStringLiteral("SpringBoard") : QStringLiteral("MobilePhone"));
    }

    QDBusMessage call(const QString &method, const QVariantList &args = {}) const
    {
        QDBusMessage m = QDBusMessage::createMethodCall(service(), QStringLiteral("/com/fernhollow/Ringvane/Automation1"),
                                                        QStringLiteral("com.fernhollow.Ringvane.Automation1"), method);
        m.setArguments(args);
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 60000);
    }
    QVariant value(const QString &method, const QVariantList &args = {}) const
    {
        const QDBusMessage reply = call(method, args);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method.toStdString() << ": "
                                                            << reply.errorMessage().toStdString();
        return reply.arguments().value(0);
    }

    // Readiness: the host answers Ping only once its libraries are loaded.
    bool waitReady()
    {
        QDeadlineTimer deadline(120000);
        // The loop also ends when the host exits, so one that fails at start does not use up the
        // full two minutes.
        while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
            if (QDBusConnection::sessionBus().interface()->isServiceRegistered(service()))
                return value(QStringLiteral("Ping")).toString() == bundleId_;
            QTest::qWait(50);
        }
        return false;
    }

    QJsonObject screen() const
    {
        // The host answers with JSON as text. If that text does not parse, the result is an empty
        // object, and alertTitles() then returns an empty list.
        return QJsonDocument::fromJson(value(QStringLiteral("Screen")).toString().toUtf8()).object();
    }
    QStringList alertTitles() const
    {
        // Titles keep the order of the host's array, where a newer alert comes later: after a dial
        // the list is "Probe loaded", "Dial intercepted".
        QStringList titles;
        for (const QJsonValue &a : screen().value(QStringLiteral("alerts")).toArray())
            titles << a.toObject().value(QStringLiteral("title")).toString();
        return titles;
    }

    QProcess &process() { return process_; }

private:
    QString bundleId_;
    QProcess process_;
};

// Returns the program's exit code, or -1 if it crashed or did not finish in time, which no test
// expects. The output channels are forwarded, so its messages appear in the test's output.
int runRingvane(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(bin("ringvane"), args);
    if (!p.waitForFinished(120000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Counts reset notifications reaching this process, as a tweak process would observe them.
struct ResetObserver {
    ResetObserver()
    {
        // The handler holds a plain pointer to this object, so the observer must live as long as
        // the registration does.
        rv::DBusDarwinCenter::shared().addObserver(kReset, [this](const QString &) { ++*count; });
    }
    std::shared_ptr<int> count = std::make_shared<int>(0);
};

class HostTest : public ::testing::Test {
protected:
    // One observer serves the whole suite and is not deleted. Its count runs on from test to test,
    // so a test compares with the value it read beforehand and not with zero.
    static void SetUpTestSuite() { observer = new ResetObserver; }
    static ResetObserver *observer; // handlers stay registered for the process's life
    int resets() const { return *observer->count; }
    DeviceRoot root;
};
ResetObserver *HostTest::observer = nullptr;

TEST_F(HostTest, HomeScreenHostLoadsItsLibrariesAndTheResetActionReachesObservers)
{
    Host springboard(kSpringBoard, root.path());
    ASSERT_TRUE(springboard.waitReady());

    // The probe ran at load: its alert is on screen, its hook and its observer are listed.
    EXPECT_EQ(springboard.alertTitles(), QStringList{"Probe loaded"});
    EXPECT_EQ(springboard.value(QStringLiteral("Hooks")).toStringList(), QStringList{"CTCallDial"});
    EXPECT_TRUE(springboard.value(QStringLiteral("ObservedNotifications"))
                    .toStringList()
                    .contains(QStringLiteral("com.fernhollow.LoaderProbeNotification")));

    // The user's bound action fires: the plug-in posts the reset system-wide.
    const int before = resets();
    EXPECT_TRUE(springboard.value(QStringLiteral("FireActivatorEvent"), {kUnsnag}).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(resets(), before + 1, 30000);
    EXPECT_FALSE(springboard.value(QStringLiteral("FireActivatorEvent"), {QStringLiteral("no.such.listener")}).toBool());

    // And from the command line.
    EXPECT_EQ(runRingvane({"device", "activator", "fire", kUnsnag}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(resets(), before + 2, 30000);
    EXPECT_EQ(runRingvane({"device", "activator", "fire", "no.such.listener"}), 1);
    EXPECT_EQ(runRingvane({"device", "activator", "fire"}), 2);

    // Dialling goes through the hooked CTCallDial.
    EXPECT_EQ(springboard.call(QStringLiteral("Dial"), {QStringLiteral("12125551212")}).type(),
              QDBusMessage::ReplyMessage);
    const QJsonArray alerts = springboard.screen().value(QStringLiteral("alerts")).toArray();
    ASSERT_EQ(alerts.size(), 2);
    EXPECT_EQ(alerts[1].toObject().value(QStringLiteral("title")).toString(), QStringLiteral("Dial intercepted"));
    EXPECT_EQ(alerts[1].toObject().value(QStringLiteral("message")).toString(), QStringLiteral("12125551212"));
    EXPECT_EQ(alerts[1].toObject().value(QStringLiteral("buttons")).toArray(), QJsonArray{"OK"});
    EXPECT_EQ(springboard.call(QStringLiteral("Dial"), {QStringLiteral(" ")}).type(), QDBusMessage::ErrorMessage);

    // Taps close the topmost alert first.
    EXPECT_TRUE(springboard.value(QStringLiteral("Tap"), {QStringLiteral("OK")}).toBool());
    EXPECT_EQ(springboard.alertTitles(), QStringList{"Probe loaded"});
    EXPECT_TRUE(springboard.value(QStringLiteral("Tap"), {QStringLiteral("OK")}).toBool());
    EXPECT_FALSE(springboard.value(QStringLiteral("Tap"), {QStringLiteral("OK")}).toBool());
    EXPECT_TRUE(springboard.alertTitles().isEmpty());

    // The screen renders: a PNG of the 320x568 screen.
    const QByteArray png = springboard.value(QStringLiteral("Screenshot")).toByteArray();
    QImage image;
    ASSERT_TRUE(image.loadFromData(png, "PNG"));
    EXPECT_EQ(image.size(), QSize(320, 568));

    // What it serves is its contract, nothing more or less.
    EXPECT_EQ(testing_support::contractDifferences(QDBusConnection::sessionBus(), springboard.service(),
                                                   QStringLiteral("com.fernhollow.Ringvane.Automation1.xml")),
              QStringList{});
}

TEST_F(HostTest, PhoneHostLoadsOnlyWhatItsFiltersSelectAndEachRoleRunsOnce)
{
    Host phone(kMobilePhone, root.path());
    ASSERT_TRUE(phone.waitReady());
    EXPECT_TRUE(phone.alertTitles().isEmpty());
    EXPECT_TRUE(phone.value(QStringLiteral("Hooks")).toStringList().isEmpty());
    EXPECT_FALSE(phone.value(QStringLiteral("FireActivatorEvent"), {kUnsnag}).toBool());
    // Without a home-screen host the command line has no one to ask.
    EXPECT_EQ(runRingvane({"device", "activator", "fire", kUnsnag}), 1);

    Host second(kMobilePhone, root.path());
    ASSERT_TRUE(second.process().waitForFinished(120000));
    EXPECT_EQ(second.process().exitCode(), 1);
    EXPECT_EQ(phone.value(QStringLiteral("Ping")).toString(), kMobilePhone);

    // The proxy generated from the contract drives it, with the contract's argument types.
    Automation1Proxy automation(phone.service(), QStringLiteral("/com/fernhollow/Ringvane/Automation1"),
                                QDBusConnection::sessionBus());
    EXPECT_EQ(automation.Ping().value(), kMobilePhone);
    const QString shot = root.path() + QStringLiteral("/var/mobile/Media/Screenshots/phone.png");
    EXPECT_TRUE(automation.SaveScreenshot(shot).value());
    EXPECT_EQ(QImage(shot).size(), QSize(320, 568));
    automation.Key(QStringLiteral("12*#+x")).waitForFinished();
    EXPECT_EQ(QJsonDocument::fromJson(automation.PhoneScreen().value().toUtf8())[QStringLiteral("numberField")].toString(),
              QStringLiteral("12*#+"));
    EXPECT_EQ(automation.ShowTab(QStringLiteral("nowhere")).value(), false);
    EXPECT_EQ(testing_support::contractDifferences(QDBusConnection::sessionBus(), phone.service(),
                                                   QStringLiteral("com.fernhollow.Ringvane.Automation1.xml")),
              QStringList{});
}

// The tweak as the hooking platform installs it, loaded into both hosts; which hooks and
// observers each host takes follows the settings at start.
namespace {
// Every key of the objects in a reply, at any depth (rows of lists included).
void collectKeys(const QJsonValue &value, QSet<QString> *keys)
{
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            keys->insert(it.key());
            collectKeys(it.value(), keys);
        }
    } else if (value.isArray()) {
        for (const QJsonValue &v : value.toArray())
            collectKeys(v, keys);
    }
}
} // namespace

TEST_F(HostTest, TheScreenDocStringsNameEveryKeyEitherHostReturns)
{
    const auto contract = testing_support::loadContract(QStringLiteral("com.fernhollow.Ringvane.Automation1.xml"));
    ASSERT_TRUE(contract);
    const rv::dbus::Interface *automation = contract->find(QStringLiteral("com.fernhollow.Ringvane.Automation1"));
    ASSERT_TRUE(automation);
    QString docs;
    for (const char *method : {"Screen", "PhoneScreen", "Recents"}) {
        const rv::dbus::Member *m = automation->find(rv::dbus::Member::Kind::Method, QLatin1String(method));
        ASSERT_TRUE(m) << method;
        docs += m->doc;
    }
    struct Case {
        QString bundleId;
        const char *method;
    } cases[] = {{kSpringBoard, "Screen"}, {kMobilePhone, "Screen"}, {kMobilePhone, "PhoneScreen"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundleId.toStdString() + " " + c.method);
        Host host(c.bundleId, root.path());
        ASSERT_TRUE(host.waitReady());
        QSet<QString> keys;
        collectKeys(QJsonDocument::fromJson(host.value(QLatin1String(c.method)).toString().toUtf8()).object(), &keys);
        EXPECT_TRUE(keys.contains(QStringLiteral("bundleId")));
        for (const QString &key : keys)
            EXPECT_TRUE(docs.contains(QLatin1Char('"') + key + QLatin1Char('"'))) << "undocumented key " << key.toStdString();
    }
}

// The tweak as the hooking platform installs it, loaded into both hosts; which hooks and
// observers each host takes follows the settings at start.
struct RolesCase {
    // When settingsFile is false no file is written at all and settings is ignored, which is a
    // different case from an empty file. The four lists are what each host must report, complete
    // and with nothing extra.
    const char *name;
    bool settingsFile;
    QVariantMap settings;
    QStringList homeHooks, homeObserved, phoneHooks, phoneObserved;
};

// GoogleTest finds this by argument type and prints the case's name in failure messages; otherwise
// it would dump the bytes of the struct.
void PrintTo(const RolesCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostRoles : public ::testing::TestWithParam<RolesCase> {};

QStringList sorted(QStringList l)
{
    // Works on its own copy. Observed names are compared without regard to order, hook names are
    // not.
    l.sort();
    return l;
}

TEST_P(HostRoles, HooksAndObserversFollowTheSettings)
{
    const RolesCase &c = GetParam();
    // A bare root is used here and not DeviceRoot, because the probe's own CTCallDial hook and
    // observer would appear in the lists being compared.
    QTemporaryDir root;
    const QDir libs(root.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries")));
    QDir().mkpath(libs.path());
    ASSERT_TRUE(QFile::copy(QStringLiteral(TWEAK_LIBRARY_PATH), libs.filePath(QStringLiteral("RingvanePro.so"))));
    ASSERT_TRUE(rv::plist::writeFile(
        libs.filePath(QStringLiteral("RingvanePro.plist")),
        QVariantMap{{QStringLiteral("Filter"), QVariantMap{{QStringLiteral("Bundles"), QVariantList{kSpringBoard, kMobilePhone}}}}}));
    // The file has to be in place before either host starts, since the choice of hooks is made at
    // load.
    if (c.settingsFile) {
        ASSERT_TRUE(rv::plist::writeFile(root.path() + QLatin1String("/var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"),
                                         c.settings));
    }

    // Both hosts are started before either is waited for, so they load side by side, as their
    // different bus names allow.
    Host home(kSpringBoard, root.path());
    Host phone(kMobilePhone, root.path());
    ASSERT_TRUE(home.waitReady());
    ASSERT_TRUE(phone.waitReady());
    // Hooks are compared unsorted, so the order of installation counts: CTCallDialWithID comes
    // before CTCallDial.
    EXPECT_EQ(home.value(QStringLiteral("Hooks")).toStringList(), c.homeHooks);
    EXPECT_EQ(sorted(home.value(QStringLiteral("ObservedNotifications")).toStringList()), sorted(c.homeObserved));
    EXPECT_EQ(phone.value(QStringLiteral("Hooks")).toStringList(), c.phoneHooks);
    EXPECT_EQ(sorted(phone.value(QStringLiteral("ObservedNotifications")).toStringList()), sorted(c.phoneObserved));
}

const QString kDialWithID = QStringLiteral("CTCallDialWithID");
const QString kDial = QStringLiteral("CTCallDial");
const QString kCopyAddress = QStringLiteral("CTCallCopyAddress");
const QString kDisplay = QStringLiteral("-[InCallController _updateCurrentCallDisplay]");
const QString kSettingsName = QLatin1String(notifications::kSettings);
const QString kOmni = QLatin1String(notifications::kOmniChange);
const QString kAuth = QLatin1String(notifications::kAuthCheck);
// In the cases below these names are expected exactly where the dialling hooks are: a host without
// the hooks does not observe them.
const QStringList kDialingNames{QLatin1String(notifications::kRulesChanged), QLatin1String(notifications::kAutoRulesChanged),
                                QLatin1String(notifications::kAccessNumberCacheChanged), kReset};

// With no file, both hosts take everything. With thisTweak off, the home screen keeps only the
// kOmni observer and the phone takes nothing. With omnigv off, the home screen loses its hooks and
// the dialling names, while the phone is the same as with no file. The case names become part of
// the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, HostRoles,
    ::testing::Values(
        RolesCase{"Missing", false, {}, {kDialWithID, kDial}, QStringList{kSettingsName, kAuth, kOmni} + kDialingNames,
                  {kDialWithID, kDial, kCopyAddress, kDisplay}, QStringList{kSettingsName} + kDialingNames},
        RolesCase{"TweakOff", true, {{QStringLiteral("thisTweak"), false}}, {}, {kOmni}, {}, {}},
        RolesCase{"OmniOff", true, {{QStringLiteral("omnigv"), false}}, {}, {kSettingsName, kAuth, kOmni},
                  {kDialWithID, kDial, kCopyAddress, kDisplay}, QStringList{kSettingsName} + kDialingNames}),
    [](const ::testing::TestParamInfo<RolesCase> &info) { return std::string(info.param.name); });

// Files that used to stop a host for good: a deep filter plist beside a library, a rules file
// that leads to an endless device, a FIFO for the recipients and for the log, a history nested
// past any stack, a cache of shared references. Both hosts start, skip what is broken, and
// still answer after the change notifications make them read the files again.
TEST(HostFiles, BothHostsStartAndStayUpOverHostileFiles)
{
    QTemporaryDir root;
    const QDir libs(root.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries")));
    const QDir prefs(root.filePath(QStringLiteral("var/mobile/Library/Preferences")));
    QDir().mkpath(libs.path());
    QDir().mkpath(prefs.path());
    QDir().mkpath(root.filePath(QStringLiteral("var/tmp")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TWEAK_LIBRARY_PATH), libs.filePath(QStringLiteral("RingvanePro.so"))));
    ASSERT_TRUE(rv::plist::writeFile(
        libs.filePath(QStringLiteral("RingvanePro.plist")),
        QVariantMap{{QStringLiteral("Filter"), QVariantMap{{QStringLiteral("Bundles"), QVariantList{kSpringBoard, kMobilePhone}}}}}));
    ASSERT_TRUE(QFile::copy(QStringLiteral(LOADER_PROBE_PATH), libs.filePath(QStringLiteral("Deep.so"))));
    const auto put = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(put(libs.filePath(QStringLiteral("Deep.plist")), testing_support::nestedXmlArrays(200000)));
    ASSERT_TRUE(rv::plist::writeFile(prefs.filePath(QStringLiteral("com.fernhollow.Ringvane.plist")),
                                     QVariantMap{{QStringLiteral("enableLogging"), true},
                                                 {QStringLiteral("cacheAccessNumbers"), true},
                                                 {QStringLiteral("automode"), 2}}));
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(prefs.filePath(QStringLiteral("com.fernhollow.RingvanePro.rules.plist"))).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(prefs.filePath(QStringLiteral("com.fernhollow.Chirpline.auto-rules.plist"))).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt"))).constData(), 0600), 0);
    ASSERT_TRUE(put(prefs.filePath(QStringLiteral("com.fernhollow.Ringvane.history.plist")), testing_support::binaryChain(100000)));
    ASSERT_TRUE(put(prefs.filePath(QStringLiteral("com.fernhollow.Tidekit.accessnumber-cache.plist")),
                    testing_support::binarySharedReferences(26)));

    Host home(kSpringBoard, root.path());
    Host phone(kMobilePhone, root.path());
    ASSERT_TRUE(home.waitReady());
    ASSERT_TRUE(phone.waitReady());
    EXPECT_TRUE(home.alertTitles().isEmpty()) << "the deep filter's library was not loaded";
    EXPECT_EQ(home.value(QStringLiteral("Hooks")).toStringList(), (QStringList{QStringLiteral("CTCallDialWithID"), QStringLiteral("CTCallDial")}));
    for (const char *name : {notifications::kRulesChanged, notifications::kAutoRulesChanged,
                             notifications::kAccessNumberCacheChanged, notifications::kSettings})
        rv::DBusDarwinCenter::shared().post(QLatin1String(name));
    EXPECT_EQ(home.value(QStringLiteral("Ping")).toString(), kSpringBoard);
    EXPECT_EQ(phone.value(QStringLiteral("Ping")).toString(), kMobilePhone);
    EXPECT_EQ(home.process().state(), QProcess::Running);
    EXPECT_EQ(phone.process().state(), QProcess::Running);
}

// Any peer may ask for a screenshot file: only NAME.png in the device's screenshots folder is
// written, a link at the file is replaced, and nothing else (the device's own files, a place
// outside through "..", a folder link or a file link) is touched.
TEST(HostFiles, ScreenshotsAreWrittenOnlyIntoTheScreenshotsFolder)
{
    DeviceRoot root;
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    const QDir r(root.path());
    const QDir shots(r.filePath(QStringLiteral("var/mobile/Media/Screenshots")));
    QDir().mkpath(shots.path());
    QDir().mkpath(r.filePath(QStringLiteral("var/mobile/Library/Preferences")));
    const QString settings = r.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"));
    {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("settings");
    }
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(shots.filePath(QStringLiteral("out"))).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(shots.filePath(QStringLiteral("planted.png"))).constData()), 0);
    Host home(kSpringBoard, root.path());
    ASSERT_TRUE(home.waitReady());

    struct Case {
        QString path;
        bool written;
    } cases[] = {
        {shots.filePath(QStringLiteral("shot.png")), true},
        {shots.filePath(QStringLiteral("planted.png")), true},
        {r.filePath(QStringLiteral("shot.png")), false},
        {settings, false},
        {r.filePath(QStringLiteral("var/run/ringvane/device.json")), false},
        {shots.filePath(QStringLiteral("notes.txt")), false},
        {shots.filePath(QStringLiteral(".png")), false},
        {victim, false},
        {outside.filePath(QStringLiteral("new.png")), false},
        {shots.filePath(QStringLiteral("../escape.png")), false},
        {shots.filePath(QStringLiteral("out/through-link.png")), false},
        {QStringLiteral("relative.png"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QDBusMessage reply = home.call(QStringLiteral("SaveScreenshot"), {c.path});
        if (!c.written) {
            EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
            EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
            EXPECT_FALSE(QFileInfo(c.path).isFile() && c.path != victim && c.path != settings);
            continue;
        }
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_TRUE(reply.arguments().value(0).toBool());
        const QFileInfo file(c.path);
        EXPECT_TRUE(file.isFile() && !file.isSymLink());
        QImage image;
        EXPECT_TRUE(image.load(c.path, "PNG"));
        EXPECT_EQ((file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther)).toInt(), 0);
    }
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("precious"));
    QFile s(settings);
    ASSERT_TRUE(s.open(QIODevice::ReadOnly));
    EXPECT_EQ(s.readAll(), QByteArray("settings"));
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("victim.txt")});
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(shots.filePath(QStringLiteral("../escape.png"))).absoluteFilePath()));
}

// Any peer may ask for screenshots again and again: past 1000 files in the folder a new one is
// refused (an existing one may still be replaced), so the disk does not fill.
TEST(HostFiles, ScreenshotsStopAtAThousandFiles)
{
    DeviceRoot root;
    const QDir shots(QDir(root.path()).filePath(QStringLiteral("var/mobile/Media/Screenshots")));
    QDir().mkpath(shots.path());
    for (int i = 0; i < 1000; ++i) {
        QFile f(shots.filePath(QStringLiteral("old-%1.png").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    Host home(kSpringBoard, root.path());
    ASSERT_TRUE(home.waitReady());
    const QDBusMessage refused = home.call(QStringLiteral("SaveScreenshot"), {shots.filePath(QStringLiteral("new.png"))});
    EXPECT_EQ(refused.errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
    EXPECT_FALSE(QFileInfo::exists(shots.filePath(QStringLiteral("new.png"))));
    const QDBusMessage replaced = home.call(QStringLiteral("SaveScreenshot"), {shots.filePath(QStringLiteral("old-7.png"))});
    ASSERT_EQ(replaced.type(), QDBusMessage::ReplyMessage) << replaced.errorMessage().toStdString();
    EXPECT_GT(QFileInfo(shots.filePath(QStringLiteral("old-7.png"))).size(), 0);
}

TEST(HostProgram, RefusesBadArguments)
{
    // The cases are no arguments, a bundle it does not serve, a root that does not exist and an
    // unknown option. All end with 2, apart from the 1 of a host whose role is already taken.
    for (const QStringList &args : {QStringList{}, QStringList{"--bundle-id", "com.example.other"},
                                    QStringList{"--bundle-id", "com.apple.springboard", "--root", "/no/such/dir"},
                                    QStringList{"--bundle-id", "com.apple.springboard", "--bogus"}}) {
        QProcess p;
        p.start(bin("ringvane-host"), args);
        ASSERT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
    }
}

} // namespace

// `ringvane settings` and `ringvane recipients` as separate processes under the test's private
// bus: the files they leave (read back with the property-list reader) and the notifications
// that reach an observer here.
#include "NotificationRedirect.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Drives the ringvane tool as a child process against a temporary device root and judges each
// command by its exit code and text, the property list it leaves on disk, and the notifications it
// posts on the bus. A test runs a command through ringvane(), reads the file back with settings()
// or the property-list reader, and collects what arrived through posted(). The journal behind
// posted() is shared by the whole process, while the device root and the read position belong to
// one test. Each posted() call consumes what it returns, so the place of those calls between
// commands decides which command a notification is credited to.
const QString kSettingsName = QLatin1String(notifications::kSettings);
const QString kOmni = QLatin1String(notifications::kOmniChange);
const QString kAuth = QLatin1String(notifications::kAuthCheck);
const QString kRecipients = QLatin1String(notifications::kAutoRulesChanged);
const QString kBarrier = QStringLiteral("test.settings.barrier");

// Every name the phone's readers observe, in arrival order, as this process sees them.
struct Journal {
    // The observers hold a pointer to this object, so it must stay at one address and outlive the
    // subscriptions. That is why the single instance is made on the heap and never deleted.
    Journal()
    {
        for (const QString &name : {kSettingsName, kOmni, kAuth, kRecipients, kBarrier})
            rv::DBusDarwinCenter::shared().addObserver(name, [this](const QString &n) { names << n; });
    }
    QStringList names;
};
Journal *g_journal = nullptr;

struct Outcome {
    // Stays -1 when the tool fails to start, crashes or runs past the time limit. The tests expect
    // 0 or 2, so none of those cases can pass for an ordinary result.
    int exit = -1;
    QString out;
    QString err;
};

class SettingsCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The suite can be set up more than once in a process, for example under --gtest_repeat.
        // The check keeps one journal and one set of observers.
        if (!g_journal)
            g_journal = new Journal; // observers stay for the process's life
    }

    Outcome ringvane(const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        // Starts from the full environment so the child still finds the private bus; only the
        // device root is replaced, which keeps its files inside this test's folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(RINGVANE_BIN_DIR "/ringvane"), args);
        p.write(input);
        // Closing the channel gives the child end of input, so a command that reads standard
        // input, such as one with --stdin, does not wait for more.
        p.closeWriteChannel();
        Outcome r;
        if (p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit)
            r.exit = p.exitCode();
        // Read even after a failed run, so that the assertion messages can show what the tool
        // managed to say.
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // The notifications that arrived since the last call. A name this process posts after the
    // tool has exited arrives after everything the tool posted, so waiting for it is enough.
    QStringList posted()
    {
        // Taken before the barrier is posted, so a barrier left in the journal by an earlier call
        // cannot end this wait. The returned slice starts at mark_ instead, because the tool's
        // notifications may have arrived before this call began.
        const qsizetype start = g_journal->names.size();
        rv::DBusDarwinCenter::shared().post(kBarrier);
        QDeadlineTimer deadline(30000);
        while (!g_journal->names.mid(start).contains(kBarrier) && !deadline.hasExpired())
            QTest::qWait(10);
        EXPECT_TRUE(g_journal->names.mid(start).contains(kBarrier)) << "the bus lost a notification";
        QStringList got = g_journal->names.mid(mark_);
        got.removeAll(kBarrier);
        // Moves past the barrier as well, so the next call begins with whatever arrives after this
        // point. Calling posted() and ignoring the result is therefore the way to discard earlier
        // notifications.
        mark_ = g_journal->names.size();
        return got;
    }

    QString settingsPath() const
    {
        return root.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"));
    }
    QString recipientsPath() const
    {
        return root.filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Chirpline.auto-rules.plist"));
    }
    // A missing or unreadable file also gives an empty map. Tests that must tell those apart look
    // at the file itself, by its existence or its bytes.
    QVariantMap settings() const { return rv::plist::readDictionary(settingsPath()).value_or(QVariantMap()); }

    // The journal still holds names from earlier tests while mark_ starts at 0 in each new
    // fixture. This first call moves the mark to the end, so a test sees only its own
    // notifications.
    void SetUp() override { posted(); }

    QTemporaryDir root;

private:
    qsizetype mark_ = 0;
};

struct SetCase {
    const char *key;
    const char *input;
    // Carries the expected type as well as the value: whole numbers are written as qint64 and
    // switches as bool, because the type is checked separately.
    QVariant stored;
};

TEST_F(SettingsCli, SetStoresEachKeyAsItsDeclaredTypeAndTellsThePhone)
{
    // Switch words are taken in any letter case, the spaces around a number are dropped (\" 3 \"
    // becomes 3), and an empty phone number is stored as an empty string instead of removing the
    // key.
    const SetCase cases[] = {
        {"enableLogging", "yes", true},
        {"thisTweak", "off", false},
        {"custom_gvdd", "1", true},
        {"answerCallback", "FALSE", false},
        {"useGoogleTalk", "On", true},
        {"defaultmode", "2", qint64(2)},
        {"automode", "-1", qint64(-1)},
        {"dirdialbackup", " 3 ", qint64(3)},
        {"username", "alice@example.com", QStringLiteral("alice@example.com")},
        // Text is inert data: stored exactly, never interpreted.
        {"password", "p w;$(touch pwned)'\"", QStringLiteral("p w;$(touch pwned)'\"")},
        {"phoneNumber", "", QStringLiteral("")},
    };
    for (const SetCase &c : cases) {
        // Arguments go to the child as separate strings with no shell in between, so the quotes
        // and the $(...) in the password row reach the tool exactly as written.
        const Outcome r = ringvane({"settings", "set", c.key, c.input});
        EXPECT_EQ(r.exit, 0) << c.key << ": " << r.err.toStdString();
        const QVariant v = settings().value(QLatin1String(c.key));
        // Comparing values alone is not enough: QVariant can call numbers of different types
        // equal, so a switch stored as the integer 1 could pass for true.
        EXPECT_EQ(v.typeId(), c.stored.typeId()) << c.key;
        EXPECT_EQ(v, c.stored) << c.key;
        EXPECT_EQ(posted(), QStringList{kSettingsName}) << c.key;
    }
    // The keys in the table are all different, so an equal count means each set kept the earlier
    // entries and added nothing of its own.
    EXPECT_EQ(settings().size(), qsizetype(std::size(cases)));
    // The child inherits this process's working directory, so a command run from the password text
    // would leave its file there. The device root is checked as the other likely place.
    EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("pwned"))));
}

TEST_F(SettingsCli, ModeNamesAreTakenBesideNumbersAndTheChangeIsReported)
{
    // Taken together the rows pin the names to numbers: carrier 0, direct 1, callback 2, offline
    // 3, ask 4 and none -1. Several keys repeat, so each pass must also replace the value the
    // previous one stored.
    const SetCase cases[] = {
        {"defaultmode", "direct", qint64(1)}, {"defaultmode", "ASK", qint64(4)},  {"automode", "none", qint64(-1)},
        {"automode", "callback", qint64(2)},  {"dirdialbackup", "offline", qint64(3)}, {"dirdialbackup", "carrier", qint64(0)},
    };
    for (const SetCase &c : cases) {
        const Outcome r = ringvane({"settings", "set", c.key, c.input});
        EXPECT_EQ(r.exit, 0) << c.key << ' ' << c.input << ": " << r.err.toStdString();
        EXPECT_EQ(settings().value(QLatin1String(c.key)), c.stored) << c.key << ' ' << c.input;
        EXPECT_TRUE(r.out.startsWith(QStringLiteral("set %1 = ").arg(QLatin1String(c.key)))) << r.out.toStdString();
    }
    EXPECT_EQ(ringvane({"settings", "set", "defaultmode", "1"}).out, QStringLiteral("set defaultmode = 1 (GV Direct Dial)\n"));
    posted();
}

// Every route of the ask menu switched off: the last switch says so, and how to undo it.
TEST_F(SettingsCli, AnAskMenuWithNoRouteLeftIsSaidWithTheWayBack)
{
    // custom_carrier is left out on purpose. It is not stored yet and still counts as offered, so
    // the note must stay away until it too is switched off below.
    for (const char *offer : {"custom_gvdd", "custom_gvcb", "custom_gvod"}) {
        const Outcome r = ringvane({"settings", "set", offer, "off"});
        EXPECT_FALSE(r.out.contains(QLatin1String("offers no route"))) << offer << ": " << r.out.toStdString();
    }
    const Outcome last = ringvane({"settings", "set", "custom_carrier", "off"});
    EXPECT_EQ(last.exit, 0);
    EXPECT_TRUE(last.out.contains(QLatin1String("note: the ask menu offers no route now"))) << last.out.toStdString();
    EXPECT_TRUE(last.out.contains(QLatin1String("settings set custom_carrier true"))) << last.out.toStdString();
    EXPECT_FALSE(ringvane({"settings", "set", "custom_carrier", "on"}).out.contains(QLatin1String("offers no route")));
}

struct Refusal {
    const char *key;
    const char *value;
    const char *reason;    // in the message
    // Forcing skips the check on the value but not the conversion to the key's type: a forced 9
    // for defaultmode is stored as the integer 9, not as text.
    QVariant forced;       // what --force stores
};

TEST_F(SettingsCli, ValuesThePhoneWouldRejectAreRefusedUnlessForced)
{
    // The limits differ by key: -1 is refused for defaultmode, while automode takes it as none.
    // 555-1212 fails for want of an area code.
    const Refusal cases[] = {
        {"defaultmode", "9", "not a dial mode", qint64(9)},
        {"defaultmode", "-1", "not a dial mode", qint64(-1)},
        {"automode", "5", "not a dial mode", qint64(5)},
        {"dirdialbackup", "-2", "not a dial mode", qint64(-2)},
        {"phoneNumber", "abc", "iPhone number should be a valid US phone number.", QStringLiteral("abc")},
        {"callbackNumber", "555-1212", "Callback phone Number should be a valid US phone number.", QStringLiteral("555-1212")},
        {"offlineGVNumber", "+44 20 7946 0000", "Offline phone Number should be a valid US phone number.",
         QStringLiteral("+44 20 7946 0000")},
        // Keyed as tones: a letter is no key of a PIN (and the PIN is never repeated).
        {"offlinePinCode", "12ab", "offlinePinCode takes digits only", QStringLiteral("12ab")},
        {"offlinePinCode", "43 21", "offlinePinCode takes digits only", QStringLiteral("43 21")},
    };
    for (const Refusal &c : cases) {
        // Taken anew on each pass because the forced set of the previous row stays in the file.
        // After row one, defaultmode is 9, and the refused -1 of row two must leave that 9 in
        // place.
        const QVariantMap before = settings();
        const Outcome refused = ringvane({"settings", "set", c.key, c.value});
        EXPECT_EQ(refused.exit, 2) << c.key << ' ' << c.value;
        EXPECT_TRUE(refused.err.contains(QLatin1String(c.reason))) << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(QLatin1String("--force"))) << refused.err.toStdString();
        if (qstrcmp(c.key, "offlinePinCode") == 0)
            EXPECT_FALSE(refused.err.contains(QLatin1String(c.value))) << "a secret is never echoed";
        EXPECT_EQ(settings(), before) << "nothing stored";
        // This call also clears the journal, so the check after the forced set counts only that
        // command's notification.
        EXPECT_TRUE(posted().isEmpty()) << "the phone is not told";

        const Outcome forced = ringvane({"settings", "set", "--force", c.key, c.value});
        EXPECT_EQ(forced.exit, 0) << forced.err.toStdString();
        EXPECT_EQ(settings().value(QLatin1String(c.key)), c.forced);
        EXPECT_EQ(posted(), QStringList{kSettingsName});
    }
    // What the phone accepts goes straight in, a blank number included (it means none).
    for (const QStringList &ok : {QStringList{"phoneNumber", "1 (415) 555-0142"}, QStringList{"callbackNumber", " "},
                                  QStringList{"offlineGVNumber", "+1 646 555 0000"}, QStringList{"offlinePinCode", "4321"}})
        EXPECT_EQ(ringvane(QStringList{"settings", "set"} + ok).exit, 0) << ok.join(' ').toStdString();
}

// Only automode and offlinePinCode are stored first, so the table covers a stored value, a default
// standing in for a missing one, a masked secret and a key with neither value nor default.
TEST_F(SettingsCli, GetTellsStoredOrDefaultAndKeysExplainEveryKey)
{
    ASSERT_EQ(ringvane({"settings", "set", "automode", "2"}).exit, 0);
    ASSERT_EQ(ringvane({"settings", "set", "offlinePinCode", "4321"}).exit, 0);
    struct Get {
        const char *key;
        const char *text; // human form
        bool set;
        // For username this is an explicit null. A missing \"value\" member would read as
        // undefined, which does not equal null, so the tool has to write the member even when
        // there is nothing to tell.
        QJsonValue value;
    };
    const Get gets[] = {
        {"automode", "2 (GV Call Back)\n", true, 2},
        {"defaultmode", "4 (Ask Before Dialing) (not set: the phone's default)\n", false, 4},
        {"evalDialRules", "true (not set: the phone's default)\n", false, true},
        {"offlinePinCode", "********\n", true, "********"},
        {"username", "(not set)\n", false, QJsonValue::Null},
    };
    for (const Get &g : gets) {
        const Outcome text = ringvane({"settings", "get", g.key});
        EXPECT_EQ(text.exit, 0) << g.key;
        EXPECT_EQ(text.out, QLatin1String(g.text)) << g.key;
        const Outcome json = ringvane({"settings", "get", "--json", g.key});
        const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
        EXPECT_EQ(o.value("key").toString(), QLatin1String(g.key));
        EXPECT_EQ(o.value("set").toBool(), g.set) << g.key;
        EXPECT_EQ(o.value("value"), g.value) << g.key << ": " << json.out.toStdString();
    }
    EXPECT_FALSE(ringvane({"settings", "get", "offlinePinCode"}).out.contains(QLatin1String("4321")));
    EXPECT_EQ(ringvane({"settings", "get", "nosuchkey"}).exit, 2);

    const Outcome keys = ringvane({"settings", "keys"});
    EXPECT_EQ(keys.exit, 0);
    for (const char *expected : {"defaultmode", "4 (Ask Before Dialing)", "offlinePinCode", "dial mode used when no rule",
                                 "carrier", "GV Direct Dial", "none"})
        EXPECT_TRUE(keys.out.contains(QLatin1String(expected))) << expected;
    const QJsonObject keysJson = QJsonDocument::fromJson(ringvane({"settings", "keys", "--json"}).out.toUtf8()).object();
    // Exact counts: adding a settings key or a mode to the listing means changing these numbers
    // too.
    EXPECT_EQ(keysJson.value("keys").toArray().size(), 23);
    EXPECT_EQ(keysJson.value("modes").toArray().size(), 5);
    posted();
}

TEST_F(SettingsCli, EmptyListsSaySo)
{
    EXPECT_EQ(ringvane({"recipients", "list"}).out, QStringLiteral("no recipients\n"));
    EXPECT_TRUE(ringvane({"settings", "show"}).out.startsWith(QLatin1String("no settings stored")));
    EXPECT_EQ(QJsonDocument::fromJson(ringvane({"recipients", "list", "--json"}).out.toUtf8()).array(), QJsonArray());
    EXPECT_EQ(QJsonDocument::fromJson(ringvane({"settings", "show", "--json"}).out.toUtf8()).object(), QJsonObject());
}

// The exit code and message are checked per command, but the files and notifications only once at
// the end. That is enough because the device root starts without either file and the journal keeps
// everything posted since the test began.
TEST_F(SettingsCli, BadKeysValuesAndUsageChangeNothing)
{
    const QStringList bad[] = {
        {"settings", "set", "enableLogging", "maybe"},
        {"settings", "set", "defaultmode", "two"},
        {"settings", "set", "defaultmode", "99999999999"},
        {"settings", "set", "nosuchkey", "1"},
        {"settings", "unset", "nosuchkey"},
        {"settings", "set", "username"},
        {"settings", "show", "--yaml"},
        {"settings"},
        {"recipients", "add", "hello"},
        {"recipients", "add", "911"},        // the phone always leaves it to the carrier
        {"recipients", "add", "2125551212", "411"}, // nothing added when one of them cannot be
        {"recipients", "add"},
        {"recipients", "list", "12125551212"},
    };
    for (const QStringList &args : bad) {
        const Outcome r = ringvane(args);
        EXPECT_EQ(r.exit, 2) << args.join(' ').toStdString();
        EXPECT_FALSE(r.err.isEmpty()) << args.join(' ').toStdString();
    }
    EXPECT_FALSE(QFile::exists(settingsPath()));
    EXPECT_FALSE(QFile::exists(recipientsPath()));
    EXPECT_TRUE(posted().isEmpty());
}

TEST_F(SettingsCli, OmniAndAuthNotificationsOnlyWhenTheirSwitchChanges)
{
    struct Step {
        QStringList args;
        QStringList expected;
    };
    // The steps build on each other and must stay in this order. What counts is the effective
    // value: omnigv is on when absent, so storing true changes nothing, false does, \"no\" repeats
    // false, and unset turns it on again. For authcheck, absent counts as off, so both setting
    // true and unsetting announce a change. The settings notification comes first in every list.
    const Step steps[] = {
        {{"settings", "set", "omnigv", "true"}, {kSettingsName}}, // absent already means on
        {{"settings", "set", "omnigv", "false"}, {kSettingsName, kOmni}},
        {{"settings", "set", "omnigv", "no"}, {kSettingsName}},
        {{"settings", "unset", "omnigv"}, {kSettingsName, kOmni}},
        {{"settings", "set", "authcheck", "true"}, {kSettingsName, kAuth}},
        {{"settings", "set", "username", "bob"}, {kSettingsName}},
        {{"settings", "unset", "authcheck"}, {kSettingsName, kAuth}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(ringvane(s.args).exit, 0) << s.args.join(' ').toStdString();
        EXPECT_EQ(posted(), s.expected) << s.args.join(' ').toStdString();
    }
    // Both switches were unset again, so their keys must be gone from the file and not merely hold
    // their default values.
    EXPECT_EQ(settings(), (QVariantMap{{"username", "bob"}}));
}

TEST_F(SettingsCli, ShowMasksSecretsInBothForms)
{
    ASSERT_EQ(ringvane({"settings", "set", "username", "bob"}).exit, 0);
    // The password comes through standard input, and the newline that ends the line must not
    // become part of it, as the stored value below shows.
    ASSERT_EQ(ringvane({"settings", "set", "password", "--stdin"}, "hunter2\n").exit, 0);
    ASSERT_EQ(ringvane({"settings", "set", "offlinePinCode", "4321"}).exit, 0);
    ASSERT_EQ(ringvane({"settings", "set", "cacheAccessNumbers", "on"}).exit, 0);
    // The real text is in the file, so the asterisks checked below come from the display and have
    // not replaced the password itself.
    EXPECT_EQ(settings().value(QStringLiteral("password")), QStringLiteral("hunter2"));

    const Outcome text = ringvane({"settings", "show"});
    EXPECT_EQ(text.exit, 0);
    EXPECT_TRUE(text.out.contains(QStringLiteral("username = bob\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("password = ********\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("offlinePinCode = ********\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("cacheAccessNumbers = true\n")));
    EXPECT_FALSE(text.out.contains(QStringLiteral("hunter2")));
    EXPECT_FALSE(text.out.contains(QStringLiteral("4321")));

    const Outcome json = ringvane({"settings", "show", "--json"});
    EXPECT_EQ(json.exit, 0);
    const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(o.value(QStringLiteral("password")).toString(), QStringLiteral("********"));
    EXPECT_EQ(o.value(QStringLiteral("offlinePinCode")).toString(), QStringLiteral("********"));
    EXPECT_EQ(o.value(QStringLiteral("username")).toString(), QStringLiteral("bob"));
    // JSON output keeps the value's type: a switch is a true boolean there, not the word \"true\"
    // as in the text form.
    EXPECT_TRUE(o.value(QStringLiteral("cacheAccessNumbers")).isBool());
    EXPECT_FALSE(json.out.contains(QStringLiteral("hunter2")));
}

TEST_F(SettingsCli, KeepsWhatItDoesNotKnowAndLeavesABrokenFileAlone)
{
    // Written directly, so the file holds a key the tool has no declaration for. Setting another
    // key must carry it through the rewrite.
    ASSERT_TRUE(rv::plist::writeFile(settingsPath(), QVariantMap{{"futureKey", 7}, {"defaultmode", 1}}));
    ASSERT_EQ(ringvane({"settings", "set", "defaultmode", "3"}).exit, 0);
    EXPECT_EQ(settings(), (QVariantMap{{"futureKey", qint64(7)}, {"defaultmode", qint64(3)}}));
    EXPECT_TRUE(ringvane({"settings", "show"}).out.contains(QStringLiteral("futureKey = 7")));
    // Discards the notification of the successful set above, so the empty check at the end speaks
    // for the refused commands alone.
    posted();

    const QByteArray broken = "<?xml version=\"1.0\"?><plist><dict><key>username";
    {
        // The inner block closes the file, and so flushes it, before the tool is started to read
        // it.
        QFile f(settingsPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(broken);
    }
    // Each says why; only the writer says it left the file alone.
    const QString why = settingsPath() + QStringLiteral(" is unreadable: it is not a property list (damaged or cut short)");
    const struct {
        QStringList args;
        QString err;
    } refusals[] = {
        {{"settings", "set", "username", "x"}, QStringLiteral("ringvane: %1; not changed\n").arg(why)},
        {{"settings", "show"}, QStringLiteral("ringvane: %1\n").arg(why)},
        {{"settings", "get", "username"}, QStringLiteral("ringvane: %1\n").arg(why)},
    };
    for (const auto &r : refusals) {
        const Outcome o = ringvane(r.args);
        EXPECT_EQ(o.exit, 2) << r.args.join(' ').toStdString();
        EXPECT_EQ(o.err, r.err) << r.args.join(' ').toStdString();
    }
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compared byte for byte, since settings() would give an empty map for this file whether or
    // not it had been touched.
    EXPECT_EQ(f.readAll(), broken);
    EXPECT_TRUE(posted().isEmpty());
}

TEST_F(SettingsCli, RecipientsAreStoredCanonicalOnceEachAndChangesAreAnnounced)
{
    // The first and third spellings are the same number: 2125551212 gains a leading 1 and becomes
    // 12125551212, while 1-310-555-1234 only loses its dashes. Three arguments therefore give two
    // entries, in the order first seen, and one notification for the whole command.
    Outcome r = ringvane({"recipients", "add", "(212) 555-1212", "1-310-555-1234", "212.555.1212"});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(rv::plist::readArray(recipientsPath()), (QVariantList{"12125551212", "13105551234"}));
    EXPECT_EQ(posted(), QStringList{kRecipients});

    // Nothing new: no write, no notification.
    EXPECT_EQ(ringvane({"recipients", "add", "+1 212 555 1212"}).exit, 0);
    EXPECT_TRUE(posted().isEmpty());

    r = ringvane({"recipients", "list"});
    EXPECT_EQ(r.exit, 0);
    // Stored form first (what remove takes), then as the phone shows it.
    EXPECT_EQ(r.out, QStringLiteral("12125551212  (212) 555-1212\n13105551234  (310) 555-1234\n"));

    // Removal takes other spellings too: the number is brought to its stored form before it is
    // looked up.
    EXPECT_EQ(ringvane({"recipients", "remove", "212-555-1212"}).exit, 0);
    EXPECT_EQ(rv::plist::readArray(recipientsPath()), (QVariantList{"13105551234"}));
    EXPECT_EQ(posted(), QStringList{kRecipients});

    // A file another writer left as something else is not replaced; listing it changes nothing
    // either, and does not say it did.
    ASSERT_TRUE(rv::plist::writeFile(recipientsPath(), QVariantMap{{"not", "a list"}}));
    // This file is a valid property list of the wrong kind, so the reason differs from the one for
    // a damaged file. The add still has to refuse, since writing a list would destroy the
    // dictionary.
    const QString why = recipientsPath() + QStringLiteral(" is unreadable: it holds a dictionary, not a list");
    r = ringvane({"recipients", "add", "12125551212"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, QStringLiteral("ringvane: %1; not changed\n").arg(why));
    r = ringvane({"recipients", "list"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, QStringLiteral("ringvane: %1\n").arg(why));
    EXPECT_EQ(rv::plist::readDictionary(recipientsPath()), (QVariantMap{{"not", "a list"}}));
    EXPECT_TRUE(posted().isEmpty());
}

} // namespace

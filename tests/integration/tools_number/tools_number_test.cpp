/*
 * Runs the command-line tool as a separate process and checks its exit code, stdout and stderr.
 * The fixture gives each test an empty temporary folder and passes it to the tool as its root. A
 * test first writes the property lists it needs there or elsewhere on disk, then calls run(), so a
 * later run in the same test sees whatever files earlier steps left. JSON output is checked field
 * by field, table and prose output by fragments, and unusable input must end in exit code 2 with
 * the reason on stderr.
 */
#include "HostilePlists.h"
#include "foundation/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

struct ToolRun {
    // Stays -1 when the tool did not start, did not finish in time or crashed, so a check for 0 or
    // 2 fails in those cases too.
    int exitCode = -1;
    QList<QJsonObject> lines; // with --json: the objects of the one document stdout holds
    QByteArray out;
    QByteArray err;
};

class RingvaneTool : public ::testing::Test {
protected:
    ToolRun run(const QStringList &args)
    {
        // Destroying a QProcess kills a child that still runs, so the early return on a timeout
        // leaves no process behind.
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("RINGVANE_ROOT", root.path()); // the device's own rules file lives here
        process.setProcessEnvironment(env);
        // The arguments go over as a list without a shell, so "(212) 555-1212" arrives as one
        // argument with its spaces and brackets.
        process.start(QStringLiteral(RINGVANE_CLI), args);
        ToolRun r;
        if (!process.waitForFinished(30000))
            return r;
        // exitCode() means nothing after a crash, hence the look at exitStatus() first.
        r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        r.out = process.readAllStandardOutput();
        r.err = process.readAllStandardError();
        // Text that is not JSON gives a null document whose array is empty, so lines is simply
        // empty after a run without --json. That is why tests assert the size of lines before they
        // index it.
        const QJsonDocument document = QJsonDocument::fromJson(r.out);
        for (const QJsonValue &v : document.array())
            r.lines << v.toObject();
        return r;
    }
    QString rulesFile(const QVariantMap &rules)
    {
        const QString path = root.filePath("rules.plist");
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a QString; a failed write is recorded and the test goes on.
        EXPECT_TRUE(rv::plist::writeFile(path, rules));
        return path;
    }
    // googletest builds a new fixture object for each test, so no files carry over from one test
    // to the next. The folder is removed with the fixture.
    QTemporaryDir root;
};

TEST_F(RingvaneTool, NumberJsonGivesEveryForm)
{
    const ToolRun r = run({"number", "--json", "(212) 555-1212", "+44 20 7946 0000", "911", "12345", "555-1212"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    ASSERT_EQ(r.lines.size(), 5) << r.out.constData();
    struct Expect {
        const char *input;
        int type;
        bool call, sms;
        const char *canonical, *international;
    };
    // A ten-digit number gains a leading 1, and the international form puts a plus before that.
    // For +44 20 7946 0000 the canonical form replaces the plus with 011. The last three inputs
    // come back unchanged in both forms, even with the hyphen in 555-1212.
    const Expect expected[] = {
        {"(212) 555-1212", 2, true, true, "12125551212", "+12125551212"},
        {"+44 20 7946 0000", 3, true, true, "011442079460000", "+442079460000"},
        {"911", 1, false, false, "911", "911"},
        {"12345", 4, false, true, "12345", "12345"},
        {"555-1212", 0, false, false, "555-1212", "555-1212"},
    };
    for (int i = 0; i < 5; ++i) {
        const QJsonObject &o = r.lines[i];
        const Expect &e = expected[i];
        EXPECT_EQ(o.value("input").toString(), e.input);
        // A missing or non-numeric type reads as -9, which no row expects; with the usual fallback
        // of 0 the last row would pass without the field.
        EXPECT_EQ(o.value("type").toInt(-9), e.type) << e.input;
        // toBool() also gives false for a missing field, so the 911 row would pass without this
        // check of the kind.
        EXPECT_TRUE(o.value("call").isBool());
        EXPECT_EQ(o.value("call").toBool(), e.call) << e.input;
        EXPECT_EQ(o.value("sms").toBool(), e.sms) << e.input;
        EXPECT_EQ(o.value("canonical").toString(), e.canonical);
        EXPECT_EQ(o.value("international").toString(), e.international);
    }
}

TEST_F(RingvaneTool, HumanTableHasHeaderAndRows)
{
    // After "--" the lone "-" is taken as an input, not an option, so two inputs and the header
    // make three rows.
    const ToolRun r = run({"number", "212.555.1212", "--", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    // Without trimmed() the final newline would add an empty fourth element.
    const QList<QByteArray> rows = r.out.trimmed().split('\n');
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].startsWith("INPUT")) << rows[0].constData();
    EXPECT_TRUE(rows[1].contains("12125551212") && rows[1].contains("+12125551212")) << rows[1].constData();
    // The dots in the input keep it from matching the searched digits, so the first hit in the row
    // is the canonical cell.
    EXPECT_EQ(rows[0].indexOf("CANONICAL"), rows[1].indexOf("12125551212")); // columns line up
}

TEST_F(RingvaneTool, ExplainReportsDecidingRule)
{
    // The longest key that starts the canonical number decides. 12125551212 begins with 1, 12 and
    // 1212, so 1212 wins; 12135550000 stops at 12. Keys are held against the canonical form, not
    // the typed one: +1 310 555 1234 becomes 13105551234 and falls to rule 1, not to rule 3.
    const QString rules = rulesFile({{"1", qint64(0)}, {"12", qint64(-1)}, {"1212", qint64(1)}, {"011", qint64(3)},
                                     {"3", qint64(2)}, {"4", qint64(2)}});
    const ToolRun r = run({"rules", "explain", "--json", "--rules", rules, "(212) 555-1212", "1 (213) 555-0000",
                       "+44 20 7946 0000", "911", "2125", "+1 310 555 1234"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    ASSERT_EQ(r.lines.size(), 6) << r.out.constData();
    struct Expect {
        const char *canonical;
        // Mode -1 comes both from rule 12 and from having no rule, so only this field tells the
        // two apart.
        const char *rule; // nullptr: null
        int mode;
    };
    // The rule that decides is one object, as `rules list` gives it.
    const Expect expected[] = {
        {"12125551212", "1212", 1}, {"12135550000", "12", -1}, {"011442079460000", "011", 3},
        {"911", nullptr, -1},       {"2125", nullptr, -1},      {"13105551234", "1", 0},
    };
    for (int i = 0; i < 6; ++i) {
        const QJsonObject &o = r.lines[i];
        EXPECT_EQ(o.value("canonical").toString(), expected[i].canonical);
        if (expected[i].rule) {
            EXPECT_EQ(o.value("rule")["key"].toString(), expected[i].rule) << expected[i].canonical;
            EXPECT_EQ(o.value("rule")["mode"].toInt(-9), expected[i].mode) << expected[i].canonical;
        } else {
            // A missing member would be undefined rather than null, so this demands that the tool
            // writes an explicit null.
            EXPECT_TRUE(o.value("rule").isNull()) << expected[i].canonical;
        }
        EXPECT_EQ(o.value("mode").toInt(-9), expected[i].mode) << expected[i].canonical;
    }

    // Also covers the joined form of the option, with an equals sign, next to the separate form
    // used above.
    const ToolRun human = run({"rules", "explain", "--rules=" + rules, "911"});
    ASSERT_EQ(human.exitCode, 0);
    EXPECT_TRUE(human.out.contains("not routed (carrier)")) << human.out.constData();
}

TEST_F(RingvaneTool, DefaultRulesFileUnderDeviceRoot)
{
    // Missing: no rules, not an error.
    ToolRun r = run({"rules", "explain", "--json", "2125551212"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    ASSERT_EQ(r.lines.size(), 1);
    EXPECT_TRUE(r.lines[0].value("rule").isNull());

    ASSERT_TRUE(rv::plist::writeFile(root.filePath("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist"),
                                     QVariantMap{{"1212", qint64(2)}, {"1", qint64(4)}}));
    r = run({"rules", "explain", "--json", "2125551212"});
    ASSERT_EQ(r.lines.size(), 1);
    // Both keys start 12125551212; the longer one must win although rule 1 is listed first below.
    EXPECT_EQ(r.lines[0].value("rule")["key"].toString(), "1212");
    EXPECT_EQ(r.lines[0].value("mode").toInt(), 2);

    r = run({"rules", "list", "--json"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 2);
    EXPECT_EQ(r.lines[0].value("key").toString(), "1");
    EXPECT_EQ(r.lines[0].value("modeName").toString(), "Ask Before Dialing");
    EXPECT_EQ(r.lines[1].value("modeName").toString(), "GV Call Back");
}

// A rule no call can start with is named under the list, as Lanternbook names it; the JSON
// keeps the one shape of a rule.
TEST_F(RingvaneTool, RulesListNamesARuleThatNeverMatches)
{
    // The root is still empty at this point, so the write succeeds only if writeFile creates the
    // parent folders as well.
    ASSERT_TRUE(rv::plist::writeFile(root.filePath("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist"),
                                     QVariantMap{{"0207946", qint64(0)}, {"1212", qint64(2)}, {"911", qint64(1)}}));
    ToolRun r = run({"rules", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    const QString out = QString::fromUtf8(r.out);
    EXPECT_TRUE(out.contains(QLatin1String("note: the rule 0207946 never matches a call: the phone turns a number dialled with a "
                                           "leading 0"))) << r.out.constData();
    EXPECT_TRUE(out.contains(QLatin1String("note: the rule 911 never matches a call: 911 is a service number"))) << r.out.constData();
    EXPECT_FALSE(out.contains(QLatin1String("rule 1212 never"))) << r.out.constData();
    r = run({"rules", "list", "--json"});
    ASSERT_EQ(r.lines.size(), 3);
    // keys() comes back sorted and the whole list is compared, so an extra field, such as one
    // carrying the note, would fail here.
    EXPECT_EQ(r.lines[0].keys(), (QStringList{"key", "mode", "modeName"}));
}

TEST_F(RingvaneTool, BrokenDeviceRulesFileIsReportedNotTakenForNoRules)
{
    const QString path = root.filePath("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist");
    ASSERT_TRUE(rv::plist::writeFile(path, QVariantMap{{"1212", qint64(2)}}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray whole = file.readAll();
    file.resize(whole.size() / 2); // cut short, as a crash mid-copy leaves it
    file.close();
    // Both subcommands read the same default file, and neither may fall back to the answer it
    // gives for a missing one.
    for (const QStringList &args : {QStringList{"rules", "list"}, QStringList{"rules", "explain", "2125551212"}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("is unreadable: it is not a property list (damaged or cut short)")) << r.err.constData();
        EXPECT_TRUE(r.err.contains(path.toUtf8())) << r.err.constData();
        EXPECT_FALSE(r.out.contains("no rules")) << r.out.constData();
    }
}

// A rules file that cannot be read is named with its reason, the one the editor gives: each
// kind of file that is not a dictionary of rules is told apart, and one built to exhaust the
// reader is refused unparsed.
TEST_F(RingvaneTool, UnreadableRulesFileIsNamedWithItsReason)
{
    struct Case {
        const char *name;
        QByteArray bytes; // null: made by `make`
        const char *reason;
        // The default lets the rows below that only need bytes leave this out. The loop chooses by
        // whether make is set, not by whether bytes is null, so the "empty" row really writes a
        // file of zero length.
        std::function<bool(const QString &)> make = {};
    } cases[] = {
        {"missing", {}, "is missing", [](const QString &) { return true; }},
        {"a FIFO", {}, "is unreadable: it is not a regular file",
         [](const QString &p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"a folder", {}, "is unreadable: it is a folder", [](const QString &p) { return QDir().mkpath(p); }},
        {"empty", "", "is unreadable: it is empty"},
        {"cut short", "<?xml version=\"1.0\"?><plist><dict><key>1212</key>",
         "is unreadable: it is not a property list (damaged or cut short)"},
        {"a list", rv::plist::toXml(QVariantList{QStringLiteral("1212")}), "is unreadable: it holds a list, not a dictionary"},
        {"nested 65 deep", testing_support::binaryChainMetFromItsEnd(65),
         "is unreadable: it nests lists and dictionaries more than 64 deep"},
        {"rules sharing one big value", testing_support::binaryKeysSharingOneLeaf(1000, 16384),
         "is unreadable: its shared entries would cost more than the reader allows once copied"},
        {"a list that holds itself", testing_support::binaryCycle(), "is unreadable: it holds itself"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps the FIFO or directory made for one from standing in the way
        // of the next.
        QTemporaryDir dir;
        const QString path = dir.filePath("rules.plist");
        if (c.make) {
            ASSERT_TRUE(c.make(path));
        } else {
            // The file object ends with this block, which flushes and closes it before the tool
            // starts reading.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.bytes);
        }
        // Opening a FIFO for reading normally blocks until a writer comes. A tool that did so
        // before looking at the kind of file would hang until run() gives up after 30 seconds with
        // exit code -1.
        const ToolRun r = run({"rules", "list", "--rules", path});
        EXPECT_EQ(r.exitCode, 2);
        // The whole of stderr is compared, so a second line or a different wording of the path
        // fails as well.
        EXPECT_EQ(r.err, "ringvane: rules file '" + QFile::encodeName(path) + "' " + c.reason + "\n");
        EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
    }
}

TEST_F(RingvaneTool, ExplainSaysWhenThePhoneLeavesTheRulesOff)
{
    ASSERT_TRUE(rv::plist::writeFile(root.filePath("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist"),
                                     QVariantMap{{"1212", qint64(2)}}));
    ASSERT_TRUE(rv::plist::writeFile(root.filePath("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist"),
                                     QVariantMap{{"evalDialRules", false}}));
    ToolRun r = run({"rules", "explain", "--json", "2125551212"});
    ASSERT_EQ(r.lines.size(), 1) << r.out.constData();
    // The fallback of true makes a missing field fail.
    EXPECT_FALSE(r.lines[0].value("rulesOn").toBool(true));
    // Rule 1212 would give mode 2 for this number if the rules were on.
    EXPECT_EQ(r.lines[0].value("mode").toInt(-9), -1) << "the phone does not use the rule";
    r = run({"rules", "explain", "2125551212"});
    EXPECT_TRUE(r.out.contains("rules off (evalDialRules false)")) << r.out.constData();
}

TEST_F(RingvaneTool, KeyLongerThanAnyNumberIsLeftOutAndSaidSo)
{
    // The second key has 65 characters, one more than the limit named in the message below.
    ASSERT_TRUE(rv::plist::writeFile(root.filePath("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist"),
                                     QVariantMap{{"1", qint64(4)}, {QString(65, QLatin1Char('1')), qint64(1)}}));
    const ToolRun r = run({"rules", "list", "--json"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 1);
    EXPECT_EQ(r.lines[0].value("key").toString(), "1");
    // The notice goes to stderr, so stdout still holds a single JSON document that run() can
    // parse.
    EXPECT_TRUE(r.err.contains("1 rule key longer than 64 characters skipped")) << r.err.constData();
}

TEST_F(RingvaneTool, BadInputExitsTwoWithOneLine)
{
    QFile junk(root.filePath("junk.plist"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a plist");
    junk.close();
    const QString arrayFile = root.filePath("array.plist");
    ASSERT_TRUE(rv::plist::writeFile(arrayFile, QVariantList{QStringLiteral("1212")}));

    // A missing file is an error here because --rules names it; the default file may be absent and
    // then counts as no rules.
    const QList<QStringList> cases = {
        {"number"},
        {"number", "--json"},
        {"number", "--bogus", "1"},
        {"rules"},
        {"rules", "frobnicate"},
        {"rules", "explain"},
        {"rules", "explain", "--rules"},
        {"rules", "explain", "--rules", root.filePath("missing.plist"), "1"},
        {"rules", "explain", "--rules", junk.fileName(), "1"},
        {"rules", "list", "--rules", arrayFile},
        {"rules", "list", "extra"},
    };
    for (const QStringList &args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << args.join(' ').toStdString() << ": " << r.err.constData();
        EXPECT_TRUE(r.out.isEmpty()) << args.join(' ').toStdString();
    }
}

} // namespace

// `route` over the device's own files: which stage decides, and what follows.
struct RouteCase {
    const char *name;
    // An empty map or list here and below means that the file is not written at all, so the tool
    // meets a missing file rather than an empty one.
    QVariantMap settings;
    QVariantMap rules;
    QVariantList recipients;
    QVariantMap cache;
    const char *text;
    int mode;
    const char *decidedBy;
    const char *thenKey;   // a fact of what follows (nullptr: none checked)
    QJsonValue thenValue;
};

QVariantMap merged(QVariantMap a, const QVariantMap &b)
{
    // On a shared key the value from b replaces the one from a. Since a is a copy, the caller's
    // map stays as it was.
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

TEST_F(RingvaneTool, RouteNamesTheDecidingStageAndWhatFollows)
{
    const QVariantMap offline{{"offlineGVNumber", "(646) 555-0000"}, {"offlinePinCode", "4321"}};
    const QVariantMap talk{{"phoneNumber", "(415) 555-0142"}};
    // The rows show the order of the stages. 911 is not routable although rule 9 would match it,
    // and the switched-off tweak also comes before a matching rule. Rule 1212 with mode -1 matches
    // but leaves the choice open, so the recipient list decides with automode 3. With
    // evalDialRules false the listed recipient is passed over as well, and defaultmode 2 applies.
    // With nothing set the default is 4, and the unknown mode 7 is passed through as it stands.
    const RouteCase cases[] = {
        {"nothing set: ask", {}, {}, {}, {}, "(212) 555-1212", 4, "default", "menu",
         QJsonArray{"GV Direct Dial", "GV Call Back", "GV Offline Dial", "Carrier", "Cancel"}},
        {"service number", {}, {{"9", 0}}, {}, {}, "911", -1, "not-routable", nullptr, {}},
        {"tweak off", {{"thisTweak", false}}, {{"1212", 0}}, {}, {}, "2125551212", -1, "tweak-off", nullptr, {}},
        {"rule to direct, cached", {{"cacheAccessNumbers", true}}, {{"1212", 1}}, {}, {{"12125551212", "16465550100"}},
         "2125551212", 1, "rule", "accessNumber", "16465550100"},
        {"rule without a mode, recipient", merged({{"automode", 3}}, offline), {{"1212", -1}}, {"12125551212"}, {},
         "212-555-1212", 3, "recipients", "offlineNumberValid", true},
        {"rules off: default", merged({{"evalDialRules", false}, {"defaultmode", 2}}, talk), {{"1212", 0}},
         {"12125551212"}, {}, "2125551212", 2, "default", "callbackToThisPhone", true},
        {"rule of no known mode", {}, {{"1212", 7}}, {}, {}, "2125551212", 7, "rule", nullptr, {}},
        {"not a recipient", {{"automode", 2}, {"defaultmode", 0}}, {}, {"13105551234"}, {}, "2125551212", 0, "default",
         nullptr, {}},
        {"menu without call back", {{"custom_gvcb", false}}, {}, {}, {}, "2125551212", 4, "default", "menu",
         QJsonArray{"GV Direct Dial", "GV Offline Dial", "Carrier", "Cancel"}},
    };
    const QString prefs = root.filePath("var/mobile/Library/Preferences/");
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The root lasts for the whole test, so files from the previous case would otherwise take
        // part in this one.
        QDir(prefs).removeRecursively();
        if (!c.settings.isEmpty()) {
            ASSERT_TRUE(rv::plist::writeFile(prefs + "com.fernhollow.Ringvane.plist", c.settings));
        }
        if (!c.rules.isEmpty()) {
            ASSERT_TRUE(rv::plist::writeFile(prefs + "com.fernhollow.RingvanePro.rules.plist", c.rules));
        }
        if (!c.recipients.isEmpty()) {
            ASSERT_TRUE(rv::plist::writeFile(prefs + "com.fernhollow.Chirpline.auto-rules.plist", c.recipients));
        }
        if (!c.cache.isEmpty()) {
            ASSERT_TRUE(rv::plist::writeFile(prefs + "com.fernhollow.Tidekit.accessnumber-cache.plist", c.cache));
        }
        const ToolRun r = run({"route", "--json", c.text});
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
        ASSERT_EQ(r.lines.size(), 1) << r.out.constData();
        const QJsonObject &o = r.lines[0];
        EXPECT_EQ(o.value("input").toString(), c.text);
        EXPECT_EQ(o.value("mode").toInt(-9), c.mode);
        EXPECT_EQ(o.value("decidedBy").toString(), c.decidedBy);
        EXPECT_FALSE(o.value("modeName").toString().isEmpty());
        EXPECT_FALSE(o.value("then")["summary"].toString().isEmpty());
        if (c.thenKey) {
            // The comparison covers type and order too: true must be a JSON boolean, and the menu
            // must list the same entries in the same sequence.
            EXPECT_EQ(o.value("then")[QLatin1String(c.thenKey)], c.thenValue) << r.out.constData();
        }
        // Reading is all route does.
        EXPECT_FALSE(QFile::exists(prefs + "com.fernhollow.Tidekit.accessnumber-cache.plist") && c.cache.isEmpty());
    }

    // The human form names each stage.
    const ToolRun human = run({"route", "2125551212", "911"});
    ASSERT_EQ(human.exitCode, 0) << human.err.constData();
    for (const char *line : {"decided by: default", "decided by: not-routable", "rule", "recipients", "defaultmode", "then"})
        EXPECT_TRUE(human.out.contains(line)) << line << "\n" << human.out.constData();
}

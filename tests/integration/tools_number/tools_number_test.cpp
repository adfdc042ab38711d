#include "foundation/PropertyList.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ToolRun {
    int exitCode = -1;
    QList<QJsonObject> lines; // stdout, one JSON object a line
    QByteArray out;
    QByteArray err;
};

class RingvaneTool : public ::testing::Test {
protected:
    ToolRun run(const QStringList &args)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("RINGVANE_ROOT", root.path()); // the device's own rules file lives here
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(RINGVANE_CLI), args);
        ToolRun r;
        if (!process.waitForFinished(30000))
            return r;
        r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        r.out = process.readAllStandardOutput();
        r.err = process.readAllStandardError();
        for (const QByteArray &line : r.out.split('\n')) {
            if (!line.isEmpty())
                r.lines << QJsonDocument::fromJson(line).object();
        }
        return r;
    }
    QString rulesFile(const QVariantMap &rules)
    {
        const QString path = root.filePath("rules.plist");
        EXPECT_TRUE(rv::plist::writeFile(path, rules));
        return path;
    }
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
        EXPECT_EQ(o.value("type").toInt(-9), e.type) << e.input;
        EXPECT_TRUE(o.value("call").isBool());
        EXPECT_EQ(o.value("call").toBool(), e.call) << e.input;
        EXPECT_EQ(o.value("sms").toBool(), e.sms) << e.input;
        EXPECT_EQ(o.value("canonical").toString(), e.canonical);
        EXPECT_EQ(o.value("international").toString(), e.international);
    }
}

TEST_F(RingvaneTool, HumanTableHasHeaderAndRows)
{
    const ToolRun r = run({"number", "212.555.1212", "--", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    const QList<QByteArray> rows = r.out.trimmed().split('\n');
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].startsWith("INPUT")) << rows[0].constData();
    EXPECT_TRUE(rows[1].contains("12125551212") && rows[1].contains("+12125551212")) << rows[1].constData();
    EXPECT_EQ(rows[0].indexOf("CANONICAL"), rows[1].indexOf("12125551212")); // columns line up
}

TEST_F(RingvaneTool, ExplainReportsDecidingRule)
{
    const QString rules = rulesFile({{"1", qint64(0)}, {"12", qint64(-1)}, {"1212", qint64(1)}, {"011", qint64(3)},
                                     {"3", qint64(2)}, {"4", qint64(2)}});
    const ToolRun r = run({"rules", "explain", "--json", "--rules", rules, "(212) 555-1212", "1 (213) 555-0000",
                       "+44 20 7946 0000", "911", "2125", "+1 310 555 1234"});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    ASSERT_EQ(r.lines.size(), 6) << r.out.constData();
    struct Expect {
        const char *canonical;
        const char *rule; // nullptr: null
        int mode;
    };
    const Expect expected[] = {
        {"12125551212", "1212", 1}, {"12135550000", "12", -1}, {"011442079460000", "011", 3},
        {"911", nullptr, -1},       {"2125", nullptr, -1},      {"13105551234", "1", 0},
    };
    for (int i = 0; i < 6; ++i) {
        const QJsonObject &o = r.lines[i];
        EXPECT_EQ(o.value("canonical").toString(), expected[i].canonical);
        if (expected[i].rule)
            EXPECT_EQ(o.value("rule").toString(), expected[i].rule) << expected[i].canonical;
        else
            EXPECT_TRUE(o.value("rule").isNull()) << expected[i].canonical;
        EXPECT_EQ(o.value("mode").toInt(-9), expected[i].mode) << expected[i].canonical;
    }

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
    EXPECT_EQ(r.lines[0].value("rule").toString(), "1212");
    EXPECT_EQ(r.lines[0].value("mode").toInt(), 2);

    r = run({"rules", "list", "--json"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 2);
    EXPECT_EQ(r.lines[0].value("rule").toString(), "1");
    EXPECT_EQ(r.lines[0].value("name").toString(), "Ask Before Dialing");
    EXPECT_EQ(r.lines[1].value("name").toString(), "GV Call Back");

    // A key longer than any number is left out, and the tool says so.
    ASSERT_TRUE(rv::plist::writeFile(root.filePath("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist"),
                                     QVariantMap{{"1", qint64(4)}, {QString(65, QLatin1Char('1')), qint64(1)}}));
    r = run({"rules", "list", "--json"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 1);
    EXPECT_EQ(r.lines[0].value("rule").toString(), "1");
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

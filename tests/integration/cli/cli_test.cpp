// The command lines of every program, run as separate processes the way a user runs them. The
// `ringvane` commands come from the tool's own command table, so a new command is covered the
// day it is registered.
#include "Command.h"

#include "addressbook/AddressBook.h"
#include "foundation/PropertyList.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Outcome {
    int exit = -1;
    QString out;
    QString err;
};

const QString kSettings = QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist");
const QString kState = QStringLiteral("var/run/ringvane/device.json");

Outcome runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                   const QString &workingDirectory = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty())
        p.setWorkingDirectory(workingDirectory);
    p.start(program, args);
    p.closeWriteChannel(); // a command reading standard input sees its end
    Outcome r;
    if (p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit)
        r.exit = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString bin(const char *name)
{
    return QStringLiteral(RINGVANE_BIN_DIR "/") + QLatin1String(name);
}

// Files (not folders) under a folder, relative to it.
QStringList filesUnder(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

class Cli : public ::testing::Test {
public:
    void SetUp() override
    {
        for (const char *d : {"home", "xdg", "env-root", "flag-root", "cwd"})
            ASSERT_TRUE(QDir(base.path()).mkpath(QLatin1String(d)));
    }
    QString dir(const char *name) const { return base.filePath(QLatin1String(name)); }

    // A clean environment: HOME and XDG_DATA_HOME inside the test's folder, nothing of a device.
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"RINGVANE_ROOT", "RINGVANE_GV_BASE_URL", "RINGVANE_GV_CA_FILE", "XDG_DATA_HOME", "DISPLAY",
                                 "WAYLAND_DISPLAY"})
            e.remove(QLatin1String(name));
        e.insert(QStringLiteral("HOME"), dir("home"));
        return e;
    }
    Outcome ringvane(const QStringList &args, const QProcessEnvironment &e) const
    {
        return runProgram(bin("ringvane"), args, e, dir("cwd"));
    }
    Outcome ringvane(const QStringList &args) const { return ringvane(args, env()); }

    // Many runs, a few at a time, in the order given.
    QList<Outcome> ringvaneAll(const QList<QStringList> &runs) const
    {
        constexpr qsizetype kAtOnce = 6;
        QList<Outcome> outcomes(runs.size());
        for (qsizetype first = 0; first < runs.size(); first += kAtOnce) {
            std::vector<std::unique_ptr<QProcess>> batch;
            for (qsizetype i = first; i < std::min(first + kAtOnce, runs.size()); ++i) {
                auto p = std::make_unique<QProcess>();
                p->setProcessEnvironment(env());
                p->setWorkingDirectory(dir("cwd"));
                p->start(bin("ringvane"), runs[i]);
                p->closeWriteChannel();
                batch.push_back(std::move(p));
            }
            for (size_t j = 0; j < batch.size(); ++j) {
                QProcess &p = *batch[j];
                Outcome &r = outcomes[first + qsizetype(j)];
                if (p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit)
                    r.exit = p.exitCode();
                r.out = QString::fromUtf8(p.readAllStandardOutput());
                r.err = QString::fromUtf8(p.readAllStandardError());
            }
        }
        return outcomes;
    }

    QTemporaryDir base;
};

const QString kVersionLine = QStringLiteral("ringvane (Ringvane) " RINGVANE_VERSION "\n");

// Every visible command of the table with one more argument, run as the user runs it.
struct PerCommand {
    QList<const CommandSpec *> commands;
    QList<Outcome> outcomes;
};

PerCommand everyCommandWith(const Cli &cli, const QString &argument)
{
    PerCommand all;
    QList<QStringList> runs;
    for (const CommandSpec *c : commandTable()) {
        if (c->hidden)
            continue;
        all.commands << c;
        runs << c->path.split(QLatin1Char(' ')) + QStringList{argument};
    }
    all.outcomes = cli.ringvaneAll(runs);
    return all;
}

TEST_F(Cli, EveryCommandAnswersHelpOnStdout)
{
    const PerCommand all = everyCommandWith(*this, QStringLiteral("--help"));
    EXPECT_GE(all.commands.size(), 40) << "the table lists every command";
    for (qsizetype i = 0; i < all.commands.size(); ++i) {
        SCOPED_TRACE(all.commands[i]->path.toStdString());
        const Outcome &help = all.outcomes[i];
        EXPECT_EQ(help.exit, 0);
        EXPECT_TRUE(help.out.startsWith(QStringLiteral("usage: ringvane ") + all.commands[i]->path)) << help.out.toStdString();
        EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
    }
    // `help PATH` and -h are the same as --help.
    const Outcome dialHelp = ringvane({QStringLiteral("phone"), QStringLiteral("dial"), QStringLiteral("--help")});
    EXPECT_EQ(ringvane({QStringLiteral("help"), QStringLiteral("phone"), QStringLiteral("dial")}).out, dialHelp.out);
    EXPECT_EQ(ringvane({QStringLiteral("phone"), QStringLiteral("dial"), QStringLiteral("-h")}).out, dialHelp.out);
}

TEST_F(Cli, EveryCommandAnswersVersion)
{
    const PerCommand all = everyCommandWith(*this, QStringLiteral("--version"));
    for (qsizetype i = 0; i < all.commands.size(); ++i) {
        EXPECT_EQ(all.outcomes[i].exit, 0) << all.commands[i]->path.toStdString();
        EXPECT_EQ(all.outcomes[i].out, kVersionLine) << all.commands[i]->path.toStdString();
    }
}

TEST_F(Cli, EveryCommandRefusesAnUnknownOptionWithItsUsage)
{
    const PerCommand all = everyCommandWith(*this, QStringLiteral("--no-such-option"));
    for (qsizetype i = 0; i < all.commands.size(); ++i) {
        const CommandSpec *c = all.commands[i];
        SCOPED_TRACE(c->path.toStdString());
        const Outcome &unknown = all.outcomes[i];
        EXPECT_EQ(unknown.exit, 2);
        EXPECT_TRUE(unknown.out.isEmpty()) << unknown.out.toStdString();
        EXPECT_TRUE(unknown.err.contains(QLatin1String("unknown option '--no-such-option'"))) << unknown.err.toStdString();
        EXPECT_TRUE(unknown.err.contains(QStringLiteral("usage: ringvane ") + c->path)) << unknown.err.toStdString();
    }
}

TEST_F(Cli, TheToolItselfAnswersHelpVersionAndMistakes)
{
    const Outcome top = ringvane({QStringLiteral("--help")});
    EXPECT_EQ(top.exit, 0);
    for (const CommandSpec *c : commandTable()) {
        if (!c->hidden && !c->isGroup()) {
            EXPECT_TRUE(top.out.contains(QStringLiteral("  ") + c->synopsis())) << c->path.toStdString();
        }
    }
    EXPECT_EQ(ringvane({QStringLiteral("--version")}).out, kVersionLine);
    for (const QStringList &bad : {QStringList{}, QStringList{QStringLiteral("frobnicate")},
                                   QStringList{QStringLiteral("phone")}, QStringList{QStringLiteral("phone"), QStringLiteral("frob")},
                                   QStringList{QStringLiteral("--root")}, QStringList{QStringLiteral("--bogus"), QStringLiteral("number")}}) {
        const Outcome r = ringvane(bad);
        EXPECT_EQ(r.exit, 2) << bad.join(' ').toStdString();
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_EQ(r.err.count(QLatin1Char('\n')), 1) << r.err.toStdString();
    }
}

// What bash offers after the words typed so far (the last one being completed).
QStringList completions(const QStringList &words)
{
    QStringList quoted;
    for (const QString &w : words)
        quoted << QLatin1Char('\'') + w + QLatin1Char('\'');
    const QString script = QStringLiteral("source '" RINGVANE_COMPLETION_FILE "'; COMP_WORDS=(%1); COMP_CWORD=%2; _ringvane; "
                                          "printf '%s\\n' \"${COMPREPLY[@]}\"")
                               .arg(quoted.join(QLatin1Char(' ')))
                               .arg(words.size() - 1);
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    bash.waitForFinished(30000);
    EXPECT_TRUE(bash.readAllStandardError().isEmpty());
    return QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST_F(Cli, CompletionAndManualCoverTheWholeTable)
{
    QFile man(QStringLiteral(RINGVANE_MAN_PAGE));
    ASSERT_TRUE(man.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(man.readAll()).replace(QLatin1String("\\-"), QLatin1String("-"));
    QMap<QString, QStringList> children;
    for (const CommandSpec *c : commandTable()) {
        if (c->hidden)
            continue;
        children[c->path.contains(QLatin1Char(' ')) ? c->path.section(QLatin1Char(' '), 0, -2) : QString()]
            << c->path.section(QLatin1Char(' '), -1);
        if (!c->isGroup()) {
            EXPECT_TRUE(page.contains(QStringLiteral("ringvane ") + c->path)) << c->path.toStdString() << " is in the manual";
        }
    }
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        QStringList words{QStringLiteral("ringvane")};
        if (!it.key().isEmpty())
            words += it.key().split(QLatin1Char(' '));
        EXPECT_EQ(completions(words << QString()), it.value()) << it.key().toStdString();
    }
    EXPECT_TRUE(completions({"ringvane", "--root", "/tmp", "settings", "get", "default"}).contains(QStringLiteral("defaultmode")));
    EXPECT_EQ(completions({"ringvane", "phone", "tab", ""}), (QStringList{"recents", "keypad"}));
    EXPECT_TRUE(completions({"ringvane", "route", "--"}).contains(QStringLiteral("--json")));
    // A setting's values: mode names (none where it means off), booleans, nothing for a text.
    EXPECT_EQ(completions({"ringvane", "settings", "set", "defaultmode", ""}),
              (QStringList{"carrier", "direct", "callback", "offline", "ask"}));
    EXPECT_EQ(completions({"ringvane", "settings", "set", "automode", "n"}), QStringList{"none"});
    EXPECT_EQ(completions({"ringvane", "settings", "set", "thisTweak", ""}), (QStringList{"true", "false"}));
    EXPECT_TRUE(completions({"ringvane", "settings", "set", "username", ""}).isEmpty());
}

// Lanternbook's completion offers exactly the options its --help lists.
TEST_F(Cli, LanternbookCompletionOffersItsOwnOptions)
{
    const QString script = QStringLiteral("source '" RINGVANE_SOURCE_DIR "/packaging/Lanternbook.bash-completion'; "
                                          "COMP_WORDS=(Lanternbook --); COMP_CWORD=1; _Lanternbook; printf '%s\\n' \"${COMPREPLY[@]}\"");
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    ASSERT_TRUE(bash.waitForFinished(30000));
    QStringList offered = QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QProcess help;
    help.start(QStringLiteral(RINGVANE_BIN_DIR "/Lanternbook"), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(30000));
    QStringList listed;
    static const QRegularExpression option(QStringLiteral("(--[a-z-]+)"));
    for (auto m = option.globalMatch(QString::fromUtf8(help.readAllStandardOutput())); m.hasNext();)
        listed << m.next().captured(1);
    listed.removeDuplicates();
    listed.sort();
    offered.sort();
    EXPECT_EQ(offered, listed);
}

TEST_F(Cli, EveryProgramAnswersHelpAndVersionWithoutADisplay)
{
    for (const char *program : {"ringvane-host", "ringvane-modem", "gv-service", "Lanternbook"}) {
        SCOPED_TRACE(program);
        QProcessEnvironment e = env();
        e.remove(QStringLiteral("QT_QPA_PLATFORM")); // no display and no offscreen fallback
        const Outcome help = runProgram(bin(program), {QStringLiteral("--help")}, e);
        EXPECT_EQ(help.exit, 0) << help.err.toStdString();
        EXPECT_TRUE(help.out.startsWith(QStringLiteral("usage: ") + QLatin1String(program))) << help.out.toStdString();
        const Outcome version = runProgram(bin(program), {QStringLiteral("--version")}, e);
        EXPECT_EQ(version.exit, 0);
        EXPECT_EQ(version.out, QLatin1String(program) + QStringLiteral(" (Ringvane) " RINGVANE_VERSION "\n"));
        const Outcome bogus = runProgram(bin(program), {QStringLiteral("--bogus")}, e);
        EXPECT_EQ(bogus.exit, 2);
        EXPECT_TRUE(bogus.out.isEmpty());
        EXPECT_TRUE(bogus.err.contains(QLatin1String("usage: "))) << bogus.err.toStdString();
    }
}

TEST_F(Cli, OptionValuesTakeBothFormsAndNegativeNumbersAreValues)
{
    const QString root = dir("flag-root");
    for (const QStringList &args :
         {QStringList{"--root", root, "settings", "set", "automode", "-1"}, QStringList{"--root=" + root, "settings", "set", "automode", "-1"},
          QStringList{"settings", "set", "automode", "-1", "--root", root}, QStringList{"settings", "--root=" + root, "set", "automode", "-1"}}) {
        QFile::remove(QDir(root).filePath(kSettings));
        const Outcome r = ringvane(args);
        EXPECT_EQ(r.exit, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_EQ(rv::plist::readDictionary(QDir(root).filePath(kSettings)).value_or(QVariantMap()).value("automode"), qint64(-1))
            << args.join(' ').toStdString();
    }
    // "--" ends the options: a text that looks like one is still a text.
    const Outcome r = ringvane({"number", "--json", "--", "--help"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(QJsonDocument::fromJson(r.out.toUtf8()).array().first()["input"].toString(), QStringLiteral("--help"));
}

struct Discovery {
    const char *name;
    bool flag;
    bool environment;
    bool xdg;
    const char *expected; // folder under the test's base
};

TEST_F(Cli, TheRootIsTheFlagElseTheVariableElseTheDefault)
{
    const Discovery cases[] = {
        {"flag over variable", true, true, true, "flag-root"},
        {"variable over default", false, true, true, "env-root"},
        {"XDG default", false, false, true, "xdg/ringvane/device"},
        {"home default", false, false, false, "home/.local/share/ringvane/device"},
    };
    for (const Discovery &c : cases) {
        SCOPED_TRACE(c.name);
        const QString expected = base.filePath(QLatin1String(c.expected));
        ASSERT_TRUE(QDir().mkpath(expected));
        QProcessEnvironment e = env();
        if (c.environment)
            e.insert(QStringLiteral("RINGVANE_ROOT"), dir("env-root"));
        if (c.xdg)
            e.insert(QStringLiteral("XDG_DATA_HOME"), dir("xdg"));
        QStringList args{"settings", "set", "username", c.name};
        if (c.flag)
            args = QStringList{"--root", dir("flag-root")} + args;
        const QStringList before = filesUnder(base.path());
        const Outcome set = ringvane(args, e);
        ASSERT_EQ(set.exit, 0) << set.err.toStdString();
        QStringList added = filesUnder(base.path());
        for (const QString &f : before)
            added.removeAll(f);
        const QString settingsFile = QDir(base.path()).relativeFilePath(QDir(expected).filePath(kSettings));
        // The file and the lock beside it that writers share.
        EXPECT_EQ(added, (QStringList{settingsFile, settingsFile + QStringLiteral(".lock")})) << "one file, under the chosen root";
        EXPECT_EQ(rv::plist::readDictionary(QDir(expected).filePath(kSettings)).value_or(QVariantMap()).value("username").toString(),
                  QLatin1String(c.name));

        const Outcome status = ringvane(QStringList{"device", "status", "--json"} + (c.flag ? QStringList{"--root", dir("flag-root")} : QStringList{}), e);
        EXPECT_EQ(status.exit, 1) << "no device runs there";
        const QJsonObject o = QJsonDocument::fromJson(status.out.toUtf8()).object();
        EXPECT_EQ(o.value("root").toString(), QDir::cleanPath(expected));
        EXPECT_EQ(o.value("stateFile").toString(), QDir(expected).filePath(kState));
        EXPECT_FALSE(o.value("running").toBool(true));
    }
}

TEST_F(Cli, AMissingRootIsNotCreatedAndNothingIsWrittenOutsideTheChosenRoot)
{
    // A mistyped root is refused rather than grown.
    const Outcome typo = ringvane({"--root", dir("no-such-root"), "settings", "set", "username", "x"});
    EXPECT_EQ(typo.exit, 2);
    EXPECT_TRUE(typo.err.contains(dir("no-such-root"))) << typo.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir("no-such-root")));
    EXPECT_EQ(ringvane({"settings", "set", "username", "x"}).exit, 2) << "the default root does not exist either";

    QProcessEnvironment e = env();
    e.insert(QStringLiteral("RINGVANE_ROOT"), dir("env-root"));
    e.insert(QStringLiteral("XDG_DATA_HOME"), dir("xdg"));
    const QString root = dir("flag-root");
    const QStringList commands[] = {
        {"settings", "set", "defaultmode", "direct"}, {"settings", "unset", "defaultmode"}, {"settings", "set", "password", "--stdin"},
        {"recipients", "add", "2125551212"},          {"recipients", "remove", "2125551212"}, {"settings", "show"},
        {"settings", "get", "username"},              {"recipients", "list"},                 {"rules", "list"},
        {"rules", "explain", "2125551212"},           {"route", "2125551212"},                {"number", "2125551212"},
        {"device", "status"},                         {"device", "stop"},                     {"phone", "screen"},
        {"contacts", "import", RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf"}, {"contacts", "list"},
    };
    for (const QStringList &args : commands)
        ringvane(QStringList{"--root", root} + args, e);
    for (const char *other : {"home", "xdg", "env-root", "cwd"})
        EXPECT_TRUE(filesUnder(dir(other)).isEmpty()) << other << ": " << filesUnder(dir(other)).join(' ').toStdString();
    EXPECT_TRUE(QFile::exists(QDir(root).filePath(kSettings)));
}

TEST_F(Cli, AnAbsentOrStoppedDeviceIsNamedWithWhereTheToolLookedAndWhatToDo)
{
    const QString root = dir("flag-root");
    QProcessEnvironment noBus = env();
    noBus.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    // No state file, no bus: nothing runs there.
    Outcome r = ringvane({"--root", root, "phone", "screen"}, noBus);
    EXPECT_EQ(r.exit, 1);
    for (const QString &part : {QStringLiteral("cannot reach the phone"), root + QStringLiteral(" (from --root)"),
                                QDir(root).filePath(kState) + QStringLiteral(" (missing)"),
                                QStringLiteral("ringvane --root ") + root + QStringLiteral(" device start")})
        EXPECT_TRUE(r.err.contains(part)) << part.toStdString() << "\n" << r.err.toStdString();

    // No state file, but a session bus without the phone on it (the test's own bus).
    r = ringvane({"--root", root, "phone", "screen"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("the phone application host (MobilePhone) is not on the bus"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QDir(root).filePath(QStringLiteral("var/log/ringvane/MobilePhone.log")))) << r.err.toStdString();

    // A device that stopped without its tool: the state file names a bus that is gone.
    QProcess gone;
    gone.start(QStringLiteral("/bin/true"));
    ASSERT_TRUE(gone.waitForFinished());
    const qint64 deadPid = gone.processId();
    QDir().mkpath(QDir(root).filePath(QStringLiteral("var/run/ringvane")));
    QFile state(QDir(root).filePath(kState));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(QJsonDocument(QJsonObject{{"root", root},
                                          {"busAddress", QStringLiteral("unix:path=") + root + QStringLiteral("/gone-bus")},
                                          {"ownBus", true},
                                          {"processes", QJsonArray{QJsonObject{{"name", "MobilePhone"},
                                                                               {"program", "ringvane-host"},
                                                                               {"pid", deadPid},
                                                                               {"log", "/x/MobilePhone.log"}}}}})
                    .toJson());
    state.close();
    for (const QProcessEnvironment &e : {noBus, env()}) {
        r = ringvane({"--root", root, "phone", "screen"}, e);
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(r.err.contains(QLatin1String("the device is not running any more"))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QDir(root).filePath(kState))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("device stop"))) << r.err.toStdString();
    }
    r = ringvane({"--root", root, "device", "status"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.out.contains(QLatin1String("NOT RUNNING"))) << r.out.toStdString();

    // A state file that is not one.
    ASSERT_TRUE(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write("{\"root\": ");
    state.close();
    r = ringvane({"--root", root, "phone", "screen"}, noBus);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("not a device state file"))) << r.err.toStdString();
    r = ringvane({"--root", root, "device", "stop"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(QFile::exists(state.fileName())) << "what cannot be read is not removed";
}

TEST_F(Cli, JsonIsOneDocumentAndTheSameThingHasTheSameShape)
{
    const QString root = dir("flag-root");
    ASSERT_TRUE(rv::plist::writeFile(QDir(root).filePath(QStringLiteral("var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist")),
                                     QVariantMap{{"1212", qint64(1)}}));
    const QStringList texts{"(212) 555-1212", "911"};
    const QList<QStringList> commands = {
        QStringList{"number", "--json"} + texts, QStringList{"rules", "explain", "--json"} + texts, QStringList{"route", "--json"} + texts,
        {"rules", "list", "--json"},             {"settings", "show", "--json"},                       {"settings", "keys", "--json"},
        {"settings", "get", "--json", "defaultmode"}, {"recipients", "list", "--json"},               {"device", "status", "--json"},
    };
    QList<QJsonArray> perText;
    for (const QStringList &args : commands) {
        const Outcome r = ringvane(QStringList{"--root", root} + args);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(r.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << args.join(' ').toStdString() << ": " << r.out.toStdString();
        if (args.contains(QStringLiteral("(212) 555-1212")))
            perText << document.array();
    }
    ASSERT_EQ(perText.size(), 3);
    for (const QJsonArray &a : perText) {
        ASSERT_EQ(a.size(), 2);
        for (int i = 0; i < 2; ++i)
            for (const char *key : {"input", "canonical", "type", "typeName", "call"})
                EXPECT_EQ(a[i][QLatin1String(key)], perText[0][i][QLatin1String(key)]) << key;
    }
    // A rule is the same object in the list, in explain and in route.
    const QJsonValue listed = QJsonDocument::fromJson(ringvane({"--root", root, "rules", "list", "--json"}).out.toUtf8()).array().first();
    EXPECT_EQ(perText[1][0][QStringLiteral("rule")], listed);
    EXPECT_EQ(perText[2][0][QStringLiteral("rule")], listed);
    EXPECT_EQ(listed["modeName"].toString(), QStringLiteral("GV Direct Dial"));
}

const QString kContacts = QStringLiteral("var/mobile/Library/AddressBook/contacts.vcf");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList shown(const QList<rv::Person> &people)
{
    QStringList out;
    for (const rv::Person &p : people)
        for (const rv::PhoneValue &phone : p.phones)
            out << p.name + QLatin1Char(' ') + phone.label + QLatin1Char('=') + phone.number;
    return out;
}

TEST_F(Cli, ContactsImportAddsEachCardOnceAndSaysWhatItSkipped)
{
    const QString root = dir("flag-root");
    const QString book = QDir(root).filePath(kContacts);
    // A book written by hand without a last line break, kept as it is.
    ASSERT_TRUE(writeAll(book, "BEGIN:VCARD\nFN:Old Friend\nTEL:9\nEND:VCARD"));
    const QString file = dir("cwd") + QStringLiteral("/export.vcf");
    ASSERT_TRUE(writeAll(file, readAll(QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf")) +
                                   "BEGIN:VCARD\nFN:Old Friend\nTEL:9\nEND:VCARD\n"
                                   "BEGIN:VCARD\nFN:Bad \xff\xfe\nTEL:5\nEND:VCARD\n"
                                   "BEGIN:VCARD\nFN:Half\nTEL:1\n"));
    const QList<rv::Person> expected = rv::AddressBook(QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf")).people();

    Outcome r = ringvane({"--root", root, "contacts", "import", file});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    for (const char *line : {"skipped card 2 (Bob Nonumber): no phone number\n", "skipped card 5 (Old Friend): already in the contacts\n",
                             "not UTF-8", "skipped 1 card cut short (no END:VCARD)\n", "imported 3 contacts of 7 into ", ", skipped 4\n"})
        EXPECT_TRUE(r.out.contains(QLatin1String(line))) << line << "\n" << r.out.toStdString();
    QList<rv::Person> withPhones;
    for (const rv::Person &p : expected)
        if (!p.phones.isEmpty())
            withPhones << p;
    // The picker lists by name: the new ones around the old one.
    EXPECT_EQ(shown(rv::AddressBook(book).people()).join(QLatin1Char('|')).toStdString(),
              (shown(withPhones) << QStringLiteral("Old Friend phone=9")).join(QLatin1Char('|')).toStdString());

    // Again: nothing new, nothing written.
    const QByteArray after = readAll(book);
    r = ringvane({"--root", root, "contacts", "import", "--json", file});
    EXPECT_EQ(r.exit, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(o.value("imported").toArray().size(), 0);
    EXPECT_EQ(o.value("skipped").toArray().size(), 6);
    EXPECT_EQ(o.value("unfinished").toInt(), 1);
    EXPECT_EQ(readAll(book), after);
    EXPECT_TRUE(ringvane({"--root", root, "contacts", "list"}).out.contains(QLatin1String("Jane Appleseed  mobile  (212) 555-1212")));
}

TEST_F(Cli, ContactsImportRefusesWhatIsNoContactsFileAndLeavesTheBookAlone)
{
    const QString root = dir("flag-root");
    const QString book = QDir(root).filePath(kContacts);
    QFile big(dir("cwd") + QStringLiteral("/big.vcf"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write("BEGIN:VCARD\nFN:Big\nTEL:1\nEND:VCARD\n");
    big.resize(9 * 1024 * 1024);
    big.close();
    ASSERT_TRUE(writeAll(dir("cwd") + QStringLiteral("/notes.txt"), "shopping: milk\n"));
    const struct {
        const char *file;
        const char *says;
    } cases[] = {
        {"missing.vcf", "No such file"},
        {".", "is a folder"},
        {"notes.txt", "holds no vCard"},
        {"big.vcf", "big.vcf"},
    };
    for (const auto &c : cases) {
        const Outcome r = ringvane({"--root", root, "contacts", "import", QLatin1String(c.file)});
        EXPECT_EQ(r.exit, 2) << c.file;
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << c.file << ": " << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(book)) << c.file;
    }
    // A book the phone cannot read is not replaced by the imported cards.
    ASSERT_TRUE(QDir().mkpath(book));
    const Outcome r = ringvane({"--root", root, "contacts", "import", QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf")});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(r.err.contains(QLatin1String("unreadable")) && r.err.contains(QLatin1String("not changed"))) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo(book).isDir());
}

} // namespace

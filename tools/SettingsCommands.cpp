// `ringvane settings` and `ringvane recipients`: the phone's settings pane and the auto-dial
// recipients writer. Each writes its file whole and atomically under the device root, then
// tells the phone with the Darwin notification its readers observe.
#include "Command.h"
#include "NumberFacts.h"
#include "DeviceAccess.h"
#include "Output.h"

#include "CommonUtils.h"
#include "NotificationRedirect.h"
#include "SettingsSchema.h"
#include "SettingsWriter.h"
#include "foundation/DeviceRoot.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>

#include <optional>
#include <type_traits>

namespace {

const OptionSpec kJson{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document")}};

// Reads a file the command shows, or is about to rewrite. Missing is empty; a file that is there
// but cannot be read as the expected kind is an error with the reason, and a writer leaves it
// alone rather than replace it by what little it would add.
enum class Purpose { Show, Change };

template <class T>
bool readExisting(const QString &path, T &out, CommandIo &io, Purpose purpose)
{
    constexpr QMetaType::Type kind = std::is_same_v<T, QVariantMap> ? QMetaType::QVariantMap : QMetaType::QVariantList;
    const rv::plist::FileRead read = rv::plist::readFileWithReason(path, kind);
    if (read.problem == rv::plist::ReadProblem::Missing) {
        out = T();
        return true;
    }
    if (!read.value) {
        io.err << "ringvane: " << path << " is unreadable: " << rv::plist::describe(read)
               << (purpose == Purpose::Change ? "; not changed\n" : "\n");
        io.err.flush();
        return false;
    }
    out = qvariant_cast<T>(*read.value);
    return true;
}

// Another writer holds a file's lock only while it reads, changes and writes it.
constexpr int kLockTimeoutMs = 10000;

int writeFailed(const QString &reason, CommandIo &io)
{
    io.err << "ringvane: " << reason << "; not changed\n";
    io.err.flush();
    return kExitRefused;
}

// Writers need the root to be there: a mistyped --root must not grow a new tree.
bool requireRoot(Invocation &run)
{
    if (QFileInfo(run.device.root()).isDir())
        return true;
    run.io.err << "ringvane: the device root " << run.device.device().rootDescription()
               << " does not exist; start the phone there ('" << run.device.tool()
               << " device start') or name another root with --root DIR\n";
    run.io.err.flush();
    return false;
}

// Posts each name, then makes sure the messages have left before the process exits: a blocking
// call on the same connection returns only after everything queued before it was written.
int tellPhone(Invocation &run, const QStringList &names)
{
    const rv::ResolvedDevice &device = run.device.device();
    if (device.busAddress.isEmpty()) {
        run.io.err << "note: no device runs at " << device.rootDescription()
                   << "; the phone reads the file when it starts\n";
        run.io.err.flush();
        return kExitOk;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return run.device.cannotReach(run.io, QStringLiteral("the phone to tell it (the file is saved)"));
    for (const QString &name : names)
        rv::DBusDarwinCenter::shared().post(name);
    bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    return kExitOk;
}

QString settingsPath()
{
    return rv::devicePath(QLatin1String(rv::paths::kSettings));
}

QJsonValue jsonValue(const settings::Key *key, const QVariant &value)
{
    if (!value.isValid())
        return QJsonValue();
    if (key && key->secret)
        return QLatin1String(settings::kMask);
    return QJsonValue::fromVariant(value);
}

int showSettings(Invocation &run)
{
    QVariantMap stored;
    if (!readExisting(settingsPath(), stored, run.io, Purpose::Show))
        return kExitUsage;
    // Known keys in the phone's order, then anything else the file holds.
    QStringList order;
    for (const settings::Key &k : settings::keys())
        if (stored.contains(QLatin1String(k.name)))
            order << QLatin1String(k.name);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        if (!settings::findKey(it.key()))
            order << it.key();

    if (run.isSet("json")) {
        QJsonObject o;
        for (const QString &key : order)
            o.insert(key, jsonValue(settings::findKey(key), stored.value(key)));
        output::json(run.io.out, o);
        return kExitOk;
    }
    if (order.isEmpty()) {
        run.io.out << "no settings stored: the phone uses its defaults ('ringvane settings keys' lists them)\n";
        return kExitOk;
    }
    for (const QString &key : order) {
        run.io.out << key << " = " << settings::describe(settings::findKey(key), stored.value(key)) << '\n';
    }
    return kExitOk;
}

int getSetting(Invocation &run)
{
    const settings::Key *key = settings::findKey(run.args[0]);
    if (!key)
        return run.usageError(QStringLiteral("unknown setting '%1' (try 'ringvane settings keys')").arg(run.args[0]));
    QVariantMap stored;
    if (!readExisting(settingsPath(), stored, run.io, Purpose::Show))
        return kExitUsage;
    const bool isSet = stored.contains(QLatin1String(key->name));
    const QVariant effective = settings::effectiveValue(*key, stored);
    if (run.isSet("json")) {
        output::json(run.io.out, QJsonObject{{QStringLiteral("key"), QLatin1String(key->name)},
                                             {QStringLiteral("type"), QLatin1String(settings::typeName(key->type))},
                                             {QStringLiteral("set"), isSet},
                                             {QStringLiteral("value"), jsonValue(key, effective)},
                                             {QStringLiteral("default"), jsonValue(key, key->defaultValue)}});
        return kExitOk;
    }
    if (isSet)
        run.io.out << settings::describe(key, effective) << '\n';
    else if (key->defaultValue.isValid())
        run.io.out << settings::describe(key, effective) << " (not set: the phone's default)\n";
    else
        run.io.out << "(not set)\n";
    return kExitOk;
}

// The ask menu with every route switched off offers only Cancel: said when a change leaves it
// so, with the way back.
QString askMenuWarning(const QString &changed, const QString &file, const QString &tool)
{
    static const char *const kOffers[] = {"custom_gvdd", "custom_gvcb", "custom_gvod", "custom_carrier"};
    const bool relevant = changed.startsWith(QLatin1String("custom_")) || changed == QLatin1String("defaultmode") ||
                          changed == QLatin1String("automode");
    const auto stored = rv::plist::readDictionary(file);
    if (!relevant || !stored)
        return {};
    for (const char *offer : kOffers) {
        const QVariant v = stored->value(QLatin1String(offer));
        if (!v.isValid() || rv::plist::toBool(v))
            return {};
    }
    return QStringLiteral("note: the ask menu offers no route now (GV Direct Dial, GV Call Back, GV Offline Dial and Carrier "
                          "are all off): a dial that asks shows only Cancel; turn one on, e.g. '%1 settings set custom_carrier true'")
        .arg(tool);
}

int writeSetting(Invocation &run, const settings::Key &key, const std::optional<QVariant> &value)
{
    if (!requireRoot(run))
        return kExitUsage;
    const QString name = QLatin1String(key.name);
    // Posted here rather than by the writer: with no device running there is no one to tell.
    settings::SettingsWriter writer(settingsPath());
    const settings::WriteOutcome outcome = writer.apply({{name, value}});
    switch (outcome.status) {
    case settings::WriteOutcome::Status::Unreadable:
        run.io.err << "ringvane: " << outcome.error << "; not changed\n";
        run.io.err.flush();
        return kExitUsage;
    case settings::WriteOutcome::Status::Failed:
        return writeFailed(outcome.error, run.io);
    case settings::WriteOutcome::Status::Written:
        break;
    }
    run.io.out << (value ? QStringLiteral("set %1 = %2").arg(name, settings::describe(&key, *value))
                         : outcome.before.contains(name) ? QStringLiteral("unset %1 (the phone's default applies)").arg(name)
                                                         : QStringLiteral("%1 was not set").arg(name))
               << '\n';
    if (const QString warning = askMenuWarning(name, settingsPath(), run.device.tool()); !warning.isEmpty())
        run.io.out << warning << '\n';
    run.io.out.flush();
    return tellPhone(run, outcome.notifications);
}

int setSetting(Invocation &run)
{
    const settings::Key *key = settings::findKey(run.args[0]);
    if (!key)
        return run.usageError(QStringLiteral("unknown setting '%1' (try 'ringvane settings keys')").arg(run.args[0]));
    QString text;
    if (run.isSet("stdin")) {
        // A secret on the command line shows in the process list: --stdin reads it instead.
        if (run.args.size() > 1)
            return run.usageError(QStringLiteral("a VALUE and --stdin: give one"));
        QTextStream in(stdin);
        text = in.readLine();
        if (text.isNull())
            return run.usageError(QStringLiteral("no value on standard input"));
    } else if (run.args.size() < 2) {
        return run.usageError(QStringLiteral("missing VALUE (or --stdin)"));
    } else {
        text = run.args[1];
    }
    QString error;
    const std::optional<QVariant> value = settings::parseValue(*key, text, &error);
    if (!value)
        return run.usageError(error);
    if (const QString why = settings::rejection(*key, *value); !why.isEmpty() && !run.isSet("force")) {
        run.io.err << "ringvane: refused: " << why;
        if (key->phoneSays)
            run.io.err << "; the phone would say \"" << key->phoneSays << '"';
        run.io.err << " (--force stores it anyway)\n";
        run.io.err.flush();
        return kExitUsage;
    }
    return writeSetting(run, *key, value);
}

int unsetSetting(Invocation &run)
{
    const settings::Key *key = settings::findKey(run.args[0]);
    if (!key)
        return run.usageError(QStringLiteral("unknown setting '%1' (try 'ringvane settings keys')").arg(run.args[0]));
    return writeSetting(run, *key, std::nullopt);
}

int listKeys(Invocation &run)
{
    if (run.isSet("json")) {
        QJsonArray keys;
        for (const settings::Key &k : settings::keys())
            keys.append(QJsonObject{{QStringLiteral("key"), QLatin1String(k.name)},
                                    {QStringLiteral("type"), QLatin1String(settings::typeName(k.type))},
                                    {QStringLiteral("default"), QJsonValue::fromVariant(k.defaultValue)},
                                    {QStringLiteral("meaning"), QLatin1String(k.meaning)},
                                    {QStringLiteral("secret"), k.secret}});
        QJsonArray modes;
        for (const settings::ModeName &m : settings::modeNames())
            modes.append(QJsonObject{{QStringLiteral("mode"), m.mode},
                                     {QStringLiteral("name"), QLatin1String(m.key)},
                                     {QStringLiteral("modeName"), QLatin1String(m.title)}});
        output::json(run.io.out, QJsonObject{{QStringLiteral("keys"), keys}, {QStringLiteral("modes"), modes}});
        return kExitOk;
    }
    std::vector<QStringList> rows;
    for (const settings::Key &k : settings::keys())
        rows.push_back({QLatin1String(k.name), QLatin1String(settings::typeName(k.type)),
                        k.defaultValue.isValid() ? settings::describe(&k, k.defaultValue) : QStringLiteral("(none)"),
                        QLatin1String(k.meaning)});
    output::table(run.io.out, {"KEY", "TYPE", "DEFAULT", "MEANING"}, rows);
    run.io.out << "\ndial modes (defaultmode, automode, dirdialbackup take the number or the name):\n"
               << settings::modeLegend();
    return kExitOk;
}

// A recipient as the tweak compares it: the canonical form, which for a dialable number is
// nothing but digits.
std::optional<QString> canonicalRecipient(const QString &text)
{
    const QString canonical = CommonUtils::toCanonicalPhoneNumber(text);
    // The digit loop below would accept an empty string, so it is refused first.
    if (canonical.isEmpty())
        return std::nullopt;
    // The range is spelled out because QChar::isDigit also accepts digits of other scripts.
    for (QChar c : canonical)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return canonical;
}

QString recipientsPath()
{
    return rv::devicePath(QLatin1String(rv::paths::kAutoRules));
}

int listRecipients(Invocation &run)
{
    QVariantList recipients;
    if (!readExisting(recipientsPath(), recipients, run.io, Purpose::Show))
        return kExitUsage;
    if (run.isSet("json")) {
        output::json(run.io.out, QJsonArray::fromVariantList(recipients));
        return kExitOk;
    }
    if (recipients.isEmpty()) {
        run.io.out << "no recipients\n";
        return kExitOk;
    }
    // The stored (canonical) form, which 'recipients remove' also takes, and the number as the
    // phone's screens show it.
    std::vector<QStringList> rows;
    for (const QVariant &v : recipients) {
        const QString stored = settings::describe(nullptr, v);
        const QString shown = v.typeId() == QMetaType::QString ? facts::shownNumber(v.toString()) : QString();
        rows.push_back({stored, shown == stored ? QString() : shown});
    }
    output::table(run.io.out, {}, rows);
    return kExitOk;
}

int editRecipients(Invocation &run, bool add)
{
    QStringList canonical;
    for (const QString &n : run.args) {
        const std::optional<QString> c = canonicalRecipient(n);
        if (!c)
            return run.usageError(QStringLiteral("'%1' is not a phone number").arg(n));
        // The phone consults recipients only for numbers it routes: 911 and other short codes
        // always go to the carrier, so as a recipient they would never match.
        if (add && !facts::numberFacts(n).call)
            return run.usageError(QStringLiteral("'%1' is a %2 number, which the phone always leaves to the carrier: it is "
                                                 "never a recipient")
                                      .arg(n, facts::numberFacts(n).typeName));
        canonical << *c;
    }
    if (!requireRoot(run))
        return kExitUsage;
    const QString path = recipientsPath();
    // Held from the read to the write: two changes at once both land.
    rv::files::FileLock lock(path);
    QString error;
    if (!lock.lock(kLockTimeoutMs, &error))
        return writeFailed(error, run.io);
    QVariantList recipients;
    if (!readExisting(path, recipients, run.io, Purpose::Change))
        return kExitUsage;
    const QVariantList before = recipients;
    QStringList said;
    for (const QString &c : canonical) {
        const bool there = recipients.contains(QVariant(c));
        if (add && !there)
            recipients << c;
        else if (!add && there)
            recipients.removeAll(QVariant(c));
        said << (add ? (there ? QStringLiteral("%1 is already a recipient") : QStringLiteral("added %1"))
                     : (there ? QStringLiteral("removed %1") : QStringLiteral("%1 is not a recipient")))
                        .arg(c);
    }
    said.removeDuplicates();
    // Written before anything is said: a failed write must not be reported as a change.
    if (recipients != before) {
        if (!rv::plist::writeFile(path, recipients, &error))
            return writeFailed(error, run.io);
        lock.unlock();
    }
    for (const QString &line : said)
        run.io.out << line << '\n';
    run.io.out.flush();
    if (recipients == before)
        return kExitOk; // nothing to tell anyone
    return tellPhone(run, {QLatin1String(notifications::kAutoRulesChanged)});
}

const ArgumentSpec kKeyArgument{QStringLiteral("KEY"), false, false, Completion::SettingKey};

const CommandRegistrar settingsGroup(CommandSpec{
    QStringLiteral("settings"), QStringLiteral("the phone's settings, as its settings pane edits them"),
    QStringLiteral("Each change is written whole to the settings file under the device root and announced to the\n"
                   "phone, which applies it at once.")});

const CommandRegistrar settingsShow(CommandSpec{QStringLiteral("settings show"), QStringLiteral("the stored settings (secrets masked)"),
                                                QString(), {kJson}, {}, showSettings});

const CommandRegistrar settingsGet(CommandSpec{QStringLiteral("settings get"),
                                               QStringLiteral("one setting: stored, else the phone's default"),
                                               QString(), {kJson}, {kKeyArgument}, getSetting});

const CommandRegistrar settingsSet(CommandSpec{
    QStringLiteral("settings set"), QStringLiteral("store a setting and tell the phone"),
    QStringLiteral("Booleans take true/false, yes/no, on/off or 1/0; the mode keys take the mode's number or\n"
                   "name (carrier, direct, callback, offline, ask; none for -1 where that means off). A value\n"
                   "the phone would not work with (a mode out of range, a phone, callback or offline number\n"
                   "that is not a US number) is refused unless --force is given.\n\n") +
        settings::modeLegend().chopped(1),
    {{{{QStringLiteral("force")}, QString(), QStringLiteral("store a value the phone would reject")}},
     {{{QStringLiteral("stdin")}, QString(), QStringLiteral("read the value from the first line of standard input (for secrets)")}}},
    {kKeyArgument, {QStringLiteral("VALUE"), true, false, Completion::SettingValue}},
    setSetting});

const CommandRegistrar settingsUnset(CommandSpec{QStringLiteral("settings unset"),
                                                 QStringLiteral("remove a setting (the phone's default applies)"),
                                                 QString(), {}, {kKeyArgument}, unsetSetting});

const CommandRegistrar settingsKeys(CommandSpec{QStringLiteral("settings keys"),
                                                QStringLiteral("every key with its type, default and meaning, and the dial modes"),
                                                QString(), {kJson}, {}, listKeys});

const CommandRegistrar recipientsGroup(CommandSpec{
    QStringLiteral("recipients"), QStringLiteral("the auto-dial recipients (numbers dialled with automode)"),
    QStringLiteral("Stored in canonical form; the phone uses them while automode is not none and evalDialRules is on.")});

const CommandRegistrar recipientsList(CommandSpec{QStringLiteral("recipients list"), QStringLiteral("the recipients"),
                                                  QString(), {kJson}, {}, listRecipients});

const CommandRegistrar recipientsAdd(CommandSpec{QStringLiteral("recipients add"), QStringLiteral("add numbers"), QString(), {},
                                                 {{QStringLiteral("NUMBER"), false, true}},
                                                 [](Invocation &run) { return editRecipients(run, true); }});

const CommandRegistrar recipientsRemove(CommandSpec{QStringLiteral("recipients remove"), QStringLiteral("remove numbers"),
                                                    QString(), {}, {{QStringLiteral("NUMBER"), false, true}},
                                                    [](Invocation &run) { return editRecipients(run, false); }});

} // namespace

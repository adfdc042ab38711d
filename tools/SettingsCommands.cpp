// `ringvane settings` and `ringvane recipients`: the phone's settings pane and the auto-dial
// recipients writer. Each writes its file whole and atomically under the device root, then
// tells the phone with the Darwin notification its readers observe.
#include "Command.h"

#include "CommonUtils.h"
#include "NotificationRedirect.h"
#include "foundation/DeviceRoot.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace {

enum class KeyType { Boolean, Integer, Text };

struct SettingKey {
    const char *name;
    KeyType type;
    bool secret = false;
};

// In the order the tweak applies them.
constexpr SettingKey kKeys[] = {
    {"enableLogging", KeyType::Boolean},     {"thisTweak", KeyType::Boolean},
    {"defaultmode", KeyType::Integer},       {"evalDialRules", KeyType::Boolean},
    {"custom_gvdd", KeyType::Boolean},       {"custom_gvcb", KeyType::Boolean},
    {"custom_gvod", KeyType::Boolean},       {"custom_carrier", KeyType::Boolean},
    {"answerCallback", KeyType::Boolean},    {"automode", KeyType::Integer},
    {"dirdialbackup", KeyType::Integer},     {"omnigv", KeyType::Boolean},
    {"cacheAccessNumbers", KeyType::Boolean}, {"useDataforAccessNumbers", KeyType::Boolean},
    {"disableInfoMsgs", KeyType::Boolean},   {"useGoogleTalk", KeyType::Boolean},
    {"username", KeyType::Text},             {"password", KeyType::Text, true},
    {"phoneNumber", KeyType::Text},          {"callbackNumber", KeyType::Text},
    {"offlineGVNumber", KeyType::Text},      {"offlinePinCode", KeyType::Text, true},
    {"authcheck", KeyType::Boolean},
};

// Shown in place of a secret, whatever its length.
constexpr auto kMask = "********";

const SettingKey *findKey(const QString &name)
{
    for (const SettingKey &k : kKeys)
        if (name == QLatin1String(k.name))
            return &k;
    return nullptr;
}

std::optional<bool> parseBool(const QString &text)
{
    const QString t = text.trimmed().toLower();
    for (const char *yes : {"true", "yes", "on", "1"})
        if (t == QLatin1String(yes))
            return true;
    for (const char *no : {"false", "no", "off", "0"})
        if (t == QLatin1String(no))
            return false;
    return std::nullopt;
}

std::optional<QVariant> typedValue(const SettingKey &key, const QString &text)
{
    switch (key.type) {
    case KeyType::Boolean:
        if (auto b = parseBool(text))
            return QVariant(*b);
        return std::nullopt;
    case KeyType::Integer: {
        bool ok = false;
        const qint32 v = text.trimmed().toInt(&ok, 10);
        if (!ok)
            return std::nullopt;
        return QVariant(static_cast<qint64>(v));
    }
    case KeyType::Text:
        return QVariant(text);
    }
    return std::nullopt;
}

// A switch as the phone reads it: absent means its default.
bool switchValue(const QVariantMap &settings, const char *key, bool absent)
{
    const QVariant v = settings.value(QLatin1String(key));
    return v.isValid() ? rv::plist::toBool(v) : absent;
}

// Reads a file the command is about to rewrite. Missing is empty; a file that exists but cannot
// be read as the expected kind is left alone rather than replaced by what little we would add.
template <class T>
bool readExisting(const QString &path, std::optional<T> (*reader)(const QString &), T &out, CommandIo &io)
{
    if (!QFileInfo::exists(path)) {
        out = T();
        return true;
    }
    std::optional<T> value = reader(path);
    if (!value) {
        io.err << "ringvane: " << path << " is not a readable property list of the expected kind; not changed\n";
        io.err.flush();
        return false;
    }
    out = std::move(*value);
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

// Posts each name, then makes sure the messages have left before the process exits: a blocking
// call on the same connection returns only after everything queued before it was written.
bool postNotifications(const QStringList &names, CommandIo &io)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        io.err << "ringvane: saved, but there is no session bus to tell the phone\n";
        io.err.flush();
        return false;
    }
    for (const QString &name : names)
        rv::DBusDarwinCenter::shared().post(name);
    bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    return true;
}

QString describe(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

int showSettings(bool json, CommandIo &io)
{
    const QString path = rv::devicePath(QLatin1String(rv::paths::kSettings));
    QVariantMap settings;
    if (!readExisting<QVariantMap>(path, &rv::plist::readDictionary, settings, io))
        return kExitUsage;
    // Known keys in the phone's order, then anything else the file holds.
    QStringList order;
    for (const SettingKey &k : kKeys)
        if (settings.contains(QLatin1String(k.name)))
            order << QLatin1String(k.name);
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        if (!findKey(it.key()))
            order << it.key();

    auto shown = [&](const QString &key) -> QVariant {
        const SettingKey *k = findKey(key);
        if (k && k->secret)
            return QString::fromLatin1(kMask);
        return settings.value(key);
    };
    if (json) {
        QJsonObject o;
        for (const QString &key : order)
            o.insert(key, QJsonValue::fromVariant(shown(key)));
        io.out << QJsonDocument(o).toJson(QJsonDocument::Indented);
    } else {
        for (const QString &key : order)
            io.out << key << " = " << describe(shown(key)) << '\n';
    }
    return kExitOk;
}

int changeSetting(const QString &name, const std::optional<QString> &text, CommandIo &io)
{
    const SettingKey *key = findKey(name);
    if (!key)
        return usageError(io, QStringLiteral("unknown setting '%1' (try 'ringvane settings keys')").arg(name));
    std::optional<QVariant> value;
    if (text) {
        value = typedValue(*key, *text);
        if (!value)
            return usageError(io, QStringLiteral("'%1' is not a valid %2 for %3")
                                      .arg(*text,
                                           key->type == KeyType::Boolean ? QStringLiteral("boolean")
                                                                         : QStringLiteral("integer"),
                                           name));
    }

    const QString path = rv::devicePath(QLatin1String(rv::paths::kSettings));
    // Held from the read to the write: two changes at once both land.
    rv::files::FileLock lock(path);
    QString error;
    if (!lock.lock(kLockTimeoutMs, &error))
        return writeFailed(error, io);
    QVariantMap settings;
    if (!readExisting<QVariantMap>(path, &rv::plist::readDictionary, settings, io))
        return kExitUsage;
    const QVariantMap before = settings;
    if (value)
        settings.insert(name, *value);
    else
        settings.remove(name);
    if (!rv::plist::writeFile(path, settings, &error))
        return writeFailed(error, io);
    lock.unlock();

    QStringList names{QLatin1String(notifications::kSettings)};
    if (switchValue(before, "omnigv", true) != switchValue(settings, "omnigv", true))
        names << QLatin1String(notifications::kOmniChange);
    if (switchValue(before, "authcheck", false) != switchValue(settings, "authcheck", false))
        names << QLatin1String(notifications::kAuthCheck);
    return postNotifications(names, io) ? kExitOk : kExitRefused;
}

int settingsCommand(const QStringList &args, CommandIo &io)
{
    const QString verb = args.value(0);
    if (verb == QLatin1String("set") && args.size() == 3) {
        // A secret on the command line shows in the process list: "--stdin" reads it instead.
        if (args[2] == QLatin1String("--stdin")) {
            QTextStream in(stdin);
            QString line = in.readLine();
            if (line.isNull())
                return usageError(io, QStringLiteral("no value on standard input"));
            return changeSetting(args[1], line, io);
        }
        return changeSetting(args[1], args[2], io);
    }
    if (verb == QLatin1String("unset") && args.size() == 2)
        return changeSetting(args[1], std::nullopt, io);
    if (verb == QLatin1String("show") && args.size() <= 2) {
        if (args.size() == 2 && args[1] != QLatin1String("--json"))
            return usageError(io, QStringLiteral("unknown option '%1'").arg(args[1]));
        return showSettings(args.size() == 2, io);
    }
    if (verb == QLatin1String("keys") && args.size() == 1) {
        for (const SettingKey &k : kKeys)
            io.out << k.name << ' '
                   << (k.type == KeyType::Boolean ? "boolean" : k.type == KeyType::Integer ? "integer" : "text") << '\n';
        return kExitOk;
    }
    return usageError(io, QStringLiteral("usage: ringvane settings set KEY VALUE|--stdin | unset KEY | show [--json] | keys"));
}

// A recipient as the tweak compares it: the canonical form, which for a dialable number is
// nothing but digits.
std::optional<QString> canonicalRecipient(const QString &text)
{
    const QString canonical = CommonUtils::toCanonicalPhoneNumber(text);
    if (canonical.isEmpty())
        return std::nullopt;
    for (QChar c : canonical)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return canonical;
}

int recipientsCommand(const QStringList &args, CommandIo &io)
{
    const QString verb = args.value(0);
    const QStringList numbers = args.mid(1);
    const bool edits = verb == QLatin1String("add") || verb == QLatin1String("remove");
    if (!(edits && !numbers.isEmpty()) && !(verb == QLatin1String("list") && numbers.isEmpty()))
        return usageError(io, QStringLiteral("usage: ringvane recipients add|remove NUMBER... | list"));

    const QString path = rv::devicePath(QLatin1String(rv::paths::kAutoRules));
    // Held from the read to the write: two changes at once both land.
    rv::files::FileLock lock(path);
    QString error;
    if (!lock.lock(kLockTimeoutMs, &error))
        return writeFailed(error, io);
    QVariantList recipients;
    if (!readExisting<QVariantList>(path, &rv::plist::readArray, recipients, io))
        return kExitUsage;
    if (verb == QLatin1String("list")) {
        for (const QVariant &v : recipients)
            io.out << describe(v) << '\n';
        return kExitOk;
    }

    QStringList canonical;
    for (const QString &n : numbers) {
        const std::optional<QString> c = canonicalRecipient(n);
        if (!c)
            return usageError(io, QStringLiteral("'%1' is not a phone number").arg(n));
        canonical << *c;
    }
    const QVariantList before = recipients;
    for (const QString &c : canonical) {
        if (verb == QLatin1String("add")) {
            if (!recipients.contains(QVariant(c)))
                recipients << c;
        } else {
            recipients.removeAll(QVariant(c));
        }
    }
    if (recipients == before)
        return kExitOk; // nothing to tell anyone
    if (!rv::plist::writeFile(path, recipients, &error))
        return writeFailed(error, io);
    lock.unlock();
    return postNotifications({QLatin1String(notifications::kAutoRulesChanged)}, io) ? kExitOk : kExitRefused;
}

const CommandRegistrar settingsRegistrar(Command{
    "settings",
    "  settings set KEY VALUE|--stdin | unset KEY | show [--json] | keys\n"
    "                          edit the phone's settings as its settings pane does",
    settingsCommand});

const CommandRegistrar recipientsRegistrar(Command{
    "recipients",
    "  recipients add|remove NUMBER... | list\n"
    "                          edit the auto-dial recipients (stored in canonical form)",
    recipientsCommand});

} // namespace

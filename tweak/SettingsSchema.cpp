#include "SettingsSchema.h"

#include "CommonUtils.h"
#include "DialNotices.h"
#include "foundation/PropertyList.h"

#include <QStringList>

namespace settings {

namespace {

using dialnotice::kUnknownMode;

using enum KeyType;
using enum Group;

const Key kKeys[] = {
    {.name = "enableLogging", .type = Boolean, .title = "Write Log File", .group = Advanced,
     .meaning = "write the log file", .defaultValue = false},
    {.name = "thisTweak", .type = Boolean, .title = "Enabled", .group = Dialing,
     .meaning = "the tweak is on; off leaves every call to the phone (read when the hosts start)", .defaultValue = true},
    {.name = "defaultmode", .type = Integer, .title = "Dialing Mode", .group = Dialing,
     .meaning = "dial mode used when no rule or recipient decides", .defaultValue = qint64(kDialModeAsk),
     .check = Check::DialMode, .phoneSays = kUnknownMode},
    {.name = "evalDialRules", .type = Boolean, .title = "Use Dial Rules", .group = Dialing,
     .meaning = "consult the dial rules and the auto-dial recipients", .defaultValue = true},
    {.name = "custom_gvdd", .type = Boolean, .title = "Offer GV Direct Dial", .group = AskMenu,
     .meaning = "the ask menu offers GV Direct Dial", .defaultValue = true},
    {.name = "custom_gvcb", .type = Boolean, .title = "Offer GV Call Back", .group = AskMenu,
     .meaning = "the ask menu offers GV Call Back", .defaultValue = true},
    {.name = "custom_gvod", .type = Boolean, .title = "Offer GV Offline Dial", .group = AskMenu,
     .meaning = "the ask menu offers GV Offline Dial", .defaultValue = true},
    {.name = "custom_carrier", .type = Boolean, .title = "Offer Carrier", .group = AskMenu,
     .meaning = "the ask menu offers Carrier", .defaultValue = true},
    {.name = "answerCallback", .type = Boolean, .title = "Answer Callback", .group = Callback,
     .meaning = "answer the service's callback call automatically", .defaultValue = true},
    {.name = "automode", .type = Integer, .title = "Auto-Dial Mode", .group = Dialing,
     .meaning = "dial mode for numbers in the auto-dial recipients; none (-1) switches them off",
     .defaultValue = qint64(kDialModeNone), .check = Check::AutoMode, .phoneSays = kUnknownMode},
    {.name = "dirdialbackup", .type = Integer, .title = "Direct Dial Backup", .group = Dialing,
     .meaning = "when no access number can be had: carrier (0), offline (3); none (-1) and the other modes give up",
     .defaultValue = qint64(kDialModeGVOffline), .check = Check::BackupMode},
    {.name = "omnigv", .type = Boolean, .title = "Dial Everywhere", .group = Dialing,
     .meaning = "take over calls dialled outside the phone application too (after a restart)", .defaultValue = true},
    {.name = "cacheAccessNumbers", .type = Boolean, .title = "Cache Access Numbers", .group = Advanced,
     .meaning = "keep access numbers in the cache", .defaultValue = false},
    {.name = "useDataforAccessNumbers", .type = Boolean, .title = "Use Data for Numbers", .group = Offline,
     .meaning = "use the network for access numbers and the own Google Voice number", .defaultValue = true},
    {.name = "disableInfoMsgs", .type = Boolean, .title = "Hide Info Messages", .group = Advanced,
     .meaning = "suppress the informational alerts", .defaultValue = true},
    {.name = "useGoogleTalk", .type = Boolean, .title = "Call Back to Google Talk", .group = Callback,
     .meaning = "callbacks ring the chat client instead of a phone", .defaultValue = false},
    {.name = "username", .type = Text, .title = "User Name", .group = Account,
     .meaning = "Google Voice account user name", .form = TextForm::Email},
    {.name = "password", .type = Text, .title = "Password", .group = Account,
     .meaning = "Google Voice account password", .secret = true, .form = TextForm::Password},
    {.name = "phoneNumber", .type = Text, .title = "iPhone Number", .group = Account,
     .meaning = "this phone's number (a US number)", .check = Check::USNumber,
     .phoneSays = "iPhone number should be a valid US phone number.", .form = TextForm::PhoneNumber},
    {.name = "callbackNumber", .type = Text, .title = "Callback Number", .group = Callback,
     .meaning = "the number the service calls back (blank: this phone)", .check = Check::USNumber,
     .phoneSays = "Callback phone Number should be a valid US phone number.", .form = TextForm::PhoneNumber},
    {.name = "offlineGVNumber", .type = Text, .title = "GV Number", .group = Offline,
     .meaning = "the account's Google Voice number, for offline dialing (a US number)", .check = Check::USNumber,
     .phoneSays = "Offline phone Number should be a valid US phone number.", .form = TextForm::PhoneNumber},
    {.name = "offlinePinCode", .type = Text, .title = "PIN", .group = Offline,
     .meaning = "PIN keyed in for offline dialing (digits)", .secret = true, .check = Check::Pin,
     .form = TextForm::Pin},
    {.name = "authcheck", .type = Boolean, .title = "Check Account", .group = Account,
     .meaning = "on: check the user name and password now; off: sign out", .defaultValue = false},
};

constexpr Choice choiceOf(DialMode mode)
{
    return {mode, dialModeTitle(mode)};
}

const Choice kModeChoices[] = {choiceOf(kDialModeCarrier), choiceOf(kDialModeGVDirect), choiceOf(kDialModeGVCallback),
                               choiceOf(kDialModeGVOffline), choiceOf(kDialModeAsk)};
const Choice kAutoChoices[] = {{kDialModeNone, "Off"},          choiceOf(kDialModeCarrier), choiceOf(kDialModeGVDirect),
                               choiceOf(kDialModeGVCallback), choiceOf(kDialModeGVOffline), choiceOf(kDialModeAsk)};
// The two modes the phone falls back to; every other value gives up.
const Choice kBackupChoices[] = {choiceOf(kDialModeCarrier), choiceOf(kDialModeGVOffline), {kDialModeNone, "No Fallback"}};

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

QString modeWords(const Key &key)
{
    QStringList words;
    if (key.check == Check::AutoMode || key.check == Check::BackupMode)
        words << QStringLiteral("none");
    for (const ModeName &m : kDialModeNames)
        words << QLatin1String(m.key);
    return words.join(QStringLiteral(", "));
}

} // namespace

std::span<const Key> keys()
{
    return kKeys;
}

const Key *findKey(const QString &name)
{
    for (const Key &k : kKeys)
        if (name == QLatin1String(k.name))
            return &k;
    return nullptr;
}

bool isModeKey(const Key &key)
{
    return key.check == Check::DialMode || key.check == Check::AutoMode || key.check == Check::BackupMode;
}

const Key *findKeyByTitle(const QString &title)
{
    for (const Key &k : kKeys)
        if (title == QLatin1String(k.title))
            return &k;
    return nullptr;
}

const char *groupTitle(Group group)
{
    switch (group) {
    case Account: return "Account";
    case Dialing: return "Dialing";
    case AskMenu: return "Ask Menu";
    case Callback: return "Callback";
    case Offline: return "Offline";
    case Advanced: return "Advanced";
    }
    return "Advanced";
}

std::span<const Choice> choices(const Key &key)
{
    switch (key.check) {
    case Check::DialMode: return kModeChoices;
    case Check::AutoMode: return kAutoChoices;
    case Check::BackupMode: return kBackupChoices;
    default: return {};
    }
}

std::span<const ModeName> modeNames()
{
    return kDialModeNames;
}

QString modeTitle(DialMode mode)
{
    const char *title = dialModeTitle(mode);
    return title ? QLatin1String(title) : QStringLiteral("(Unknown)");
}

QString modeLegend()
{
    QString text;
    for (const ModeName &m : kDialModeNames)
        text += QStringLiteral("  %1  %2  %3\n").arg(m.mode).arg(QString::fromLatin1(m.key).leftJustified(8), QLatin1String(m.title));
    text += QStringLiteral(" -1  none      no rule / auto-dial recipients off / no fallback\n");
    return text;
}

const char *typeName(KeyType type)
{
    switch (type) {
    case KeyType::Boolean: return "boolean";
    case KeyType::Integer: return "integer";
    case KeyType::Text: return "text";
    }
    return "text";
}

std::optional<QVariant> parseValue(const Key &key, const QString &text, QString *error)
{
    switch (key.type) {
    case KeyType::Boolean:
        if (const auto b = parseBool(text))
            return QVariant(*b);
        *error = QStringLiteral("'%1' is not a boolean for %2 (true/false, yes/no, on/off, 1/0)").arg(text, QLatin1String(key.name));
        return std::nullopt;
    case KeyType::Integer: {
        const QString t = text.trimmed();
        if (isModeKey(key)) {
            if (t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0 && key.check != Check::DialMode)
                return QVariant(qint64(kDialModeNone));
            for (const ModeName &m : kDialModeNames)
                if (t.compare(QLatin1String(m.key), Qt::CaseInsensitive) == 0)
                    return QVariant(qint64(m.mode));
        }
        bool ok = false;
        const qint32 v = t.toInt(&ok, 10);
        if (ok)
            return QVariant(qint64(v));
        *error = isModeKey(key) ? QStringLiteral("'%1' is not a dial mode for %2 (a number, or %3)").arg(text, QLatin1String(key.name), modeWords(key))
                                : QStringLiteral("'%1' is not an integer for %2").arg(text, QLatin1String(key.name));
        return std::nullopt;
    }
    case KeyType::Text:
        return QVariant(text);
    }
    return std::nullopt;
}

QString rejection(const Key &key, const QVariant &value)
{
    const auto outside = [&](DialMode low) {
        return QStringLiteral("%1 is not a dial mode for %2 (%3 to 4: %4)")
            .arg(rv::plist::toInt(value))
            .arg(QLatin1String(key.name))
            .arg(low)
            .arg(modeWords(key));
    };
    switch (key.check) {
    case Check::None:
        return QString();
    case Check::DialMode: {
        const DialMode m = rv::plist::toInt(value);
        return m >= kDialModeCarrier && m <= kDialModeAsk ? QString() : outside(kDialModeCarrier);
    }
    case Check::AutoMode:
    case Check::BackupMode: {
        const DialMode m = rv::plist::toInt(value);
        return m >= kDialModeNone && m <= kDialModeAsk ? QString() : outside(kDialModeNone);
    }
    case Check::USNumber: {
        // As the phone's setters judge it: blank means none; else its canonical form must be a
        // US number.
        const QString text = value.toString();
        if (CommonUtils::allSpaces(text))
            return QString();
        const QByteArray canonical = CommonUtils::toCanonicalPhoneNumber(text).toUtf8();
        if (CommonUtils::isUSPhoneNumber(canonical.constData()))
            return QString();
        return QStringLiteral("'%1' is not a US number for %2").arg(text, QLatin1String(key.name));
    }
    case Check::Pin: {
        // Keyed as tones after the menu choice: a letter or a symbol is no key of the PIN. The
        // value is a secret, so the reason never repeats it.
        const QString text = value.toString();
        for (const QChar c : text)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QStringLiteral("%1 takes digits only (it is keyed as tones)").arg(QLatin1String(key.name));
        return QString();
    }
    }
    return QString();
}

QVariant effectiveValue(const Key &key, const QVariantMap &file)
{
    const auto it = file.constFind(QLatin1String(key.name));
    if (it == file.constEnd())
        return key.defaultValue;
    switch (key.type) {
    case KeyType::Boolean:
        return rv::plist::toBool(*it);
    case KeyType::Integer:
        return qint64(rv::plist::toInt(*it));
    case KeyType::Text:
        return *it;
    }
    return key.defaultValue;
}

QString describe(const Key *key, const QVariant &value)
{
    if (key && key->secret && value.isValid())
        return QLatin1String(kMask);
    if (!value.isValid())
        return QStringLiteral("(none)");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (key && isModeKey(*key) && (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)) {
        const DialMode m = rv::plist::toInt(value);
        if (key->check == Check::BackupMode && m != kDialModeCarrier && m != kDialModeGVOffline)
            return QStringLiteral("%1 (no fallback)").arg(m);
        if (m == kDialModeNone)
            return QStringLiteral("-1 (none)");
        return QStringLiteral("%1 (%2)").arg(m).arg(modeTitle(m));
    }
    return value.toString();
}

} // namespace settings

#pragma once
// What the tweak accepts in its settings file: every key with its type, meaning and default,
// the dial-mode names, and which stored values the phone would not work with, and how a
// settings screen shows each key (its title, its group, the kind of text it holds). Writers
// of the file (the command line's settings pane, the phone's Settings app) share this table;
// the settings reader applies the file on its own and does not consult it.
#include "DialMode.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <span>

namespace settings {

enum class KeyType { Boolean, Integer, Text };

// What a stored value must be for the phone to work with it.
enum class Check {
    None,
    DialMode,   // 0 to 4
    AutoMode,   // -1 (off) or 0 to 4
    BackupMode, // -1 to 4: 0 carrier, 3 offline dial, the others no fallback
    USNumber,   // blank, or a US number
    Pin,        // digits only: it is keyed as tones
};

// The groups a settings screen shows the keys in, in this order.
enum class Group { Account, Dialing, AskMenu, Callback, Offline, Advanced };

// What a text key holds, for the keyboard a screen offers and how it shows the value.
enum class TextForm { Plain, Email, PhoneNumber, Pin, Password };

struct Key {
    const char *name;
    KeyType type;
    const char *title; // the row's title on a settings screen, unique among the keys
    Group group;
    const char *meaning;
    // The value the phone uses when the key is absent (invalid for text keys: none).
    QVariant defaultValue = {};
    bool secret = false;
    Check check = Check::None;
    // The phone's own words when it meets a value that fails the check.
    const char *phoneSays = nullptr;
    TextForm form = TextForm::Plain;
};

// In the order the tweak applies them.
std::span<const Key> keys();
const Key *findKey(const QString &name);

using ModeName = DialModeName;
std::span<const ModeName> modeNames();
// "Carrier" ... "Ask Before Dialing"; "(Unknown)" for any other value, -1 included.
QString modeTitle(DialMode mode);
// The lines that explain the mode numbers and names (for help and `settings keys`).
QString modeLegend();

const char *typeName(KeyType type);
// "Account", "Dialing", "Ask Menu", "Callback", "Offline", "Advanced".
const char *groupTitle(Group group);
const Key *findKeyByTitle(const QString &title);

// The values a picker offers for a mode key, with their titles: the five modes, "Off" (-1)
// before them for automode, and for dirdialbackup the two fallbacks and "No Fallback" (-1).
// Empty for other keys.
struct Choice {
    qint64 value;
    const char *title;
};
std::span<const Choice> choices(const Key &key);
bool isModeKey(const Key &key);

// A value typed by a user, as it is stored for the key: a boolean (true/false, yes/no, on/off,
// 1/0), an integer (a mode key also takes a mode name, and "none" for -1 where that means
// off), or the text itself. Nothing, with the reason, when the text is not of the key's type.
std::optional<QVariant> parseValue(const Key &key, const QString &text, QString *error);

// Why the phone would not work with the stored value; empty when it would.
QString rejection(const Key &key, const QVariant &value);

// The value as the phone reads it when it starts: the stored one converted as the reader
// converts it, else the default. Text keys give an invalid QVariant when absent.
QVariant effectiveValue(const Key &key, const QVariantMap &file);

// A value for people: true/false, the number with its mode title for mode keys, the text,
// or the mask for a secret.
QString describe(const Key *key, const QVariant &value);

inline constexpr auto kMask = "********";

} // namespace settings

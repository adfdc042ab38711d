// `ringvane phone`: the user at the emulated phone's screen. Everything goes through the phone
// application host's automation interface (the home-screen host for its own alerts), so what is
// reported is what the screens show.
#include "Command.h"
#include "DeviceState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

using device::callHost;

// The two roles callHost is given. They are appended to the host prefix to form a bus name, so
// they must match the names the hosts take on the bus, including case.
constexpr auto kPhone = "MobilePhone";
constexpr auto kHome = "SpringBoard";

constexpr auto kUsage =
    "  phone dial [--home] TEXT\n"
    "                          dial as the user would (keypad for digits, * # +; else the dial function);\n"
    "                          --home: from the home screen (a favourite, say)\n"
    "  phone screen [--json] [--home]\n"
    "                          what the phone (or home screen) shows: screen, in-call display, note, alerts\n"
    "  phone tap TITLE        tap a button of the topmost alert or menu (phone, else home screen)\n"
    "  phone info             tap the in-call note's information button\n"
    "  phone recents [--json] the call history as the phone lists it\n"
    "  phone tab recents|keypad\n"
    "                          switch the phone's tab\n"
    "  phone answer | hangup  answer the ringing call / end the call on screen\n"
    "  phone screenshot FILE [--home]\n"
    "                          save the phone's (or home screen's) screen as PNG";

// Used by phoneCommand for an unknown verb and also by the subcommands that check their own
// options, so each of these mistakes prints the same full text.
int usage(CommandIo &io)
{
    return usageError(io, QStringLiteral("usage:\n") + QLatin1String(kUsage));
}

// Decides whether dial types the text or hands it over whole. "*67#" qualifies; "555-1234" does
// not, because of the dash, and neither does an empty text.
bool keypadText(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isDigit() && c != QLatin1Char('*') && c != QLatin1Char('#') && c != QLatin1Char('+'))
            return false;
    return true;
}

// Covers the host methods that answer yes or no. There are two ways to fail: callHost has already
// printed its own line when the call itself failed, and refusal is printed only when the host
// answered no.
int booleanCall(const char *role, const char *method, const QVariantList &args, const QString &refusal, CommandIo &io)
{
    QDBusMessage reply;
    if (!callHost(QLatin1String(role), QLatin1String(method), args, reply, io))
        return kExitRefused;
    // value(0) of an empty reply is an invalid variant, which converts to false, so a host that
    // returns nothing counts as a no.
    if (!reply.arguments().value(0).toBool()) {
        io.err << "ringvane: " << refusal << '\n';
        io.err.flush();
        return kExitRefused;
    }
    return kExitOk;
}

// Takes one of three routes: Dial on the home screen, the keypad, or Dial on the phone. The keypad
// route is a fixed sequence of Key with an empty text, Key with the number, then PressCall, and a
// failed step stops the rest.
int dial(const QString &text, bool home, CommandIo &io)
{
    QDBusMessage reply;
    if (home) {
        if (!callHost(QLatin1String(kHome), QStringLiteral("Dial"), {text}, reply, io))
            return kExitRefused;
    } else if (keypadText(text)) {
        // Typed on the keypad and the call button pressed, as the user does it.
        if (!callHost(QLatin1String(kPhone), QStringLiteral("Key"), {QString()}, reply, io) ||
            !callHost(QLatin1String(kPhone), QStringLiteral("Key"), {text}, reply, io))
            return kExitRefused;
        // Relies on kExitOk being zero: any other status means the message is already printed and
        // is passed on.
        if (int status = booleanCall(kPhone, "PressCall", {}, QStringLiteral("nothing to dial"), io))
            return status;
    } else if (!callHost(QLatin1String(kPhone), QStringLiteral("Dial"), {text}, reply, io)) {
        return kExitRefused;
    }
    // Printed once the host has answered the request. It does not say that the call was connected.
    io.out << "dialled " << text << '\n';
    return kExitOk;
}

// Shared by the phone and home screen output, which carry the same two lists. A missing list reads
// as empty and prints nothing.
void printAlerts(const QJsonObject &screen, QTextStream &out)
{
    for (const QJsonValue &a : screen.value(QStringLiteral("alerts")).toArray()) {
        QStringList buttons;
        for (const QJsonValue &b : a[QStringLiteral("buttons")].toArray())
            buttons << QLatin1Char('[') + b.toString() + QLatin1Char(']');
        out << "alert: " << a[QStringLiteral("title")].toString() << '\n';
        // Each line of the message gets its own mark, so a text with line breaks stays
        // recognisable as part of the alert. An empty message still gives one marked line.
        for (const QString &l : a[QStringLiteral("message")].toString().split(QLatin1Char('\n')))
            out << "  | " << l << '\n';
        out << "  " << buttons.join(QLatin1Char(' ')) << '\n';
    }
    // Menus are shown by their buttons alone, for instance "menu: [Call] [Cancel]". The bracketed
    // words are what "phone tap" takes as TITLE.
    for (const QJsonValue &s : screen.value(QStringLiteral("actionSheets")).toArray()) {
        QStringList buttons;
        for (const QJsonValue &b : s[QStringLiteral("buttons")].toArray())
            buttons << QLatin1Char('[') + b.toString() + QLatin1Char(']');
        out << "menu: " << buttons.join(QLatin1Char(' ')) << '\n';
    }
}

int screen(const QStringList &args, CommandIo &io)
{
    bool json = false, home = false;
    // Both options may come in either order; any other word ends in the usage text before a host
    // is called.
    for (const QString &a : args) {
        if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--home"))
            home = true;
        else
            return usage(io);
    }
    QDBusMessage reply;
    // The hosts differ in the method as well as in the role: the home screen answers Screen, the
    // phone PhoneScreen.
    if (!callHost(QLatin1String(home ? kHome : kPhone), home ? QStringLiteral("Screen") : QStringLiteral("PhoneScreen"), {},
                  reply, io))
        return kExitRefused;
    const QString text = reply.arguments().value(0).toString();
    // The host's JSON is passed through unchanged, so fields that the text form below leaves out
    // can still be read here.
    if (json) {
        io.out << text << '\n';
        return kExitOk;
    }
    const QJsonObject s = QJsonDocument::fromJson(text.toUtf8()).object();
    if (!home) {
        io.out << "screen: " << s.value(QStringLiteral("screen")).toString() << '\n';
        // Lines appear only for what is there: an empty number field, a missing call or a hidden
        // note prints nothing.
        if (const QString field = s.value(QStringLiteral("numberField")).toString(); !field.isEmpty())
            io.out << "number field: " << field << '\n';
        // A null or missing inCall turns into an empty object, which is how the absence of a call
        // is recognised.
        const QJsonObject call = s.value(QStringLiteral("inCall")).toObject();
        if (!call.isEmpty())
            io.out << "in call: " << call.value(QStringLiteral("shown")).toString() << "  "
                   << call.value(QStringLiteral("status")).toString() << '\n';
        const QJsonObject note = s.value(QStringLiteral("note")).toObject();
        if (note.value(QStringLiteral("visible")).toBool())
            io.out << "note: GV Call (tap with 'ringvane phone info')\n";
    } else {
        io.out << "home screen\n";
    }
    printAlerts(s, io.out);
    return kExitOk;
}

int recents(const QStringList &args, CommandIo &io)
{
    // Accepts no argument or exactly "--json", so further down a non-empty list is enough to mean
    // JSON.
    if (args.size() > 1 || (args.size() == 1 && args[0] != QLatin1String("--json")))
        return usage(io);
    QDBusMessage reply;
    if (!callHost(QLatin1String(kPhone), QStringLiteral("Recents"), {}, reply, io))
        return kExitRefused;
    const QString text = reply.arguments().value(0).toString();
    if (!args.isEmpty()) {
        io.out << text << '\n';
        return kExitOk;
    }
    const QJsonArray rows = QJsonDocument::fromJson(text.toUtf8()).array();
    if (rows.isEmpty())
        io.out << "(no recent calls)\n";
    for (const QJsonValue &r : rows) {
        // Missed takes the place of the direction, so a missed call is not also listed by its
        // direction.
        const QString kind = r[QStringLiteral("missed")].toBool() ? QStringLiteral("missed") : r[QStringLiteral("direction")].toString();
        // Pads to 18 characters but does not cut: a 7-character number gets 11 blanks, while a
        // longer text stays whole and pushes the last column right.
        io.out << r[QStringLiteral("time")].toString() << "  " << r[QStringLiteral("shown")].toString().leftJustified(18) << ' '
               << kind << '\n';
    }
    return kExitOk;
}

int screenshot(const QStringList &args, CommandIo &io)
{
    // --home counts only as the second argument, after the file. The test below refuses no
    // arguments, a second one that is something else, and more than two.
    const bool home = args.size() == 2 && args[1] == QLatin1String("--home");
    if (args.isEmpty() || (args.size() == 2 && !home) || args.size() > 2)
        return usage(io);
    QDBusMessage reply;
    if (!callHost(QLatin1String(home ? kHome : kPhone), QStringLiteral("Screenshot"), {}, reply, io))
        return kExitRefused;
    // The picture itself travels in the reply as bytes, so the host needs no access to the target
    // file. An empty array means that there is none.
    const QByteArray png = reply.arguments().value(0).toByteArray();
    if (png.isEmpty()) {
        io.err << "ringvane: the host gave no picture\n";
        io.err.flush();
        return kExitRefused;
    }
    // Written by this process, with the user's own rights, wherever the user named.
    QSaveFile file(args[0]);
    // The steps run in this order and stop at the first failure. Until commit succeeds, a file
    // that already has this name keeps its old content. A write failure returns kExitUsage, which
    // sets it apart from a host that refused.
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
        io.err << "ringvane: cannot write " << args[0] << '\n';
        io.err.flush();
        return kExitUsage;
    }
    io.out << "saved " << args[0] << '\n';
    return kExitOk;
}

int tap(const QString &title, CommandIo &io)
{
    QDBusMessage reply;
    // The phone is asked first, and the home screen only if the phone has no such button, so a
    // title on both is tapped on the phone.
    for (const char *role : {kPhone, kHome}) {
        // A failed call ends the search at once: when the phone host does not answer, the home
        // screen is not tried.
        if (!callHost(QLatin1String(role), QStringLiteral("Tap"), {title}, reply, io))
            return kExitRefused;
        if (reply.arguments().value(0).toBool()) {
            io.out << "tapped " << title << '\n';
            return kExitOk;
        }
    }
    io.err << "ringvane: no button '" << title << "' on screen\n";
    io.err.flush();
    return kExitRefused;
}

int phoneCommand(const QStringList &args, CommandIo &io)
{
    // value(0) is empty when no verb is given, so the command falls through to the usage text at
    // the end.
    const QString verb = args.value(0);
    const QStringList rest = args.mid(1);
    // Blank texts are refused here, but the text is passed on untrimmed, with its outer spaces
    // still in place.
    if (verb == QLatin1String("dial") && rest.size() == 1 && !rest[0].trimmed().isEmpty())
        return dial(rest[0], false, io);
    if (verb == QLatin1String("dial") && rest.size() == 2 && rest[0] == QLatin1String("--home") &&
        !rest[1].trimmed().isEmpty())
        return dial(rest[1], true, io);
    if (verb == QLatin1String("screen"))
        return screen(rest, io);
    // The title must be one argument, so a button name with spaces has to be quoted.
    if (verb == QLatin1String("tap") && rest.size() == 1)
        return tap(rest[0], io);
    if (verb == QLatin1String("info") && rest.isEmpty())
        return booleanCall(kPhone, "TapNoteInfo", {}, QStringLiteral("no in-call note on screen"), io);
    if (verb == QLatin1String("recents"))
        return recents(rest, io);
    // The tab name is checked here and sent to the host as typed, so a new tab must be added to
    // this test first.
    if (verb == QLatin1String("tab") && rest.size() == 1 &&
        (rest[0] == QLatin1String("recents") || rest[0] == QLatin1String("keypad")))
        return booleanCall(kPhone, "ShowTab", {rest[0]}, QStringLiteral("no such tab"), io);
    if (verb == QLatin1String("answer") && rest.isEmpty())
        return booleanCall(kPhone, "Answer", {}, QStringLiteral("no call is ringing"), io);
    if (verb == QLatin1String("hangup") && rest.isEmpty())
        return booleanCall(kPhone, "Hangup", {}, QStringLiteral("no call to end"), io);
    // Like screen and recents, this passes all remaining arguments on and leaves checking them to
    // the function.
    if (verb == QLatin1String("screenshot"))
        return screenshot(rest, io);
    // Catches unknown verbs and known ones whose argument count did not fit a test above.
    return usage(io);
}

// Its constructor hands over the command during static initialisation, so this object is needed
// although no code names it.
const CommandRegistrar phoneRegistrar(Command{"phone", kUsage, phoneCommand});

} // namespace

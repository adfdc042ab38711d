// `ringvane phone`: the user at the emulated phone's screen. Everything goes through the phone
// application host's automation interface (the home-screen host for its own alerts, its
// launcher and the Settings app; Lanternbook's own for the rules editor), so what is reported
// is what the screens show.
#include "Command.h"
#include "DeviceAccess.h"
#include "Output.h"

#include "SettingsSchema.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QThread>

namespace {

// These are the names of the programs that answer on the bus. The launcher uses other words, those
// in kApps, so a value from frontApp() must be compared with "home" or "settings" and never with
// kHome.
const QString kPhone = QStringLiteral("MobilePhone");
const QString kHome = QStringLiteral("SpringBoard");
const QString kLanternbook = QStringLiteral("Lanternbook");
// Serves both as the completion list of 'phone open' and as the check in openApp(), so the two
// cannot drift apart.
const QStringList kApps{QStringLiteral("phone"), QStringLiteral("settings"), QStringLiteral("lanternbook"), QStringLiteral("home")};

const OptionSpec kJson{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document")}};
const OptionSpec kHomeOption{{{QStringLiteral("home")}, QString(), QStringLiteral("the home screen instead of the phone application")}};

// The pause between two looks in dial(), info() and lanternbookAnswers(). Each of those loops
// looks first and sleeps afterwards, so an answer that is already there costs no delay.
constexpr int kPollMs = 100;

// Decides which way dial() takes. "*67" and "+44" can be typed on the keypad; "555-1212" cannot
// because of its hyphen and goes to the dial function as it stands. An empty text is not keypad
// text.
bool keypadText(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isDigit() && c != QLatin1Char('*') && c != QLatin1Char('#') && c != QLatin1Char('+'))
            return false;
    return true;
}

// An ask menu that holds nothing but Cancel: every Offer switch is off.
QString noRouteNote(const QJsonValue &sheet, const QString &tool)
{
    // A single button is taken to be Cancel. Two or more buttons mean there is a route, and an
    // empty result means there is nothing to note; callers test for that before they add any
    // punctuation.
    if (sheet[QStringLiteral("buttons")].toArray().size() != 1)
        return {};
    return QStringLiteral("it offers no route: every Offer switch of Settings > Ringvane Pro > Ask Menu is off "
                          "('%1 settings set custom_carrier true' turns one on)")
        .arg(tool);
}

// Every role other than kHome reads as the phone.
QString whereName(const QString &role)
{
    return role == kHome ? QStringLiteral("the home screen") : QStringLiteral("the phone");
}

// False means the call itself failed, and callers then return without printing anything more. A
// reply that is not a JSON object still gives true with an empty screen, so readers must cope with
// absent fields; the value() defaults they use do that.
bool screenOf(Invocation &run, const QString &role, QJsonObject &screen)
{
    QDBusMessage reply;
    if (!run.device.callHost(role, role == kHome ? QStringLiteral("Screen") : QStringLiteral("PhoneScreen"), {}, reply, run.io))
        return false;
    screen = QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).object();
    return true;
}

// The counterpart of screenOf() for Lanternbook, which is reached with callApp() instead of
// callHost(). Callers ask only when Lanternbook is in front or being looked for there.
bool lanternbookScreen(Invocation &run, QJsonObject &screen)
{
    QDBusMessage reply;
    if (!run.device.callApp(kLanternbook, QStringLiteral("Screen"), {}, reply, run.io))
        return false;
    screen = QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).object();
    return true;
}

// The app the user sees, as the home screen's launcher tells it, with the home screen's own.
bool frontApp(Invocation &run, QString &front, QJsonObject &home)
{
    // Hands back the whole home screen together with the name, since callers such as screen() need
    // its "settings" part too and are spared a second request. Without an "app" field, front is
    // empty and matches none of the known names.
    if (!screenOf(run, kHome, home))
        return false;
    front = home.value(QStringLiteral("app")).toString();
    return true;
}

// Lanternbook runs as a program of its own: once the launcher started it, it is ready when it
// answers on the bus.
bool lanternbookAnswers(Invocation &run)
{
    // The deadline is tested only after a failed try, so there is at least one try. A try may
    // itself block for 5 seconds: one begun just before the 15 seconds are up can stretch the wait
    // to about 20.
    QDeadlineTimer deadline(15000);
    for (;;) {
        QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(device::kAppPrefix) + kLanternbook,
                                                           QLatin1String(device::kAppAutomationPath),
                                                           QLatin1String(device::kAppAutomationInterface), QStringLiteral("Screen"));
        // Without this the bus could start the program itself to answer the call. The loop is
        // meant to wait for the instance that the launcher started, not to bring up another.
        call.setAutoStartService(false);
        if (QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage)
            return true;
        if (deadline.hasExpired()) {
            refuse(run.io, QStringLiteral("Lanternbook was started but does not answer (its log: %1)")
                               .arg(QDir(run.device.root()).filePath(QStringLiteral("var/log/ringvane/Lanternbook.log"))));
            return false;
        }
        QThread::msleep(kPollMs);
    }
}

// Separates two failures: a call that did not get through returns kExitRefused directly, while a
// reply of false prints the given refusal. A reply without arguments counts as false. Success must
// stay zero, because info() treats any other value as the end of the command.
int booleanCall(Invocation &run, const QString &method, const QVariantList &args, const QString &done,
                const QString &refusal)
{
    QDBusMessage reply;
    if (!run.device.callHost(kPhone, method, args, reply, run.io))
        return kExitRefused;
    if (!reply.arguments().value(0).toBool())
        return refuse(run.io, refusal);
    run.io.out << done << '\n';
    return kExitOk;
}

// Takes any object with a "buttons" list, so alerts, menus and Lanternbook's alerts all fit. A
// list of Cancel and Call becomes "[Cancel] [Call]"; an absent list gives an empty text.
QString buttons(const QJsonValue &item)
{
    QStringList out;
    for (const QJsonValue &b : item[QStringLiteral("buttons")].toArray())
        out << QLatin1Char('[') + b.toString() + QLatin1Char(']');
    return out.join(QLatin1Char(' '));
}

// The ids present in a snapshot, for whatFollowed() to subtract from a later one. Titles would not
// do, as two alerts may read the same.
QSet<qint64> ids(const QJsonObject &screen, const char *list)
{
    QSet<qint64> out;
    for (const QJsonValue &item : screen.value(QLatin1String(list)).toArray())
        out.insert(item[QStringLiteral("id")].toInteger());
    return out;
}

qsizetype modemCalls()
{
    // Quietly: a phone without the modem's record still shows its calls on screen.
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(device::kModemService), QLatin1String(device::kModemPath),
                                                       QLatin1String(device::kModemSimulation), QStringLiteral("History"));
    // Counting calls must not start a modem service that is not running; its absence is simply
    // reported as -1.
    call.setAutoStartService(false);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return -1;
    QList<QVariantMap> calls;
    // Only the number of entries is used, so a change inside a call's record goes unseen here,
    // while a new record raises the count.
    reply.arguments().value(0).value<QDBusArgument>() >> calls;
    return calls.size();
}

// What the screens show before the dial, to tell what the dial brought.
struct Before {
    QJsonObject phone;
    QJsonObject home;
    // -1 stands for an unknown count. dial() then stops asking the modem, and whatFollowed()
    // relies on the screens alone.
    qsizetype calls = -1;
};

// A new call, menu or alert on either screen since `before`; empty while there is none.
QString whatFollowed(const Before &before, const QJsonObject &phone, const QJsonObject &home, qsizetype calls,
                     const QString &tool)
{
    // The checks run from the most telling to the least: new menus and alerts, the phone before
    // the home screen, then failed calls, then a new call. The first hit is the answer. Ids are
    // compared with the snapshot, so if alert 4 was up before and 4 and 5 are up now, only 5 is
    // reported.
    for (const auto &[role, now, then] : {std::tuple{kPhone, phone, before.phone}, std::tuple{kHome, home, before.home}}) {
        const QSet<qint64> sheetsBefore = ids(then, "actionSheets");
        for (const QJsonValue &sheet : now.value(QStringLiteral("actionSheets")).toArray())
            if (!sheetsBefore.contains(sheet[QStringLiteral("id")].toInteger()))
                return QStringLiteral("the ask menu is up on %1: %2").arg(whereName(role), buttons(sheet)) +
                       (noRouteNote(sheet, tool).isEmpty() ? QString() : QStringLiteral("; ") + noRouteNote(sheet, tool));
        const QSet<qint64> alertsBefore = ids(then, "alerts");
        for (const QJsonValue &alert : now.value(QStringLiteral("alerts")).toArray())
            if (!alertsBefore.contains(alert[QStringLiteral("id")].toInteger()))
                return QStringLiteral("alert on %1: \"%2\": \"%3\"")
                    .arg(whereName(role), alert[QStringLiteral("title")].toString(), alert[QStringLiteral("message")].toString());
    }
    // A dial that places nothing is a call that failed at once: counted, though the phone may
    // show the same "Call Failed" as before (the same text dialled again), and the home screen
    // shows only a passing banner.
    for (const auto &[role, now, then] : {std::tuple{kPhone, phone, before.phone}, std::tuple{kHome, home, before.home}}) {
        // A counter going from 2 to 3 is a fresh failure even if the screen looks the same. This
        // has to come before the call check below, since a failed call can still be in "inCall"
        // and would otherwise be reported as a call on screen.
        if (now.value(QStringLiteral("failedCalls")).toInt() > then.value(QStringLiteral("failedCalls")).toInt()) {
            const QString shown = role == kPhone ? now.value(QStringLiteral("inCall"))[QStringLiteral("shown")].toString() : QString();
            return QStringLiteral("the call failed on %1%2 (Call Failed)")
                .arg(whereName(role), shown.isEmpty() ? QString() : QStringLiteral(": ") + shown);
        }
    }
    // The duration in the status ticks every second; a new call shows as a new number or state.
    const QJsonObject call = phone.value(QStringLiteral("inCall")).toObject();
    // Compared with the call that was on screen before the dial, so a conversation already running
    // is not taken for the result of this one.
    const QJsonObject callBefore = before.phone.value(QStringLiteral("inCall")).toObject();
    // Number and state identify the call; the status text is left out because its running duration
    // would make an old call look new at every look.
    const auto key = [](const QJsonObject &c) {
        return std::pair{c.value(QStringLiteral("number")).toString(), c.value(QStringLiteral("state")).toInt()};
    };
    const bool newOnScreen = !call.isEmpty() && (callBefore.isEmpty() || key(call) != key(callBefore));
    // The modem's count catches what the screen comparison cannot, such as a call that has not
    // appeared on screen or one with the same number and state as before. A count that fails
    // during the wait is -1, never above the earlier one, so it cannot raise a false report.
    if (newOnScreen || (before.calls >= 0 && calls > before.calls)) {
        if (call.isEmpty())
            return QStringLiteral("a call was placed");
        return QStringLiteral("call on screen: %1 (%2)")
            .arg(call.value(QStringLiteral("shown")).toString(), call.value(QStringLiteral("status")).toString());
    }
    return QString();
}

// One line for the message dial() prints when nothing followed. An empty number field is left out,
// while the call, alert and menu parts are always given, so that zeros show too.
QString screenSummary(const QJsonObject &phone)
{
    QStringList parts{QStringLiteral("screen ") + phone.value(QStringLiteral("screen")).toString()};
    if (const QString field = phone.value(QStringLiteral("numberField")).toString(); !field.isEmpty())
        parts << QStringLiteral("number field ") + field;
    parts << (phone.value(QStringLiteral("inCall")).toObject().isEmpty() ? QStringLiteral("no call") : QStringLiteral("a call"));
    parts << QStringLiteral("%1 alert(s), %2 menu(s)")
                 .arg(phone.value(QStringLiteral("alerts")).toArray().size())
                 .arg(phone.value(QStringLiteral("actionSheets")).toArray().size());
    return parts.join(QStringLiteral("; "));
}

// Works in three steps: take a snapshot of both screens and the modem, dial, then compare fresh
// screens with the snapshot until something differs or the time is up. Exit code 0 means that
// something followed, which can also be an alert or a failed call.
int dial(Invocation &run)
{
    const QString text = run.args[0];
    // Trimming serves this test only. The text itself is sent with its blanks, and a blank also
    // makes keypadText() choose the dial function over the keypad.
    if (text.trimmed().isEmpty())
        return run.usageError(QStringLiteral("nothing to dial"));
    const bool home = run.isSet("home");
    double waitSeconds = 5;
    if (run.isSet("wait")) {
        bool ok = false;
        waitSeconds = run.value("wait").toDouble(&ok);
        if (!ok || waitSeconds <= 0 || waitSeconds > 600)
            return run.usageError(QStringLiteral("--wait takes seconds, more than 0 and at most 600"));
    }

    // Both screens are read, whichever one dials, because a call dialled on the home screen can
    // show up on the phone. The snapshot must come before the dial: an alert that appeared in
    // between would count as old and be missed.
    Before before;
    if (!screenOf(run, kPhone, before.phone) || !screenOf(run, kHome, before.home))
        return kExitRefused;
    before.calls = modemCalls();

    QDBusMessage reply;
    // Three ways to dial: the home screen's dial function, the phone's keypad, or the phone's dial
    // function for texts the keypad cannot type. Only the keypad way has an answer that is
    // examined; for the other two the comparison below tells what happened.
    if (home) {
        if (!run.device.callHost(kHome, QStringLiteral("Dial"), {text}, reply, run.io))
            return kExitRefused;
    } else if (keypadText(text)) {
        // Typed on the keypad and the call button pressed, as the user does it.
        if (!run.device.callHost(kPhone, QStringLiteral("Key"), {QString()}, reply, run.io) ||
            !run.device.callHost(kPhone, QStringLiteral("Key"), {text}, reply, run.io) ||
            !run.device.callHost(kPhone, QStringLiteral("PressCall"), {}, reply, run.io))
            return kExitRefused;
        // Each call overwrites reply, so this is the answer to PressCall. The calls are joined
        // with ||, which means that the button is not pressed once a key call has failed.
        if (!reply.arguments().value(0).toBool())
            return refuse(run.io, QStringLiteral("the keypad had nothing to dial"));
    } else if (!run.device.callHost(kPhone, QStringLiteral("Dial"), {text}, reply, run.io)) {
        return kExitRefused;
    }

    // Starts after the dial calls have returned, so the time they take is not charged to --wait.
    QDeadlineTimer deadline(qint64(waitSeconds * 1000));
    // Lives outside the loop so that the message after a timeout can describe the last screen
    // seen. The home screen is not needed there and stays local to each round.
    QJsonObject phone = before.phone;
    for (;;) {
        QJsonObject homeNow;
        if (!screenOf(run, kPhone, phone) || !screenOf(run, kHome, homeNow))
            return kExitRefused;
        // The modem is asked again only if it answered before the dial; without an earlier count a
        // new one would prove nothing, and each round would wait for a service that is not there.
        const QString followed = whatFollowed(before, phone, homeNow, before.calls >= 0 ? modemCalls() : -1, run.device.tool());
        if (!followed.isEmpty()) {
            run.io.out << "dialled " << text << ": " << followed << '\n';
            return kExitOk;
        }
        // Tested after the look, so something that appears during the last sleep is still found.
        // With --wait 0.05 a first look that finds nothing is normally followed by a second one
        // 100 ms later, before the loop gives up.
        if (deadline.hasExpired())
            break;
        QThread::msleep(kPollMs);
    }
    // Goes to the error stream along with what the phone shows, so that standard output holds a
    // line only when something followed.
    run.io.err << "ringvane: dialled " << text << ", but nothing followed within " << waitSeconds
               << " s: no call, no menu, no alert\n"
               << "  the phone shows: " << screenSummary(phone) << '\n';
    run.io.err.flush();
    return kExitRefused;
}

// Works on the phone's, the home screen's and Lanternbook's objects alike, as all of them may
// carry "alerts" and "actionSheets"; an absent list prints nothing. The tool name is only needed
// for the command suggested by noRouteNote().
void printAlerts(const QJsonObject &screen, QTextStream &out, const QString &tool = QStringLiteral("ringvane"))
{
    for (const QJsonValue &a : screen.value(QStringLiteral("alerts")).toArray()) {
        out << "alert: " << a[QStringLiteral("title")].toString() << '\n';
        // A message keeps its line breaks, with each line behind a bar: "a\nb" gives two lines. An
        // empty message still gives one empty bar line.
        for (const QString &l : a[QStringLiteral("message")].toString().split(QLatin1Char('\n')))
            out << "  | " << l << '\n';
        out << "  " << buttons(a) << '\n';
    }
    for (const QJsonValue &s : screen.value(QStringLiteral("actionSheets")).toArray()) {
        out << "menu: " << buttons(s) << '\n';
        if (const QString note = noRouteNote(s, tool); !note.isEmpty())
            out << "  | " << note << '\n';
    }
}

// Reads the "settings" part of the home screen's answer, because the Settings app is shown by that
// host and has no automation interface of its own here.
void printSettings(const QJsonObject &settings, QTextStream &out)
{
    out << "settings: " << settings.value(QStringLiteral("page")).toString() << '\n';
    for (const QJsonValue &w : settings.value(QStringLiteral("warnings")).toArray())
        out << "  warning: " << w.toString() << '\n';
    const QJsonArray rows = settings.value(QStringLiteral("rows")).toArray();
    QString group;
    for (const QJsonValue &r : rows) {
        // A heading is printed when the group differs from that of the row before, so the rows of
        // a group must stand together. Rows at the start with an empty group get no heading.
        if (r[QStringLiteral("group")].toString() != group) {
            group = r[QStringLiteral("group")].toString();
            out << "  [" << group << "]\n";
        }
        const QString value = r[QStringLiteral("value")].toString();
        // A link leads to another page and has no value to show, so the line spells out the tap
        // command that follows it.
        if (r[QStringLiteral("control")].toString() == QLatin1String("link")) {
            out << "  " << r[QStringLiteral("title")].toString().leftJustified(25) << " >  (phone tap \""
                << r[QStringLiteral("title")].toString() << "\")\n";
            continue;
        }
        // Padding to 25 never shortens: a longer title pushes its value to the right. An empty
        // value is written as "(none)" so that it is not taken for a missing one.
        out << "  " << r[QStringLiteral("title")].toString().leftJustified(25) << ' '
            << (value.isEmpty() ? QStringLiteral("(none)") : value)
            << (r[QStringLiteral("atRestart")].toBool() ? QStringLiteral("  (takes effect when the phone restarts)") : QString()) << '\n';
    }
}

void printLanternbook(const QJsonObject &app, QTextStream &out)
{
    // This list hides the function of the same name for the rest of the body, which is why the
    // brackets are put on here by hand.
    QStringList buttons;
    for (const QJsonValue &b : app.value(QStringLiteral("buttons")).toArray())
        buttons << QLatin1Char('[') + b.toString() + QLatin1Char(']');
    out << "lanternbook: " << app.value(QStringLiteral("screen")).toString()
        << (buttons.isEmpty() ? QString() : QStringLiteral("  ") + buttons.join(QLatin1Char(' '))) << '\n';
    // Three screens are told apart by what the answer holds: a non-empty picker first, because the
    // edit screen's "prefix" may be present beneath it, then the edit screen, and finally the list
    // of rules.
    if (const QJsonObject picker = app.value(QStringLiteral("picker")).toObject(); !picker.isEmpty()) {
        // The contact picker covers the edit screen: people, or one person's numbers.
        const auto numbers = [&out](const QJsonArray &phones) {
            // Passed to table() with an empty header, so the columns line up among themselves and
            // no heading is printed. The indent is part of the first cell. An empty list prints
            // nothing at all.
            std::vector<QStringList> rows;
            for (const QJsonValue &p : phones)
                rows.push_back({QStringLiteral("    number:"), p[QStringLiteral("label")].toString(), p[QStringLiteral("number")].toString()});
            output::table(out, {}, rows);
        };
        // A person object means one contact is open and its numbers are listed; without it the
        // picker is still at the list of people.
        if (const QJsonObject person = picker.value(QStringLiteral("person")).toObject(); !person.isEmpty()) {
            out << "  contact: " << person.value(QStringLiteral("name")).toString() << '\n';
            if (person.value(QStringLiteral("phones")).toArray().isEmpty())
                out << "    no phone numbers\n";
            numbers(person.value(QStringLiteral("phones")).toArray());
        } else {
            const QJsonArray people = picker.value(QStringLiteral("people")).toArray();
            if (people.isEmpty())
                out << "  no contacts: " << picker.value(QStringLiteral("emptyHint")).toString().replace(QLatin1Char('\n'), QLatin1Char(' ')) << '\n';
            for (const QJsonValue &p : people) {
                // A single number is shown in full, as there is nothing to choose. Any other count
                // is given as a count: "3 numbers", or "0 numbers" for a contact without one.
                const QJsonArray phones = p[QStringLiteral("phones")].toArray();
                out << "  contact: " << p[QStringLiteral("name")].toString().leftJustified(20) << ' '
                    << (phones.size() == 1 ? phones.first()[QStringLiteral("number")].toString()
                                           : QStringLiteral("%1 numbers").arg(phones.size()))
                    << '\n';
            }
        }
    } else if (app.contains(QStringLiteral("prefix"))) {
        // Chosen by the presence of the field and not by its content, so an edit screen whose
        // prefix is still empty is not mistaken for the rule list.
        out << "  prefix: " << app.value(QStringLiteral("prefix")).toString() << '\n'
            << "  mode: " << app.value(QStringLiteral("modeName")).toString() << '\n';
        if (const QString warning = app.value(QStringLiteral("prefixWarning")).toString(); !warning.isEmpty())
            out << "  warning: " << warning << '\n';
    } else {
        // The key is padded to 16 characters so that the mode names line up; a longer key keeps
        // its full length.
        const QJsonArray rules = app.value(QStringLiteral("rules")).toArray();
        if (rules.isEmpty())
            out << "  no rules\n";
        for (const QJsonValue &r : rules)
            out << "  rule: " << r[QStringLiteral("key")].toString().leftJustified(16) << ' '
                << r[QStringLiteral("modeName")].toString() << '\n';
    }
    printAlerts(app, out);
}

// What the app in front shows besides the phone's own screen: the Settings app or Lanternbook.
bool printFront(Invocation &run, const QString &front, const QJsonObject &home)
{
    // Settings comes out of the home screen data already fetched, while Lanternbook has to be
    // asked itself and can therefore fail. For the phone or the home screen this line is all, as
    // the caller has printed their content.
    run.io.out << "in front: " << front << '\n';
    if (front == QLatin1String("settings"))
        printSettings(home.value(QStringLiteral("settings")).toObject(), run.io.out);
    if (front == QLatin1String("lanternbook")) {
        QJsonObject app;
        if (!lanternbookScreen(run, app))
            return false;
        printLanternbook(app, run.io.out);
    }
    return true;
}

// Prints the chosen host's own screen first and then the app in front. The two can differ: the
// phone's screen is still reported while Settings or Lanternbook covers it.
int screen(Invocation &run)
{
    const bool home = run.isSet("home");
    QJsonObject s;
    if (!screenOf(run, home ? kHome : kPhone, s))
        return kExitRefused;
    QString front;
    QJsonObject homeScreen;
    // The launcher is asked in every case, because only the home screen knows which app is in
    // front.
    if (!frontApp(run, front, homeScreen))
        return kExitRefused;
    if (run.isSet("json")) {
        // The home screen's own answer already holds these facts, as "app" and "settings". They
        // are added only to the phone's document, so that one run tells both.
        if (!home) {
            s.insert(QStringLiteral("front"), front);
            s.insert(QStringLiteral("settings"), homeScreen.value(QStringLiteral("settings")));
        }
        QJsonObject app;
        if (front == QLatin1String("lanternbook") && !lanternbookScreen(run, app))
            return kExitRefused;
        // The key is always there, and null when Lanternbook is not in front, so a reader of the
        // JSON can test its value without first checking that it exists.
        s.insert(QStringLiteral("lanternbook"), app.isEmpty() ? QJsonValue() : QJsonValue(app));
        output::json(run.io.out, s);
        return kExitOk;
    }
    if (!home) {
        run.io.out << "screen: " << s.value(QStringLiteral("screen")).toString() << '\n';
        if (const QString field = s.value(QStringLiteral("numberField")).toString(); !field.isEmpty())
            run.io.out << "number field: " << field << '\n';
        // An empty object means there is no call; the line is then left out, not printed with
        // blanks.
        const QJsonObject call = s.value(QStringLiteral("inCall")).toObject();
        if (!call.isEmpty())
            run.io.out << "in call: " << call.value(QStringLiteral("shown")).toString() << "  "
                       << call.value(QStringLiteral("status")).toString() << '\n';
        const QJsonObject note = s.value(QStringLiteral("note")).toObject();
        if (note.value(QStringLiteral("visible")).toBool())
            run.io.out << "note: GV Call (tap with 'ringvane phone info')\n";
    } else {
        run.io.out << "home screen\n";
        if (const QString banner = s.value(QStringLiteral("banner")).toString(); !banner.isEmpty())
            run.io.out << "banner: " << banner << '\n';
        // The icons are wrapped under the name "buttons" so that buttons() can format them. They
        // are listed only with the home screen in front, when there is no app over them to tap
        // instead.
        if (front == QLatin1String("home"))
            run.io.out << "icons: " << buttons(QJsonObject{{QStringLiteral("buttons"), s.value(QStringLiteral("icons"))}}) << '\n';
    }
    printAlerts(s, run.io.out, run.device.tool());
    // Speaks only for the screen chosen above. Alerts of Lanternbook are printed by
    // printLanternbook() afterwards and do not count here.
    if (s.value(QStringLiteral("alerts")).toArray().isEmpty() && s.value(QStringLiteral("actionSheets")).toArray().isEmpty())
        run.io.out << "no alerts\n";
    return printFront(run, front, homeScreen) ? kExitOk : kExitRefused;
}

// Passes the phone's list on in the order received. With --json the entries go out unchanged, and
// an empty history is then an empty array and not a sentence.
int recents(Invocation &run)
{
    QDBusMessage reply;
    if (!run.device.callHost(kPhone, QStringLiteral("Recents"), {}, reply, run.io))
        return kExitRefused;
    const QJsonArray rows = QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).array();
    if (run.isSet("json")) {
        output::json(run.io.out, rows);
        return kExitOk;
    }
    if (rows.isEmpty()) {
        run.io.out << "no recent calls\n";
        return kExitOk;
    }
    std::vector<QStringList> table;
    // The call column reads as the phone's row does: missed and failed calls say so.
    auto kind = [](const QJsonValue &r) {
        // The first match wins: a missed call says so even if it is also marked failed, and the
        // direction is shown only when neither holds.
        if (r[QStringLiteral("missed")].toBool())
            return QStringLiteral("missed");
        if (r[QStringLiteral("failed")].toBool())
            return QStringLiteral("failed");
        return r[QStringLiteral("direction")].toString();
    };
    for (const QJsonValue &r : rows)
        table.push_back({r[QStringLiteral("time")].toString(), r[QStringLiteral("shown")].toString(), kind(r)});
    output::table(run.io.out, {"TIME", "NUMBER", "CALL"}, table);
    return kExitOk;
}

int screenshot(Invocation &run)
{
    bool home = run.isSet("home");
    const QString file = run.args[0];
    // Both options name the screen to save, so together they would contradict each other. The
    // check is here because the command's spec lists them as independent options.
    if (home && run.isSet("front"))
        return run.usageError(QStringLiteral("--home or --front: give one"));
    QString whose = whereName(home ? kHome : kPhone);
    QDBusMessage reply;
    QString front;
    QJsonObject homeScreen;
    if (run.isSet("front") && !frontApp(run, front, homeScreen))
        return kExitRefused;
    // front is filled only with --front. Without that option it stays empty, and the choice
    // between phone and home screen rests on --home alone.
    if (front == QLatin1String("lanternbook")) {
        whose = QStringLiteral("Lanternbook");
        if (!run.device.callApp(kLanternbook, QStringLiteral("Screenshot"), {}, reply, run.io))
            return kExitRefused;
    } else {
        // Settings is drawn by the home-screen host, so its picture comes from there. With front
        // "settings", home turns true and the request goes to kHome, while whose still says
        // "Settings" in the final message.
        home = home || front == QLatin1String("home") || front == QLatin1String("settings");
        whose = front == QLatin1String("settings") ? QStringLiteral("Settings") : whereName(home ? kHome : kPhone);
        if (!run.device.callHost(home ? kHome : kPhone, QStringLiteral("Screenshot"), {}, reply, run.io))
            return kExitRefused;
    }
    const QByteArray png = reply.arguments().value(0).toByteArray();
    if (png.isEmpty())
        return refuse(run.io, QStringLiteral("the host gave no picture"));
    // Written by this process, with the user's own rights, wherever the user named.
    QSaveFile out(file);
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed or short
    // write leaves an existing file as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(png) != png.size() || !out.commit()) {
        run.io.err << "ringvane: cannot write " << file << '\n';
        run.io.err.flush();
        return kExitUsage;
    }
    run.io.out << "saved the screen of " << whose << " to " << file << '\n';
    return kExitOk;
}

// Tries the alerts and menus of the phone, then those of the home screen, then the controls of the
// app in front, and stops at the first that accepts the title. A title found both in an alert and
// in the app therefore taps the alert.
int tap(Invocation &run)
{
    const QString title = run.args[0];
    QDBusMessage reply;
    for (const QString &role : {kPhone, kHome}) {
        // A failed call ends the command instead of moving on to the next screen; only an answer
        // of false does that.
        if (!run.device.callHost(role, QStringLiteral("Tap"), {title}, reply, run.io))
            return kExitRefused;
        if (reply.arguments().value(0).toBool()) {
            run.io.out << "tapped " << title << " on " << whereName(role) << '\n';
            return kExitOk;
        }
    }
    // Then what the app in front shows.
    QString front;
    QJsonObject homeScreen;
    if (!frontApp(run, front, homeScreen))
        return kExitRefused;
    // Lanternbook is asked directly. For every other app in front the home screen's TapControl
    // gets the title.
    const bool inApp = front == QLatin1String("lanternbook");
    if (inApp ? !run.device.callApp(kLanternbook, QStringLiteral("Tap"), {title}, reply, run.io)
              : !run.device.callHost(kHome, QStringLiteral("TapControl"), {title}, reply, run.io))
        return kExitRefused;
    if (reply.arguments().value(0).toBool()) {
        // An icon that started Lanternbook: done once the app is there to be used.
        QString now;
        // front still names the app from before the tap. Only a tap on the home screen can have
        // started an app, so only then is the launcher asked again, and the wait takes place only
        // if Lanternbook has come to the front.
        if (front == QLatin1String("home") && (!frontApp(run, now, homeScreen) ||
                                              (now == QLatin1String("lanternbook") && !lanternbookAnswers(run))))
            return kExitRefused;
        run.io.out << "tapped " << title << " in " << (front == QLatin1String("home") ? QStringLiteral("the home screen") : front) << '\n';
        return kExitOk;
    }
    return refuse(run.io, QStringLiteral("no button '%1' on screen ('ringvane phone screen' shows what is there)").arg(title));
}

// The value comes from exactly one source, the second argument or standard input, and this is
// settled before the device is contacted, so a usage error changes nothing there.
int setControl(Invocation &run)
{
    const QString title = run.args[0];
    QString value;
    if (run.isSet("stdin")) {
        // A secret on the command line shows in the process list: --stdin reads it instead.
        if (run.args.size() > 1)
            return run.usageError(QStringLiteral("a VALUE and --stdin: give one"));
        QTextStream in(stdin);
        value = in.readLine();
        // A null line means that the input ended without one. An empty line is not null and passes
        // as an empty value, which clears a text field.
        if (value.isNull())
            return run.usageError(QStringLiteral("no value on standard input"));
    } else if (run.args.size() < 2) {
        return run.usageError(QStringLiteral("missing VALUE (or --stdin)"));
    } else {
        // An empty argument counts as given, so it reaches the app as an empty value just like an
        // empty line from --stdin.
        value = run.args[1];
    }
    QString front;
    QJsonObject homeScreen;
    if (!frontApp(run, front, homeScreen))
        return kExitRefused;
    const bool inApp = front == QLatin1String("lanternbook");
    // Only these two apps have rows to set. Stopping here gives a message that names the app in
    // front and how to open the right one.
    if (!inApp && front != QLatin1String("settings"))
        return refuse(run.io, QStringLiteral("nothing to set on %1: open Settings or Lanternbook first ('%2 phone open settings')")
                                  .arg(front == QLatin1String("home") ? QStringLiteral("the home screen") : front, run.device.tool()));
    QDBusMessage reply;
    // The title and value go to whichever program draws the row: Lanternbook itself, or the
    // home-screen host on behalf of Settings.
    const bool answered = inApp ? run.device.callApp(kLanternbook, QStringLiteral("Set"), {title, value}, reply, run.io)
                                : run.device.callHost(kHome, QStringLiteral("SetControl"), {title, value}, reply, run.io);
    // An InvalidArgs error says that the request was bad, so it exits as a usage error. Other
    // failures of the call exit as refused. A reply of false, checked next, means the row was not
    // found.
    if (!answered)
        return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs") ? kExitUsage : kExitRefused;
    if (!reply.arguments().value(0).toBool())
        return refuse(run.io, QStringLiteral("no row '%1' on screen ('%2 phone screen' shows what is there)").arg(title, run.device.tool()));
    // A secret is never echoed.
    const settings::Key *key = inApp ? nullptr : settings::findKeyByTitle(title);
    // The schema knows only the rows of Settings, so Lanternbook's fields are not looked up. A
    // title that findKeyByTitle() does not know has its value printed.
    if (key && key->secret)
        run.io.out << "set " << title << '\n';
    else
        run.io.out << "set " << title << " to " << value << '\n';
    return kExitOk;
}

int openApp(Invocation &run)
{
    const QString app = run.args[0];
    // Checked before the host is asked, so a mistyped name exits as a usage error and lists the
    // accepted words. The completion words in the spec only make suggestions.
    if (!kApps.contains(app))
        return run.usageError(QStringLiteral("no app '%1' (%2)").arg(app, kApps.join(QStringLiteral(", "))));
    QDBusMessage reply;
    if (!run.device.callHost(kHome, QStringLiteral("Open"), {app}, reply, run.io))
        return kExitRefused;
    if (!reply.arguments().value(0).toBool())
        return refuse(run.io, QStringLiteral("%1 could not be opened (the home screen says why; its log: %2)")
                                  .arg(app, run.device.logOf(kHome)));
    // The host's answer says that the launch was accepted, not that the program is up. Waiting
    // here lets a following 'phone set' or 'phone tap' find Lanternbook on the bus. The other apps
    // need no wait, as the hosts show them.
    if (app == QLatin1String("lanternbook") && !lanternbookAnswers(run))
        return kExitRefused;
    run.io.out << "opened " << app << '\n';
    return kExitOk;
}

int info(Invocation &run)
{
    // Relies on kExitOk being zero: any other result of booleanCall() has been reported already
    // and becomes the exit code.
    if (int status = booleanCall(run, QStringLiteral("TapNoteInfo"), {}, QStringLiteral("opened the in-call note's information"),
                                 QStringLiteral("no in-call note on screen")))
        return status;
    // The alert it opens, as the phone shows it.
    QDeadlineTimer deadline(3000);
    QJsonObject s;
    // Looks until the note's text arrives or 3 seconds have passed. The tap has succeeded by then,
    // so text that never comes, or a failed look, only leaves out the lines and does not change
    // the exit code.
    while (screenOf(run, kPhone, s)) {
        const QString text = s.value(QStringLiteral("note")).toObject().value(QStringLiteral("info")).toString();
        if (!text.isEmpty()) {
            for (const QString &l : text.split(QLatin1Char('\n')))
                run.io.out << "  | " << l << '\n';
            break;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(kPollMs);
    }
    return kExitOk;
}

// The parent of the 'phone ...' commands; it has help text but nothing to run.
const CommandRegistrar phoneGroup(CommandSpec{
    QStringLiteral("phone"), QStringLiteral("the user at the emulated phone's screens"),
    QStringLiteral("Everything goes through the hosts' automation interface, so what is reported is what the\n"
                   "screens show.")});

// TEXT has to remain a required argument: dial() reads run.args[0] without checking that it is
// there. The default of 5 seconds in the option's help is set in dial() and must be changed in
// both places.
const CommandRegistrar phoneDial(CommandSpec{
    QStringLiteral("phone dial"), QStringLiteral("dial as the user would and tell what followed"),
    QStringLiteral("Digits, *, # and + are typed on the keypad and the call button pressed; any other text goes\n"
                   "to the (hooked) dial function. Exit 0 once a call, the ask menu or an alert followed (it says\n"
                   "which), 1 when nothing did within --wait seconds (it says what the phone shows)."),
    {{{{QStringLiteral("home")}, QString(), QStringLiteral("dial in the home screen (a favourite, say); its GV call is handed to the phone")}},
     {{{QStringLiteral("wait")}, QStringLiteral("SECONDS"), QStringLiteral("how long to wait for something to follow (default 5)")}}},
    {{QStringLiteral("TEXT")}},
    dial});

const CommandRegistrar phoneScreen(CommandSpec{
    QStringLiteral("phone screen"), QStringLiteral("what the phone (or home screen) shows: screen, call, note, alerts, menu"),
    QString(), {kJson, kHomeOption}, {}, screen});

// The order given in this help is the one tap() follows, so a change to either needs the same
// change in the other.
const CommandRegistrar phoneTap(CommandSpec{
    QStringLiteral("phone tap"), QStringLiteral("tap a button of the topmost alert or menu, else a control of the app in front"),
    QStringLiteral("The phone's alerts and menu first, then the home screen's; then what the app in front shows: an\n"
                   "icon of the home screen, a row or back button of Settings (a switch toggles), a button, segment\n"
                   "or rule of Lanternbook (its + button is Add, its back button the title it leads to); in its\n"
                   "contact picker Cancel, a contact by name, then one of its numbers (as shown, or by its label)."),
    {}, {{QStringLiteral("TITLE")}}, tap});

const CommandRegistrar phoneOpen(CommandSpec{
    QStringLiteral("phone open"), QStringLiteral("open an app as its home-screen icon does"),
    QStringLiteral("phone brings the phone application's window forward, settings opens the Settings app,\n"
                   "lanternbook starts the rules editor on this device, home goes back to the home screen."),
    {}, {{QStringLiteral("APP"), false, false, Completion::Words, kApps}}, openApp});

// VALUE is optional here only because --stdin can take its place. setControl() enforces that one
// of the two is given, and not both.
const CommandRegistrar phoneSet(CommandSpec{
    QStringLiteral("phone set"), QStringLiteral("set a row of the app in front: a switch, a picker or a text field"),
    QStringLiteral("In Settings' Ringvane Pro pane: a switch takes on/off (true/false, yes/no, 1/0), a picker the\n"
                   "title of a choice (\"GV Direct Dial\", \"Off\"), a text field any text (typed over, then Return;\n"
                   "empty clears it). In Lanternbook: a field by its name (\"Number prefix\"). A secret is never\n"
                   "echoed; --stdin keeps it off the command line."),
    {{{{QStringLiteral("stdin")}, QString(), QStringLiteral("read the value from the first line of standard input (for secrets)")}}},
    {{QStringLiteral("TITLE")}, {QStringLiteral("VALUE"), true}},
    setControl});

const CommandRegistrar phoneInfo(CommandSpec{QStringLiteral("phone info"),
                                             QStringLiteral("tap the in-call note's information button and show what opens"),
                                             QString(), {}, {}, info});

const CommandRegistrar phoneRecents(CommandSpec{QStringLiteral("phone recents"), QStringLiteral("the call history as the phone lists it"),
                                                QString(), {kJson}, {}, recents});

const CommandRegistrar phoneTab(CommandSpec{
    QStringLiteral("phone tab"), QStringLiteral("switch the phone's tab"), QString(), {},
    {{QStringLiteral("recents|keypad"), false, false, Completion::Words, {QStringLiteral("recents"), QStringLiteral("keypad")}}},
    [](Invocation &run) {
        const QString tab = run.args[0];
        // Refuses unknown names as a usage error before the phone is asked. The accepted names
        // appear here, in the message and in the completion words, so a new tab has to be added to
        // all of them.
        if (tab != QLatin1String("recents") && tab != QLatin1String("keypad"))
            return run.usageError(QStringLiteral("no tab '%1' (recents, keypad)").arg(tab));
        return booleanCall(run, QStringLiteral("ShowTab"), {tab}, QStringLiteral("showing ") + tab, QStringLiteral("no such tab"));
    }});

const CommandRegistrar phoneAnswer(CommandSpec{QStringLiteral("phone answer"), QStringLiteral("answer the ringing call"), QString(), {}, {},
                                               [](Invocation &run) {
                                                   // Goes to the phone host, so the home screen is not
                                                   // involved. A reply of false means that there was
                                                   // nothing to answer, and the command exits as
                                                   // refused.
                                                   return booleanCall(run, QStringLiteral("Answer"), {}, QStringLiteral("answered the ringing call"),
                                                                      QStringLiteral("no call is ringing"));
                                               }});

const CommandRegistrar phoneHangup(CommandSpec{QStringLiteral("phone hangup"), QStringLiteral("end the call on screen"), QString(), {}, {},
                                               [](Invocation &run) {
                                                   return booleanCall(run, QStringLiteral("Hangup"), {}, QStringLiteral("ended the call"),
                                                                      QStringLiteral("no call to end"));
                                               }});

// --home is the same option that 'phone screen' takes, while --front exists only here.
const CommandRegistrar phoneScreenshot(CommandSpec{
    QStringLiteral("phone screenshot"), QStringLiteral("save the phone's (or home screen's, or the app in front's) screen as PNG"),
    QString(),
    {kHomeOption, {{{QStringLiteral("front")}, QString(), QStringLiteral("the app in front: the phone, the home screen or Settings, Lanternbook")}}},
    {{QStringLiteral("FILE"), false, false, Completion::File}},
    screenshot});

} // namespace

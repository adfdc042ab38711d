// The command table: registration, synopses and help texts, and the one parser every command
// goes through (global options anywhere, QCommandLineParser for each command's own).
#include "Command.h"
#include "DeviceAccess.h"

#include "foundation/DeviceResolver.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The order of the top-level words in help, completion and the manual.
const char *const kTopOrder[] = {"device", "phone", "settings", "recipients", "rules", "contacts", "route", "number", "gv", "help"};

// A static inside a function is built on first use, so a registrar in another file can add its
// entry during static initialisation, whichever file is initialised first. The pointers given out
// by commandTable() lead into this vector, and a later push_back may move its elements, so
// registration has to be over before such pointers are kept.
std::vector<CommandSpec> &registry()
{
    static std::vector<CommandSpec> commands;
    return commands;
}

// Ranks a path by its first word: "phone dial" looks up "phone" and gets 1. A word that is not in
// kTopOrder gets 10, the length of the list, and so sorts after all the listed ones.
int topRank(const QString &path)
{
    const QString top = path.section(QLatin1Char(' '), 0, 0);
    for (int i = 0; i < int(std::size(kTopOrder)); ++i)
        if (top == QLatin1String(kTopOrder[i]))
            return i;
    return int(std::size(kTopOrder));
}

// Wants the full path, word for word, and returns null when there is none. Hidden commands are
// found too, so they can be run although help leaves them out.
const CommandSpec *findCommand(const QString &path)
{
    for (const CommandSpec *c : commandTable())
        if (c->path == path)
            return c;
    return nullptr;
}

// The visible commands one level below `path` ("" for the top).
QList<const CommandSpec *> children(const QString &path)
{
    QList<const CommandSpec *> out;
    // The number of spaces a child's path must have: 0 for the top, 1 below "phone", which fits
    // "phone dial" but neither "phone" itself nor anything deeper.
    const int depth = path.isEmpty() ? 0 : int(path.count(QLatin1Char(' '))) + 1;
    for (const CommandSpec *c : commandTable()) {
        if (c->hidden || int(c->path.count(QLatin1Char(' '))) != depth)
            continue;
        // The space after the prefix keeps "phone" from claiming the children of a longer word
        // that merely starts the same way.
        if (path.isEmpty() || c->path.startsWith(path + QLatin1Char(' ')))
            out << c;
    }
    return out;
}

QString lastWord(const QString &path)
{
    return path.section(QLatin1Char(' '), -1);
}

// Drops the completion data, which neither the parser nor the option formatter takes.
QList<rv::cli::Option> plainOptions(const QList<OptionSpec> &options)
{
    QList<rv::cli::Option> out;
    for (const OptionSpec &o : options)
        out << o.option;
    return out;
}

// Flushes at once, because the early returns in runCommandLine() never reach the flushes at its
// end.
void print(QTextStream &stream, const QString &text)
{
    stream << text;
    stream.flush();
}

// A null command means the mistake came before any command was recognised, so the synopsis and the
// pointer to more help are those of the whole tool.
int usage(CommandIo &io, const CommandSpec *command, const QString &message)
{
    const QString synopsis = command ? QStringLiteral("ringvane ") + command->synopsis()
                                     : QStringLiteral("ringvane [--root DIR] COMMAND [ARGS...]");
    const QString more = command ? QStringLiteral("ringvane ") + command->path + QStringLiteral(" --help")
                                 : QStringLiteral("ringvane help");
    // One arg() call with all three texts replaces the markers in a single pass, so a "%2" typed
    // by the user and quoted in the message stays as it is.
    print(io.err, QStringLiteral("ringvane: %1 (usage: %2; more: %3)\n").arg(message, synopsis, more));
    return kExitUsage;
}

QString wordList(const QList<const CommandSpec *> &commands)
{
    QStringList words;
    for (const CommandSpec *c : commands)
        words << lastWord(c->path);
    return words.join(QStringLiteral(", "));
}

QString commandList(const QList<const CommandSpec *> &commands)
{
    QString text;
    for (const CommandSpec *c : commands) {
        const QString head = c->synopsis();
        // Both layouts start the summary in the same column: two spaces plus a head padded to 24
        // make 26, the indent used when a longer head gets a line to itself. The limit of 22
        // leaves at least two spaces between head and summary.
        if (head.size() <= 22)
            text += QStringLiteral("  ") + head.leftJustified(24) + c->summary + QLatin1Char('\n');
        else
            text += QStringLiteral("  ") + head + QStringLiteral("\n") + QString(26, QLatin1Char(' ')) + c->summary + QLatin1Char('\n');
    }
    return text;
}

// Every leaf below `path`, in table order.
QList<const CommandSpec *> leavesUnder(const QString &path)
{
    QList<const CommandSpec *> out;
    // Groups are skipped but their commands are not, however deep they lie. A path that is itself
    // a leaf yields just that leaf.
    for (const CommandSpec *c : commandTable())
        if (!c->hidden && !c->isGroup() && (path.isEmpty() || c->path == path || c->path.startsWith(path + QLatin1Char(' '))))
            out << c;
    return out;
}

// Printed as it stands, without wrapping, so the line breaks have to be put in by hand.
constexpr auto kAbout =
    "The command line of the emulated Ringvane phone: start and stop it, use its screens, edit its\n"
    "settings, dial rules and auto-dial recipients, see how a dialled text is routed, and try the\n"
    "Google Voice service with the phone's account.";

constexpr auto kDeviceNote =
    "The device: every command works on one device root, --root DIR, else RINGVANE_ROOT, else\n"
    "$XDG_DATA_HOME/ringvane/device (~/.local/share/ringvane/device). The bus, the web service's\n"
    "URL and its CA come from the state file var/run/ringvane/device.json under that root, which\n"
    "'ringvane device start' writes (RINGVANE_GV_BASE_URL and RINGVANE_GV_CA_FILE override the\n"
    "service; DBUS_SESSION_BUS_ADDRESS is used only when the root has no state file).";

// Repeats the values of kExitOk, kExitRefused and kExitUsage in words; change them together.
constexpr auto kExitNote = "Exit status: 0 success, 1 the service, network or device said no, 2 bad usage or input.";

} // namespace

// Paths are not compared here. If two entries share one, both are listed and findCommand() returns
// whichever comes first in the table.
CommandRegistrar::CommandRegistrar(CommandSpec command)
{
    registry().push_back(std::move(command));
}

// Builds a new sorted list of pointers on each call and keeps hidden entries in it, so whoever
// shows the list has to filter them out.
QList<const CommandSpec *> commandTable()
{
    QList<const CommandSpec *> out;
    for (const CommandSpec &c : registry())
        out << &c;
    // Stable: commands of one word keep the order their file registers them in.
    std::stable_sort(out.begin(), out.end(),
                     [](const CommandSpec *a, const CommandSpec *b) { return topRank(a->path) < topRank(b->path); });
    return out;
}

// These feed the help texts and the parser for a command's own options. The loop at the start of
// runCommandLine() spells the same names out by hand, so a new global option has to be added there
// as well to work before the command.
QList<OptionSpec> globalOptions()
{
    return {{{{QStringLiteral("root")}, QStringLiteral("DIR"),
              QStringLiteral("the device root (default: RINGVANE_ROOT, else ~/.local/share/ringvane/device)")},
             Completion::Directory},
            {rv::cli::helpOption()},
            {rv::cli::versionOption()}};
}

QString CommandSpec::synopsis() const
{
    QStringList parts{path};
    if (isGroup()) {
        parts << QStringLiteral("COMMAND [ARGS...]");
        return parts.join(QLatin1Char(' '));
    }
    // The last name is the one shown, always with two dashes, so an option's list of names must
    // end with its long form.
    for (const OptionSpec &o : options)
        parts << QLatin1Char('[') + QStringLiteral("--") + o.option.names.last() +
                     (o.option.valueName.isEmpty() ? QString() : QLatin1Char(' ') + o.option.valueName) + QLatin1Char(']');
    for (const ArgumentSpec &a : arguments) {
        // The dots go inside the brackets: an optional, repeated TEXT reads [TEXT...].
        QString word = a.name + (a.repeated ? QStringLiteral("...") : QString());
        parts << (a.optional ? QLatin1Char('[') + word + QLatin1Char(']') : word);
    }
    return parts.join(QLatin1Char(' '));
}

int Invocation::usageError(const QString &message) const
{
    return usage(io, &command, message);
}

// Gives no usage hint, unlike usage(): the command line was fine and the answer was no.
int refuse(CommandIo &io, const QString &message)
{
    print(io.err, QStringLiteral("ringvane: ") + message + QLatin1Char('\n'));
    return kExitRefused;
}

QString aboutText()
{
    return QLatin1String(kAbout);
}

QString deviceText()
{
    return QLatin1String(kDeviceNote);
}

// Null gives the text for the whole tool, a group lists the leaves below it, and a leaf shows its
// own options if it has some. The global options appear in all three.
QString helpText(const CommandSpec *command)
{
    const QString globals = QStringLiteral("global options:\n") + rv::cli::formatOptions(plainOptions(globalOptions()));
    if (!command) {
        return QStringLiteral("usage: ringvane [--root DIR] COMMAND [ARGS...]\n\n") + QLatin1String(kAbout) +
               QStringLiteral("\n\ncommands:\n") + commandList(leavesUnder(QString())) + QLatin1Char('\n') + globals +
               QLatin1Char('\n') + QLatin1String(kDeviceNote) + QStringLiteral("\n\n") + QLatin1String(kExitNote) +
               QStringLiteral("\n\nRun 'ringvane COMMAND --help' for a command's options.\n");
    }
    QString text = QStringLiteral("usage: ringvane ") + command->synopsis() + QStringLiteral("\n\n") + command->summary +
                   QStringLiteral("\n");
    if (!command->description.isEmpty())
        text += QLatin1Char('\n') + command->description + QLatin1Char('\n');
    if (command->isGroup()) {
        text += QStringLiteral("\ncommands:\n") + commandList(leavesUnder(command->path));
    } else if (!command->options.isEmpty()) {
        text += QStringLiteral("\noptions:\n") + rv::cli::formatOptions(plainOptions(command->options));
    }
    text += QLatin1Char('\n') + globals;
    if (command->isGroup())
        text += QStringLiteral("\nRun 'ringvane %1 COMMAND --help' for a command's options.\n").arg(command->path);
    return text;
}

// Works in two stages. The loop reads global options and command words up to the first runnable
// command, then QCommandLineParser takes what is left. In "--root D phone dial --home 555" the
// loop consumes the first four words and leaves "--home 555" to the parser. Mistakes return
// kExitUsage before the device is resolved; otherwise the result is the command's own status.
int runCommandLine(const QStringList &arguments, CommandIo &io)
{
    QString root;
    bool help = false;
    bool version = false;
    QString problem; // the first mistake before the command's own options
    const CommandSpec *command = nullptr;
    qsizetype i = 0;
    // Stops right after a leaf is found, with i on the first word behind it. Words from there on
    // are arguments or options and are no longer looked up as commands.
    for (; i < arguments.size() && !(command && !command->isGroup()); ++i) {
        const QString &a = arguments[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            help = true;
        } else if (a == QLatin1String("--version")) {
            version = true;
        } else if (a == QLatin1String("--root")) {
            if (i + 1 >= arguments.size()) {
                problem = QStringLiteral("--root needs a DIR");
                break;
            }
            // Takes the next word whatever it looks like, even with a leading dash. A later --root
            // replaces an earlier one.
            root = arguments[++i];
        } else if (a.startsWith(QLatin1String("--root="))) {
            root = a.mid(7);
        } else if (a.startsWith(QLatin1Char('-'))) {
            problem = QStringLiteral("unknown option '%1'").arg(a);
            break;
        } else {
            // The path grows by one word at a time, so "phone dial" is reached only if "phone" is
            // registered as a group of its own.
            const QString path = command ? command->path + QLatin1Char(' ') + a : a;
            const CommandSpec *next = findCommand(path);
            if (!next) {
                problem = command ? QStringLiteral("unknown %1 command '%2' (%3)").arg(command->path, a, wordList(children(command->path)))
                                  : QStringLiteral("unknown command '%1'").arg(a);
                break;
            }
            command = next;
        }
    }
    // Help and version answer even next to a mistake: they are what the user is after.
    if (help && (problem.isEmpty() || !command || command->isGroup())) {
        // The loop goes on after --help, so "--help phone dial" shows the help of "phone dial" and
        // not that of the whole tool.
        print(io.out, helpText(command));
        return kExitOk;
    }
    if (version && (problem.isEmpty() || !command || command->isGroup())) {
        print(io.out, rv::cli::versionLine(QStringLiteral("ringvane")) + QLatin1Char('\n'));
        return kExitOk;
    }
    if (!problem.isEmpty())
        return usage(io, command, problem);
    if (!command)
        return usage(io, nullptr, QStringLiteral("which command? (%1)").arg(wordList(children(QString()))));
    // A group has no run function, so stopping on one is a usage error that lists the words that
    // could follow.
    if (command->isGroup())
        return usage(io, command, QStringLiteral("which %1 command? (%2)").arg(command->path, wordList(children(command->path))));

    // The command's own options, with the global ones accepted here too.
    QList<rv::cli::Option> options = plainOptions(command->options + globalOptions());
    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    for (const rv::cli::Option &o : options)
        parser.addOption(o.toQt());
    // Filled in by normalized() with the option that lacks its value, and empty if there is none.
    QString missingValue;
    // parse() only reports a failure, where process() would print and exit by itself, so all
    // output stays on the streams in io. The parser expects a program name first, which arguments
    // does not contain.
    const bool parsed =
        parser.parse(QStringList{QStringLiteral("ringvane")} + rv::cli::normalized(arguments.mid(i), options, &missingValue));
    // Asked before the parse result is looked at, so --help answers even next to an unknown
    // option.
    if (parser.isSet(QStringLiteral("help"))) {
        print(io.out, helpText(command));
        return kExitOk;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        print(io.out, rv::cli::versionLine(QStringLiteral("ringvane")) + QLatin1Char('\n'));
        return kExitOk;
    }
    // Comes ahead of the general parse error because it can name the option concerned.
    if (!missingValue.isEmpty())
        return usage(io, command, QStringLiteral("%1 needs a value").arg(missingValue));
    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        // Unknown options are reported without their dashes, so these are put back by length: "x"
        // becomes -x, "foo" becomes --foo. Other failures use the parser's own text.
        return usage(io, command,
                     unknown.isEmpty() ? parser.errorText()
                                       : QStringLiteral("unknown option '%1%2'")
                                             .arg(unknown.first().size() == 1 ? QStringLiteral("-") : QStringLiteral("--"),
                                                  unknown.first()));
    }
    // A root given after the command wins over one given before it, and the last of several wins:
    // "--root A phone dial --root B" uses B.
    if (parser.isSet(QStringLiteral("root"))) {
        root = parser.values(QStringLiteral("root")).last();
        if (root.isEmpty())
            return usage(io, command, QStringLiteral("--root needs a DIR"));
    }
    // Bytes that are not UTF-8 arrive as U+FFFD: two different folders would be one device, laid
    // out in a third. Such a root is refused, as is one that names U+FFFD itself.
    for (const auto &[from, value] : {std::pair{QStringLiteral("--root"), root},
                                      std::pair{QStringLiteral("RINGVANE_ROOT"), root.isEmpty() ? qEnvironmentVariable("RINGVANE_ROOT") : QString()}})
        if (value.contains(QChar::ReplacementCharacter))
            return usage(io, command, QStringLiteral("%1 is not valid UTF-8: name the device root with a UTF-8 path").arg(from));

    const QStringList positional = parser.positionalArguments();
    // The fewest arguments allowed is the number of required ones, the most is the number
    // declared. A repeated argument lifts the upper limit.
    qsizetype minimum = 0;
    bool unbounded = false;
    for (const ArgumentSpec &a : command->arguments) {
        minimum += a.optional ? 0 : 1;
        unbounded = unbounded || a.repeated;
    }
    if (positional.size() < minimum) {
        // The number of words given is also the index of the first argument without one: with two
        // required and one given, the second is named. This holds as long as required arguments
        // are declared before optional ones.
        const ArgumentSpec &missing = command->arguments[positional.size()];
        return usage(io, command, QStringLiteral("missing %1").arg(missing.name));
    }
    if (!unbounded && positional.size() > command->arguments.size())
        return usage(io, command, QStringLiteral("unexpected argument '%1'").arg(positional[command->arguments.size()]));

    const rv::ResolvedDevice resolved = rv::resolveDevice(root);
    resolved.exportToEnvironment();
    device::DeviceAccess access(resolved);
    // Apart from args, this holds references to objects that live in this function or its caller,
    // so a command must not keep it after run() returns.
    Invocation invocation{*command, parser, positional, io, access};
    // run is set here, since groups have returned above; calling an empty std::function would
    // throw.
    const int status = command->run(invocation);
    // A command may write to either stream without flushing it.
    io.out.flush();
    io.err.flush();
    return status;
}

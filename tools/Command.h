#pragma once
// The `ringvane` command table. Every command registers one entry (a static CommandRegistrar in
// its file); the parser, `--help` of every command, `ringvane help`, the bash completion and
// the manual page are all made from these entries.
#include "foundation/CommandLine.h"

#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

namespace device {
class DeviceAccess;
}

// Exit statuses every command keeps to.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1; // the service, the network or the device said no
inline constexpr int kExitUsage = 2;   // bad usage or unreadable input

struct CommandIo {
    QTextStream &out;
    QTextStream &err;
};

// What the shell may offer for an option's value or an argument.
enum class Completion { Nothing, File, Directory, SettingKey, SettingValue, Words };

struct OptionSpec {
    rv::cli::Option option;
    Completion completion = Completion::Nothing;
    QStringList words = {}; // for Completion::Words
};

struct ArgumentSpec {
    QString name; // "TEXT"
    bool optional = false;
    bool repeated = false;
    Completion completion = Completion::Nothing;
    QStringList words = {};
};

struct Invocation;

struct CommandSpec {
    QString path;        // "phone dial"; a group has no `run`
    QString summary;     // one line, for lists
    QString description = {}; // paragraphs for --help and the manual; may be empty
    QList<OptionSpec> options = {};
    QList<ArgumentSpec> arguments = {};
    std::function<int(Invocation &)> run = {};
    bool hidden = false; // tooling for the build, left out of help and completion

    bool isGroup() const { return !run; }
    // "phone dial [--home] [--wait SECONDS] TEXT".
    QString synopsis() const;
};

// One run of a command: its parsed options and arguments, its streams and its device.
struct Invocation {
    const CommandSpec &command;
    const QCommandLineParser &parser;
    QStringList args; // the positional arguments
    CommandIo &io;
    device::DeviceAccess &device;

    bool isSet(const char *option) const { return parser.isSet(QLatin1String(option)); }
    QString value(const char *option) const { return parser.value(QLatin1String(option)); }
    // "ringvane: MESSAGE (usage: ringvane SYNOPSIS)" on stderr; returns kExitUsage.
    int usageError(const QString &message) const;
};

struct CommandRegistrar {
    explicit CommandRegistrar(CommandSpec command);
};

// Every registered command, groups included, in the order help lists them.
QList<const CommandSpec *> commandTable();

// Parses the command line, answers --help/--version/usage errors, finds the device and runs the
// command. `arguments` excludes the program name.
int runCommandLine(const QStringList &arguments, CommandIo &io);

// Options every command takes.
QList<OptionSpec> globalOptions();

// The text `ringvane COMMAND --help` prints (the whole tool's for no command).
QString helpText(const CommandSpec *command);
// What the tool is, and how it finds its device (for help and the manual).
QString aboutText();
QString deviceText();

// A line on stderr prefixed with "ringvane: "; returns kExitRefused.
int refuse(CommandIo &io, const QString &message);

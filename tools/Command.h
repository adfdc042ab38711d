#pragma once
#include <QStringList>
#include <QTextStream>

#include <functional>

// Exit statuses every subcommand keeps to.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1; // the service, the network or the device said no
inline constexpr int kExitUsage = 2;   // bad usage or unreadable input

struct CommandIo {
    QTextStream &out;
    QTextStream &err;
};

// One top-level word of `ringvane WORD ...`. `run` gets the arguments after the word.
struct Command {
    const char *name;
    const char *usage; // one or more lines shown by `ringvane help`
    std::function<int(const QStringList &args, CommandIo &io)> run;
};

// Registers a command at start; call from a static object in the command's file.
struct CommandRegistrar {
    explicit CommandRegistrar(Command command);
};

// A usage error: prints "ringvane: MESSAGE" on stderr and returns kExitUsage.
int usageError(CommandIo &io, const QString &message);

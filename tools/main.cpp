#include "Command.h"
#include "DeviceState.h"
#include "foundation/LeakCheck.h"
#include "foundation/ProgramLog.h"

#include <QCoreApplication>

#include <vector>

namespace {
std::vector<Command> &registry()
{
    static std::vector<Command> commands;
    return commands;
}

int printHelp(QTextStream &stream)
{
    stream << "usage: ringvane COMMAND [ARGS...]\n\ncommands:\n";
    for (const Command &c : registry())
        stream << c.usage << '\n';
    stream.flush();
    return kExitOk;
}
} // namespace

CommandRegistrar::CommandRegistrar(Command command)
{
    registry().push_back(std::move(command));
}

int usageError(CommandIo &io, const QString &message)
{
    io.err << "ringvane: " << message << '\n';
    io.err.flush();
    return kExitUsage;
}

int main(int argc, char **argv)
{
    const rv::LeakCheckAtMainEnd leakCheck;
    // Diagnostics (Qt's, and what `device start` and `stop` record) in the programs' line form;
    // what a command prints for the user stays as it is.
    rv::log::installProgramLog();
    // A running emulated phone is found before anything connects to a bus or a device path.
    device::applyDeviceEnvironment();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    CommandIo io{out, err};
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        printHelp(err);
        return kExitUsage;
    }
    const QString word = args.takeFirst();
    if (word == QLatin1String("help") || word == QLatin1String("--help") || word == QLatin1String("-h"))
        return printHelp(out);
    for (const Command &c : registry()) {
        if (word == QLatin1String(c.name)) {
            const int status = c.run(args, io);
            out.flush();
            err.flush();
            return status;
        }
    }
    return usageError(io, QStringLiteral("unknown command '%1' (try 'ringvane help')").arg(word));
}

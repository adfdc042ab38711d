#include "Command.h"
#include "Output.h"

#include "foundation/CommandLine.h"
#include "foundation/LeakCheck.h"
#include "foundation/ProgramLog.h"

#include <QCoreApplication>

#include <unistd.h>

int main(int argc, char **argv)
{
    const rv::LeakCheckAtMainEnd leakCheck;
    // Diagnostics (Qt's, and what `device start` and `stop` record) in the programs' line form;
    // what a command prints for the user stays as it is.
    rv::log::installProgramLog();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ringvane"));
    QCoreApplication::setApplicationVersion(rv::cli::version());
    // Nothing a command prints can drive the terminal (see TerminalDevice).
    output::TerminalDevice stdoutDevice(STDOUT_FILENO);
    output::TerminalDevice stderrDevice(STDERR_FILENO);
    QTextStream out(&stdoutDevice);
    QTextStream err(&stderrDevice);
    CommandIo io{out, err};
    // The device is found (and the bus chosen) before anything connects to a bus.
    return runCommandLine(app.arguments().mid(1), io);
}

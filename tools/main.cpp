#include "Command.h"

#include "foundation/CommandLine.h"
#include "foundation/LeakCheck.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    const rv::LeakCheckAtMainEnd leakCheck;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ringvane"));
    QCoreApplication::setApplicationVersion(rv::cli::version());
    QTextStream out(stdout);
    QTextStream err(stderr);
    CommandIo io{out, err};
    // The device is found (and the bus chosen) before anything connects to a bus.
    return runCommandLine(app.arguments().mid(1), io);
}

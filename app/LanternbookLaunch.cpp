/*
 * Turns the command line into a Launch, or into the status the process should exit with. Options
 * are parsed first, then the device root is resolved and checked, and only a root that is an
 * existing directory gets exported to the environment. The rules path is worked out after that
 * export.
 */
#include "LanternbookLaunch.h"

#include "foundation/CommandLine.h"
#include "foundation/DeviceRoot.h"

#include <QFileInfo>

#include <cstdio>

namespace lanternbook {

std::variant<Launch, int> launch(const QStringList &arguments, QString *refusal)
{
    rv::cli::Program program(QStringLiteral("Lanternbook"), QStringLiteral("[--root DIR] [--screenshot FILE.png]"),
                             QStringLiteral("The dial-rules editor of the emulated phone. It edits the rules file under the device\n"
                                            "root and tells the phone on its bus after every save."));
    program.option({{QStringLiteral("root")}, QStringLiteral("DIR"),
                    QStringLiteral("the device root (default: RINGVANE_ROOT, else ~/.local/share/ringvane/device)")})
        .option({{QStringLiteral("screenshot")}, QStringLiteral("FILE.png"),
                 QStringLiteral("dismiss the launch alert, save the rule list as PNG and exit")});
    // The test is for the presence of a status, so a status of 0 ends the launch too.
    if (const auto status = program.parse(arguments))
        return *status;
    // An explicitly empty DIR is refused here, so it cannot pass for an option that was not given.
    if (program.isSet(QStringLiteral("root")) && program.value(QStringLiteral("root")).isEmpty())
        return program.usageError(QStringLiteral("--root needs a DIR"));

    Launch l;
    l.device = rv::resolveDevice(program.value(QStringLiteral("root")));
    // isDir() is also false for a plain file, which is refused with the same message.
    if (!QFileInfo(l.device.root).isDir()) {
        const QString why = QStringLiteral("the device root %1 does not exist; start the phone there "
                                           "('ringvane%2 device start') or name another root with --root DIR")
                                .arg(l.device.rootDescription(), l.device.rootArgument());
        if (refusal)
            *refusal = why;
        return program.usageError(why);
    }
    // devicePath() below is not told the device, so keep the export ahead of it.
    l.device.exportToEnvironment();
    l.rulesPath = rv::devicePath(QLatin1String(rv::paths::kRules));
    l.screenshot = program.value(QStringLiteral("screenshot"));
    // A device that is not running is no error: the launch goes on after this note.
    if (!l.device.state && l.screenshot.isEmpty())
        std::fprintf(stderr, "Lanternbook: no device runs at %s; the phone reads the rules when it starts\n",
                     l.device.rootDescription().toLocal8Bit().constData());
    return l;
}

} // namespace lanternbook

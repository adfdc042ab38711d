// `ringvane device`: the emulated phone's processes, driven through the hosts' automation
// interface on the session bus.
#include "Command.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

#include <functional>
#include <map>

namespace {

constexpr auto kHostPrefix = "com.fernhollow.Ringvane.Host.";
constexpr auto kAutomationPath = "/Automation";
constexpr auto kAutomationInterface = "com.fernhollow.Ringvane.Automation";
constexpr int kCallTimeoutMs = 25000; // generous: a dial may wait on the modem

// One call to a host's automation object. False (and a line on stderr) when the bus or the host
// is not there or the host answered with an error.
bool callHost(const QString &role, const QString &method, const QVariantList &arguments, QDBusMessage &reply,
              CommandIo &io)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        io.err << "ringvane: no session bus (is the phone running?)\n";
        io.err.flush();
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kHostPrefix) + role, QLatin1String(kAutomationPath),
                                                       QLatin1String(kAutomationInterface), method);
    call.setArguments(arguments);
    reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        io.err << "ringvane: the " << role << " host did not answer: " << reply.errorMessage() << '\n';
        io.err.flush();
        return false;
    }
    return true;
}

int activatorCommand(const QStringList &args, CommandIo &io)
{
    if (args.size() != 2 || args[0] != QLatin1String("fire"))
        return usageError(io, QStringLiteral("usage: ringvane device activator fire NAME"));
    QDBusMessage reply;
    if (!callHost(QStringLiteral("SpringBoard"), QStringLiteral("FireActivatorEvent"), {args[1]}, reply, io))
        return kExitRefused;
    if (!reply.arguments().value(0).toBool()) {
        io.err << "ringvane: no listener took '" << args[1] << "'\n";
        io.err.flush();
        return kExitRefused;
    }
    io.out << "fired " << args[1] << '\n';
    return kExitOk;
}

// Subcommands of `ringvane device`; the emulated phone's start and stop join here.
const std::map<QString, std::function<int(const QStringList &, CommandIo &)>> &subcommands()
{
    static const std::map<QString, std::function<int(const QStringList &, CommandIo &)>> table{
        {QStringLiteral("activator"), activatorCommand},
    };
    return table;
}

int deviceCommand(const QStringList &args, CommandIo &io)
{
    const auto &table = subcommands();
    if (auto it = table.find(args.value(0)); it != table.end())
        return it->second(args.mid(1), io);
    return usageError(io, QStringLiteral("usage: ringvane device activator fire NAME"));
}

const CommandRegistrar deviceRegistrar(Command{
    "device",
    "  device activator fire NAME\n"
    "                          trigger an action-framework event (or listener) in the home-screen host",
    deviceCommand});

} // namespace

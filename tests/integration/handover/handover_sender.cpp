// The sending side of the hand-over, in a process of its own.
//   handover_sender homescreen   claims the home screen's name, prints "ready", then for each
//                                stdin line "MODE TARGET ACCESS BALANCE" records the GV call as
//                                the home screen does (which forwards it) and prints "sent".
//   handover_sender other MODE TARGET ACCESS BALANCE
//                                another program of the user: tries the name, sends once.
#include "CallHistoryHandler.h"
#include "GVInterface.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "foundation/BundleIdentity.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>

#include <iostream>
#include <string>

using Handover = OutgoingCallDistributedMessageHandler;

namespace {

// A blocking call on the same connection returns only after everything sent before it left.
void flush()
{
    QDBusConnection::sessionBus().interface()->isServiceRegistered(QLatin1String(Handover::kCenterName));
}

int homeScreen()
{
    QTemporaryDir root;
    TweakServices services = TweakServices::withRoot(root.path());
    services.bundleIdentifier = QLatin1String(rv::kSpringBoardBundleId);
    Handover client(Handover::Role::Client);
    if (!client.isReady())
        return 1;
    GVInterface gv(services, GVServiceConfig{});
    CallHistoryHandler record(services);
    record.setPendingCallForwarder(Handover::pendingCallForwarder(client, gv));
    std::cout << "ready" << std::endl;

    std::string mode, target, access, balance;
    while (std::cin >> mode >> target >> access >> balance) {
        gv.setGVBalance(QString::fromStdString(balance));
        record.removePendingGVCall(); // a new call, as after the previous one's status change
        if (record.testAndSetPendingGVCall())
            return 1;
        record.setPendingCallType(std::stoi(mode), QString::fromStdString(target), QString::fromStdString(access));
        flush();
        std::cout << "sent" << std::endl;
    }
    return 0;
}

int other(char **argv)
{
    Handover client(Handover::Role::Client);
    std::cout << (client.isReady() ? "claimed" : "unclaimed") << std::endl;
    client.sendPendingCallInfo(std::stoi(argv[2]), QString::fromLatin1(argv[3]), QString::fromLatin1(argv[4]),
                               QString::fromLatin1(argv[5]));
    flush();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "homescreen" && argc == 2)
        return homeScreen();
    if (role == "other" && argc == 6)
        return other(argv);
    std::cerr << "usage: handover_sender homescreen | other MODE TARGET ACCESS BALANCE" << std::endl;
    return 2;
}

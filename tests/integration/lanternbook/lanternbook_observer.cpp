// A second process on the same session bus: waits for the rules-changed notification, then
// reads the rules file as the tweak library would and prints what it found.
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <utility>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3)
        return 2; // usage: lanternbook_observer NOTIFICATION RULES_FILE
    const QString name = args.at(1);
    const QString rulesPath = args.at(2);

    QTextStream out(stdout);
    bool reported = false;
    rv::DBusDarwinCenter::shared().addObserver(name, [&](const QString &received) {
        // exit() ends the loop only once control returns to it: a second post already queued
        // is heard too, and the report is of the first alone.
        if (std::exchange(reported, true))
            return;
        const auto rules = rv::plist::readDictionary(rulesPath);
        QStringList entries;
        if (rules)
            for (auto it = rules->cbegin(); it != rules->cend(); ++it)
                entries << it.key() + QLatin1Char('=') + QString::number(rv::plist::toInt(it.value()));
        out << "received " << received << " rules "
            << (rules ? QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']') : QStringLiteral("none"))
            << Qt::endl;
        QCoreApplication::exit(0);
    });
    out << "ready" << Qt::endl;
    // Only a guard against a hang; the test never depends on how quickly the name arrives.
    QTimer::singleShot(120000, &app, [] { QCoreApplication::exit(3); });
    return QCoreApplication::exec();
}

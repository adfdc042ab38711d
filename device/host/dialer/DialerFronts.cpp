/*
 * Puts up to two dialer APIs on D-Bus over one shared call tracker. Each serve call opens a
 * private, named connection, builds the front on it and publishes; the front is kept only if that
 * succeeds. Whether a front pointer is set is what marks an API as served, both for refusing a
 * second serve call and for describe.
 */
#include "DialerFronts.h"

#include <QDBusConnection>
#include <QDBusError>

#include <atomic>

namespace dialer {

DialerFronts::DialerFronts(rv::TelephonyCenter &center, CallTracker::Options options)
    : tracker_(center, std::move(options))
{
    // Runs before either front exists, so calls already under way are in the tracker when a front
    // is built.
    tracker_.start();
}

DialerFronts::~DialerFronts()
{
    // Each front goes before the connection it was built on is closed. The tracker, declared first
    // in the class, is destroyed after both.
    ofono_.reset();
    if (!ofonoConnection_.isEmpty())
        QDBusConnection::disconnectFromBus(ofonoConnection_);
    modemManager_.reset();
    if (!modemManagerConnection_.isEmpty())
        QDBusConnection::disconnectFromBus(modemManagerConnection_);
}

// `error` must not be null, as the failure paths here write through it.
bool DialerFronts::serveModemManager(const QString &address, QString *error, ModemManagerFront::Options options)
{
    if (modemManager_) {
        *error = QStringLiteral("ModemManager's dialer API is already served");
        return false;
    }
    // Qt returns the existing connection when a name is reused, so the counter gives each attempt
    // in the process a name of its own.
    static std::atomic<int> connections{0};
    modemManagerConnection_ = QStringLiteral("ringvane-dialer-mm-%1").arg(++connections);
    QDBusConnection bus = QDBusConnection::connectToBus(address, modemManagerConnection_);
    if (!bus.isConnected()) {
        *error = QStringLiteral("cannot connect to the dialer bus %1: %2").arg(address, bus.lastError().message());
        return false;
    }
    modemManager_ = std::make_unique<ModemManagerFront>(bus, tracker_, std::move(options));
    if (!modemManager_->publish(error)) {
        // Dropping the front leaves the API unserved, so a later call is not refused as a
        // duplicate.
        modemManager_.reset();
        return false;
    }
    modemManagerAddress_ = address;
    return true;
}

bool DialerFronts::serveOfono(const QString &address, QString *error, OfonoFront::Options options)
{
    if (ofono_) {
        *error = QStringLiteral("oFono's dialer API is already served");
        return false;
    }
    static std::atomic<int> connections{0};
    ofonoConnection_ = QStringLiteral("ringvane-dialer-ofono-%1").arg(++connections);
    QDBusConnection bus = QDBusConnection::connectToBus(address, ofonoConnection_);
    if (!bus.isConnected()) {
        *error = QStringLiteral("cannot connect to the dialer bus %1: %2").arg(address, bus.lastError().message());
        return false;
    }
    ofono_ = std::make_unique<OfonoFront>(bus, tracker_, std::move(options));
    if (!ofono_->publish(error)) {
        ofono_.reset();
        return false;
    }
    ofonoAddress_ = address;
    return true;
}

QJsonObject DialerFronts::describe() const
{
    QJsonObject out;
    if (ofono_)
        out.insert(QStringLiteral("ofono"), QJsonObject{{QStringLiteral("bus"), ofonoAddress_},
                                                        {QStringLiteral("callListings"), ofono_->callListings()}});
    if (modemManager_)
        out.insert(QStringLiteral("modemmanager"), QJsonObject{{QStringLiteral("bus"), modemManagerAddress_},
                                                               {QStringLiteral("modemListings"), modemManager_->modemListings()}});
    return out;
}

} // namespace dialer

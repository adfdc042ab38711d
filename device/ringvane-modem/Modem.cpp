/*
 * Keeps the emulated modem's calls and moves them through their states, driven by bus requests and
 * timers. A dialled call normally runs dialing, alerting, active, disconnected; an incoming one
 * starts at incoming. State changes pass through changeState, which updates the ModemCall, emits
 * its signals and starts what the new state calls for: keying dialled tones, planning an auto
 * answer or planning removal. A call stays in calls_ under its serial until removeCall moves its
 * history entry to ended_. Timers capture the serial, not a pointer, because the call may be gone
 * when they fire.
 */
#include "Modem.h"

#include "DBusObjects.h"
#include "DialString.h"

#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QTimer>

#include <utility>

namespace rv::modem {

namespace {

// These strings serve both as the internal state and as the State value sent to clients, so
// changing one changes the bus contract too.
const QString kDialing = QStringLiteral("dialing");
const QString kAlerting = QStringLiteral("alerting");
const QString kIncoming = QStringLiteral("incoming");
const QString kActive = QStringLiteral("active");
const QString kHeld = QStringLiteral("held");
const QString kDisconnected = QStringLiteral("disconnected");

const QString kErrorFailed = QStringLiteral("org.ofono.Error.Failed");
const QString kErrorInvalidFormat = QStringLiteral("org.ofono.Error.InvalidFormat");
const QString kErrorInProgress = QStringLiteral("org.ofono.Error.InProgress");
const QString kErrorNotFound = QStringLiteral("org.ofono.Error.NotFound");

ModemResult failure(const QString &error, const QString &message)
{
    return ModemResult{error, message, {}};
}

// The returned bytes last only until the end of the full expression, so constData() may be passed
// straight to logLine but must not be stored.
QByteArray text(const QString &s)
{
    return s.toLocal8Bit();
}

} // namespace

// ---------------------------------------------------------------------------------------------

ModemCall::ModemCall(Modem *modem, int serial, QString path, QString number, QString direction,
                     QString state, QString pendingTones)
    : serial_(serial),
      path_(std::move(path)),
      number_(std::move(number)),
      direction_(std::move(direction)),
      state_(std::move(state)),
      states_{state_},
      pendingTones_(std::move(pendingTones)),
      busObject_(new VoiceCallObject(modem, path_, this))
{
}

QVariantMap ModemCall::properties() const
{
    QVariantMap p{
        {QStringLiteral("LineIdentification"), number_},
        {QStringLiteral("Name"), QString()},
        {QStringLiteral("State"), state_},
        {QStringLiteral("Multiparty"), false},
        {QStringLiteral("Emergency"), false},
        {QStringLiteral("RemoteHeld"), false},
        {QStringLiteral("RemoteMultiparty"), false},
        // Not an oFono property: lets a client tell a dialled call from an answered one
        // without remembering how it first saw it.
        {QStringLiteral("Direction"), direction_},
    };
    // StartTime is absent, not empty, until the call has first become active.
    if (!startTime_.isEmpty())
        p.insert(QStringLiteral("StartTime"), startTime_);
    return p;
}

// A self-contained copy that outlives the call. Modem::tones() reads the "path" and "tones" keys
// back from it, so those names must match there.
QVariantMap ModemCall::historyEntry() const
{
    QVariantMap entry{
        {QStringLiteral("path"), path_},
        {QStringLiteral("number"), number_},
        {QStringLiteral("direction"), direction_},
        {QStringLiteral("tones"), tones_.text()},
        {QStringLiteral("states"), states_},
    };
    if (!startTime_.isEmpty())
        entry.insert(QStringLiteral("startTime"), startTime_);
    return entry;
}

// Returns the property changes to announce, in sending order, and emits nothing itself. Going from
// alerting to active for the first time gives StartTime then State; going from active to held
// gives State alone; setting the current state again gives an empty list.
QList<std::pair<QString, QVariant>> ModemCall::setState(const QString &state)
{
    QList<std::pair<QString, QVariant>> changed;
    if (state == state_)
        return changed;
    // The start time goes out before the state, so a client that sees "active" knows it.
    if (state == kActive && startTime_.isEmpty()) {
        startTime_ = ofonoTimeNow();
        // Runs once per call, together with the start time, and uses the same millisecond clock as
        // keyTones().
        tones_.connected(QDateTime::currentMSecsSinceEpoch());
        changed.append({QStringLiteral("StartTime"), startTime_});
    }
    state_ = state;
    // The constructor put the initial state in the list, so an answered outgoing call ends up as
    // dialing, alerting, active, disconnected.
    states_.append(state);
    changed.append({QStringLiteral("State"), state});
    return changed;
}

void ModemCall::keyTones(const QString &tones)
{
    // Tones sent during the call are recorded with the time of the request, while those from the
    // dial string go through append() without one.
    tones_.key(tones, QDateTime::currentMSecsSinceEpoch(), 0);
}

void ModemCall::keyDialledTones(const QString &tones)
{
    tones_.append(tones);
}

// Empties the stored tones as it returns them, so they can be keyed only once.
QString ModemCall::takePendingTones()
{
    return std::exchange(pendingTones_, QString());
}

// ---------------------------------------------------------------------------------------------

Modem::Modem(QDBusConnection bus, ModemOptions options, QObject *parent)
    : QObject(parent), bus_(std::move(bus)), options_(options)
{
    // The custom list and object types must be registered with QtDBus before they can be
    // marshalled in replies and signals.
    registerOfonoTypes();
    root_ = std::make_unique<ManagerObject>(this);
    modem_ = std::make_unique<ModemObject>(this);
    simulation_ = std::make_unique<SimulationObject>(this);
}

// The bus objects still exist while this body runs, and stop() needs them to emit the final
// signals.
Modem::~Modem()
{
    stop();
}

// Objects are exported before the names are claimed, so a client that reacts to the name appearing
// finds them in place. A failed step undoes the earlier ones. The error pointer is written without
// a check and must not be null.
bool Modem::start(QString *error)
{
    if (!bus_.isConnected()) {
        *error = QStringLiteral("no session bus: ") + bus_.lastError().message();
        return false;
    }
    if (!bus_.registerObject(QStringLiteral("/"), root_.get())
        || !bus_.registerObject(QString::fromLatin1(kModemPath), modem_.get())
        || !bus_.registerObject(QString::fromLatin1(kControlPath), simulation_.get())) {
        *error = QStringLiteral("cannot export the modem objects");
        // The chain above stops at the first object that fails, so some may not be registered; all
        // three paths are dropped regardless.
        unregisterObjects();
        return false;
    }
    // Only one telephony service may answer as org.ofono; a second one must not queue behind it.
    if (!claimName(bus_, QString::fromLatin1(kServiceName), error)
        || !claimName(bus_, QString::fromLatin1(kControlService), error)) {
        // Needed when the first claim succeeded and only the second failed; otherwise the process
        // would keep org.ofono without any objects behind it.
        bus_.interface()->unregisterService(QString::fromLatin1(kServiceName));
        unregisterObjects();
        return false;
    }
    // Set only once everything is in place, because stop() does nothing without it.
    started_ = true;
    logLine("modem %s ready as %s (far end answers %s)", kModemPath, kServiceName,
            options_.autoAnswerMs < 0 ? "never"
                                      : text(QStringLiteral("after %1 ms").arg(options_.autoAnswerMs)).constData());
    return true;
}

void Modem::stop()
{
    if (!started_)
        return;
    started_ = false;
    // Hanging up comes first, while names and objects are still on the bus, so clients receive the
    // reason and the disconnected state. The removal timers this starts later find no such serial
    // and return.
    hangupAll();
    calls_.clear(); // QtDBus drops the objects of destroyed calls itself
    bus_.interface()->unregisterService(QString::fromLatin1(kControlService));
    bus_.interface()->unregisterService(QString::fromLatin1(kServiceName));
    unregisterObjects();
    logLine("stopped");
}

void Modem::unregisterObjects()
{
    bus_.unregisterObject(QString::fromLatin1(kControlPath));
    bus_.unregisterObject(QString::fromLatin1(kModemPath));
    bus_.unregisterObject(QStringLiteral("/"));
}

OfonoObjectList Modem::modems() const
{
    return {OfonoObject{QDBusObjectPath(QString::fromLatin1(kModemPath)), modemProperties()}};
}

QVariantMap Modem::modemProperties() const
{
    return {
        {QStringLiteral("Powered"), true},
        {QStringLiteral("Online"), true},
        {QStringLiteral("Lockdown"), false},
        {QStringLiteral("Emergency"), false},
        {QStringLiteral("Name"), QString::fromLatin1(kModemName)},
        {QStringLiteral("Manufacturer"), QStringLiteral("Ringvane")},
        {QStringLiteral("Model"), QStringLiteral("Emulated modem")},
        {QStringLiteral("Type"), QStringLiteral("test")},
        {QStringLiteral("Interfaces"),
         QStringList{QStringLiteral("org.ofono.VoiceCallManager")}},
        {QStringLiteral("Features"), QStringList{}},
    };
}

// The map is keyed by serial, so a path needs a scan. Disconnected calls are found too until they
// are removed, which is why callers check the state as well. The pointer is valid only while the
// call stays in calls_.
ModemCall *Modem::find(const QString &path) const
{
    for (const auto &[serial, call] : calls_) {
        if (call->path() == path)
            return call.get();
    }
    return nullptr;
}

ModemCall *Modem::addCall(const QString &number, const QString &direction, const QString &state,
                          const QString &pendingTones)
{
    const int serial = nextSerial_++;
    // The serial is padded to at least two digits: 3 gives voicecall03, 12 gives voicecall12 and
    // 100 gives voicecall100.
    const QString path = QStringLiteral("%1/voicecall%2").arg(QString::fromLatin1(kModemPath)).arg(serial, 2, 10, QLatin1Char('0'));
    auto call = std::make_unique<ModemCall>(this, serial, path, number, direction, state, pendingTones);
    // Taken before the move below, which leaves the unique_ptr empty.
    ModemCall *raw = call.get();
    calls_.emplace(serial, std::move(call));
    // The object is registered before CallAdded goes out, so a client can call it as soon as it
    // sees the signal. The initial state travels in the signal's properties; no PropertyChanged is
    // sent for it.
    bus_.registerObject(path, raw->busObject());
    logLine("%s: %s call %s, %s", text(path).constData(), text(direction).constData(),
            text(number).constData(), text(state).constData());
    emit modem_->CallAdded(QDBusObjectPath(path), raw->properties());
    return raw;
}

// Applies a state and its consequences. Setting the state a call already has returns early, so it
// sends no signals and starts no second timer; answerOutgoing() relies on this.
void Modem::changeState(ModemCall *call, const QString &state)
{
    const auto changed = call->setState(state);
    if (changed.isEmpty())
        return;
    logLine("%s: %s", text(call->path()).constData(), text(state).constData());
    for (const auto &[name, value] : changed)
        emit call->busObject()->PropertyChanged(name, QDBusVariant(value));

    if (state == kActive) {
        // Tones given after the number in the dial string wait until the far end has answered.
        const QString tones = call->takePendingTones();
        if (!tones.isEmpty()) {
            call->keyDialledTones(tones);
            logLine("%s: keyed %lld tone characters", text(call->path()).constData(), (long long)tones.size());
        }
    } else if (state == kAlerting) {
        scheduleAutoAnswer(call);
    } else if (state == kDisconnected) {
        const int serial = call->serial();
        // The call stays listed as disconnected for removeAfterMs, which lets clients still read
        // its properties. Passing this as the context cancels the timer if the Modem is destroyed
        // first.
        QTimer::singleShot(options_.removeAfterMs, this, [this, serial] { removeCall(serial); });
    }
}

void Modem::disconnectCall(ModemCall *call, const QString &reason)
{
    if (!call->isLive())
        return;
    // The reason precedes the state, so a client that acts on "disconnected" already knows who
    // ended the call.
    emit call->busObject()->DisconnectReason(reason);
    changeState(call, kDisconnected);
}

// Must run before a call is made active, since this is what keeps at most one call active. A null
// argument holds whatever is active.
void Modem::holdActiveCalls(const ModemCall *except)
{
    for (auto &[serial, call] : calls_) {
        if (call.get() != except && call->state() == kActive)
            changeState(call.get(), kHeld);
    }
}

void Modem::scheduleAutoAnswer(ModemCall *call)
{
    // A negative delay means the far end does not pick up by itself; zero answers on a later turn
    // of the event loop.
    if (options_.autoAnswerMs < 0)
        return;
    const int serial = call->serial();
    const int generation = autoAnswerGeneration_;
    QTimer::singleShot(options_.autoAnswerMs, this, [this, serial, generation] {
        const auto it = calls_.find(serial);
        // The answer is dropped if the setting changed since it was planned, if the call was
        // removed, or if it left alerting, for instance by being hung up or answered by hand.
        if (generation != autoAnswerGeneration_ || it == calls_.end() || it->second->state() != kAlerting)
            return;
        holdActiveCalls(it->second.get());
        changeState(it->second.get(), kActive);
    });
}

void Modem::removeCall(int serial)
{
    const auto it = calls_.find(serial);
    if (it == calls_.end())
        return;
    // Copied because the call is destroyed before the path is last used.
    const QString path = it->second->path();
    // The history entry must be taken before the erase, so that tones() and history() still know
    // the call afterwards.
    ended_.emplace(serial, it->second->historyEntry());
    bus_.unregisterObject(path);
    calls_.erase(it);
    logLine("%s: removed", text(path).constData());
    // Sent last, when GetCalls no longer lists the call and its object is off the bus.
    emit modem_->CallRemoved(QDBusObjectPath(path));
}

ModemResult Modem::dial(const QString &dialString, const QString &hideCallerId)
{
    // hideCallerId is only validated; each of the four accepted values places the same call.
    static const QStringList hideValues{QString(), QStringLiteral("default"), QStringLiteral("enabled"),
                                        QStringLiteral("disabled")};
    const DialString parsed = parseDialString(dialString);
    if (!parsed.valid || !hideValues.contains(hideCallerId))
        return failure(kErrorInvalidFormat, QStringLiteral("Invalid format"));

    // A call still being set up, in either direction, blocks dialling. Disconnected calls awaiting
    // removal count as neither active nor held. One active call alone is held and the dial goes
    // on; one active plus one held is refused.
    int active = 0, held = 0;
    for (const auto &[serial, call] : calls_) {
        const QString &state = call->state();
        if (state == kDialing || state == kAlerting || state == kIncoming)
            return failure(kErrorInProgress, QStringLiteral("Operation already in progress"));
        active += state == kActive;
        held += state == kHeld;
    }
    // A phone holds one active call while it dials another, never two.
    if (active > 0 && held > 0)
        return failure(kErrorFailed, QStringLiteral("Operation failed"));
    // Done only after all checks have passed, so a refused dial leaves the existing calls as they
    // were.
    holdActiveCalls(nullptr);

    ModemCall *call = addCall(parsed.line, QStringLiteral("outgoing"), kDialing, parsed.tones);
    if (!parsed.tones.isEmpty())
        logLine("%s: %lld tone characters to key once answered", text(call->path()).constData(),
                (long long)parsed.tones.size());
    const int serial = call->serial();
    // The state is checked again when the timer fires, because the call may have been answered or
    // hung up in the meantime and must not go back to alerting.
    QTimer::singleShot(options_.alertingAfterMs, this, [this, serial] {
        const auto it = calls_.find(serial);
        if (it != calls_.end() && it->second->state() == kDialing)
            changeState(it->second.get(), kAlerting);
    });
    return ModemResult{{}, {}, call->path()};
}

// Includes calls that are disconnected but not yet removed, with that state in their properties.
OfonoObjectList Modem::calls() const
{
    OfonoObjectList list;
    for (const auto &[serial, call] : calls_)
        list.append(OfonoObject{QDBusObjectPath(call->path()), call->properties()});
    return list;
}

void Modem::hangupAll()
{
    // disconnectCall() only schedules the removal, so no element leaves calls_ during this loop.
    for (auto &[serial, call] : calls_)
        disconnectCall(call.get(), QStringLiteral("local"));
}

ModemResult Modem::sendTones(const QString &tones)
{
    if (tones.isEmpty() || !isToneString(tones))
        return failure(kErrorInvalidFormat, QStringLiteral("Invalid format"));
    // The request names no call, so the tones go to the active one; holdActiveCalls() ensures
    // there is no second candidate. Held calls receive nothing.
    for (auto &[serial, call] : calls_) {
        if (call->state() == kActive) {
            call->keyTones(tones);
            logLine("%s: keyed %lld tone characters", text(call->path()).constData(), (long long)tones.size());
            return {};
        }
    }
    return failure(kErrorFailed, QStringLiteral("No active call"));
}

QVariantMap Modem::callProperties(const QString &path) const
{
    const ModemCall *call = find(path);
    return call ? call->properties() : QVariantMap{};
}

ModemResult Modem::answer(const QString &path)
{
    ModemCall *call = find(path);
    if (!call)
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    if (call->state() != kIncoming)
        return failure(kErrorFailed, QStringLiteral("Call is not incoming"));
    // The current call is put on hold first, so clients do not see two active calls at once.
    holdActiveCalls(call);
    changeState(call, kActive);
    return {};
}

ModemResult Modem::hangup(const QString &path)
{
    ModemCall *call = find(path);
    // A call that has ended but is still listed gets the same error as an unknown path.
    if (!call || !call->isLive())
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    disconnectCall(call, QStringLiteral("local"));
    return {};
}

ModemResult Modem::answerOutgoing(const QString &path)
{
    ModemCall *call = find(path);
    if (!call)
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    if (call->state() != kDialing && call->state() != kAlerting)
        return failure(kErrorFailed, QStringLiteral("Call is not ringing at the far end"));
    // The far end cannot pick up before it rang.
    changeState(call, kAlerting);
    // From dialing, the step above announced alerting and perhaps planned an auto answer, which
    // will find the call no longer alerting and do nothing. A call that was already alerting went
    // through that step unchanged.
    holdActiveCalls(call);
    changeState(call, kActive);
    return {};
}

ModemResult Modem::remoteHangup(const QString &path)
{
    ModemCall *call = find(path);
    if (!call || !call->isLive())
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    // Differs from hangup() only in the reason reported to clients.
    disconnectCall(call, QStringLiteral("remote"));
    return {};
}

ModemResult Modem::incomingCall(const QString &number)
{
    const DialString parsed = parseDialString(number);
    // A caller's number cannot carry tones to key, so "12125551212,1234#", valid for dial(), is
    // refused here.
    if (!parsed.valid || !parsed.tones.isEmpty())
        return failure(kErrorInvalidFormat, QStringLiteral("Invalid format"));
    // Only another ringing call is an obstacle. A call may come in beside an active one, which is
    // then held if the new one is answered.
    for (const auto &[serial, call] : calls_) {
        if (call->state() == kIncoming)
            return failure(kErrorInProgress, QStringLiteral("Operation already in progress"));
    }
    return ModemResult{{}, {}, addCall(parsed.line, QStringLiteral("incoming"), kIncoming, {})->path()};
}

ModemResult Modem::tones(const QString &path) const
{
    // Calls still in calls_ are tried first, then the ended ones, so the tones remain readable
    // after removal. They are returned in the message field with an empty error.
    if (const ModemCall *call = find(path))
        return ModemResult{{}, call->keyedTones(), path};
    for (const auto &[serial, entry] : ended_) {
        if (entry.value(QStringLiteral("path")).toString() == path)
            return ModemResult{{}, entry.value(QStringLiteral("tones")).toString(), path};
    }
    return failure(kErrorNotFound, QStringLiteral("No such call"));
}

QList<QVariantMap> Modem::history() const
{
    // Merging by serial in a map lists calls in the order they were created, whichever ended
    // first: if call 2 is removed while call 1 goes on, the list is still 1, 2. Working on a copy
    // lets the entries be moved out below without touching ended_.
    std::map<int, QVariantMap> all = ended_;
    for (const auto &[serial, call] : calls_)
        all.emplace(serial, call->historyEntry());
    QList<QVariantMap> list;
    for (auto &[serial, entry] : all)
        list.append(std::move(entry));
    return list;
}

void Modem::setAutoAnswer(int delayMs)
{
    options_.autoAnswerMs = delayMs < 0 ? -1 : delayMs;
    ++autoAnswerGeneration_; // earlier pending answers no longer apply
    logLine("far end answers %s",
            delayMs < 0 ? "never" : text(QStringLiteral("after %1 ms").arg(delayMs)).constData());
    // Calls already ringing get the new delay counted from now, not from when they began to ring:
    // after 3 seconds of alerting, a setting of 5000 answers 5 seconds from this point. With a
    // negative delay nothing is planned.
    for (auto &[serial, call] : calls_) {
        if (call->state() == kAlerting)
            scheduleAutoAnswer(call.get());
    }
}

} // namespace rv::modem

/*
 * Mirrors the voice calls of one oFono modem over D-Bus and reports their changes as status and
 * history notifications. start() sets up a receiver on its own thread and runs discover(); signals
 * are then handled there, while placeCall(), answer() and hangUp() block whichever thread calls
 * them. A call enters the list through placeCall() or adopt(), changes in applyProperties() and
 * leaves through forget() or endAllCalls(). lock_ guards the list, the modem path and the calls
 * parked during a Dial, and is released before a request or a notification goes out. Tones queue
 * up per call and are keyed one request at a time.
 */
#include "coretelephony/ModemBackend.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace rv {

namespace {

const QString kManagerInterface = QStringLiteral("org.ofono.Manager");
constexpr qsizetype kTonesPerRequest = 8;
const QString kModemInterface = QStringLiteral("org.ofono.Modem");
const QString kCallManagerInterface = QStringLiteral("org.ofono.VoiceCallManager");
const QString kCallInterface = QStringLiteral("org.ofono.VoiceCall");
const QString kStatusChange = QString::fromLatin1(kCTCallStatusChangeNotification);
const QString kHistoryRecordAdd = QString::fromLatin1(kCTCallHistoryRecordAddNotification);

// oFono's call states in the platform's terms; Unknown for a state we do not know.
CTCallState stateFromOfono(const QString &state)
{
    if (state == QLatin1String("dialing") || state == QLatin1String("alerting"))
        return CTCallStateDialing;
    if (state == QLatin1String("incoming") || state == QLatin1String("waiting"))
        return CTCallStateIncoming;
    if (state == QLatin1String("active"))
        return CTCallStateConnected;
    if (state == QLatin1String("held"))
        return CTCallStateHeld;
    if (state == QLatin1String("disconnected"))
        return CTCallStateDisconnected;
    return CTCallStateUnknown;
}

DisconnectReason reasonFromOfono(const QString &reason)
{
    if (reason == QLatin1String("local"))
        return DisconnectReason::Local;
    if (reason == QLatin1String("remote"))
        return DisconnectReason::Remote;
    if (reason == QLatin1String("network"))
        return DisconnectReason::Network;
    return DisconnectReason::Unknown;
}

// oFono refuses most requests while another of its requests runs (keying tones, say).
bool isBusy(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String("org.ofono.Error.InProgress");
}

double nowSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// a(oa{sv}) as GetModems and GetCalls answer.
std::vector<std::pair<QString, QVariantMap>> objectList(const QVariant &value)
{
    std::vector<std::pair<QString, QVariantMap>> list;
    // A reply of another shape gives an empty list, so the callers' loops simply do nothing.
    if (!value.canConvert<QDBusArgument>())
        return list;
    const auto argument = value.value<QDBusArgument>();
    // The signature is checked before reading, because the extraction below takes the array, the
    // structures and their two members in exactly this order.
    if (argument.currentSignature() != QLatin1String("a(oa{sv})"))
        return list;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusObjectPath path;
        QVariantMap properties;
        argument.beginStructure();
        argument >> path >> properties;
        argument.endStructure();
        list.emplace_back(path.path(), properties);
    }
    argument.endArray();
    return list;
}

QVariantMap propertyMap(const QVariant &value)
{
    // A map nested in a message arrives still marshalled, as a QDBusArgument, and has to be
    // demarshalled; a plain variant map is taken as it is.
    return value.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(value) : value.toMap();
}

// An object path argument; python-dbusmock's Dial answers a plain string instead.
QString pathArgument(const QVariant &value)
{
    return value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>()
               ? value.value<QDBusObjectPath>().path()
               : value.toString();
}

bool isModemOrBelow(const QString &path, const QString &modem)
{
    // A path that starts with the modem's but differs from it is longer, so at() stays in range.
    // The '/' keeps a neighbour out: for modem "/ril_0", "/ril_0/voicecall01" belongs to it and
    // "/ril_01" does not.
    return !modem.isEmpty() && (path == modem || (path.startsWith(modem) && path.at(modem.size()) == u'/'));
}

} // namespace

double parseOfonoTime(const QString &text)
{
    // "2026-03-01T09:15:42+0100": the local time and its offset from UTC.
    static const QString kForm = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
    // 19 characters of date and time, a sign and four digits make 24. A return of 0 means no
    // usable time, and the callers test for it.
    if (text.size() != 24 || (text.at(19) != u'+' && text.at(19) != u'-'))
        return 0;
    const QDateTime local = QDateTime::fromString(text.left(19), kForm);
    bool hoursOk = false, minutesOk = false;
    const int hours = text.mid(20, 2).toInt(&hoursOk);
    const int minutes = text.mid(22, 2).toInt(&minutesOk);
    if (!local.isValid() || !hoursOk || !minutesOk || minutes >= 60)
        return 0;
    // "+0100" gives 1 * 3600 + 0 * 60 = 3600 seconds ahead of UTC, so 09:15:42 local becomes
    // 08:15:42 UTC.
    const int offset = (text.at(19) == u'-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    const QDateTime at(local.date(), local.time(), QTimeZone(offset));
    return double(at.toMSecsSinceEpoch()) / 1000.0;
}

// Lives on the thread that started the backend and hands the modem's signals to it there.
class ModemSignalReceiver final : public QObject {
    Q_OBJECT
public:
    // The pointer is not owned: the backend creates this receiver, holds it and disconnects it
    // from the bus in its own destructor.
    explicit ModemSignalReceiver(ModemBackend *backend) : backend_(backend) {}

public Q_SLOTS:
    void callAdded(const QDBusMessage &message) { backend_->handleCallAdded(message); }
    void callRemoved(const QDBusMessage &message) { backend_->handleCallRemoved(message); }
    void propertyChanged(const QDBusMessage &message) { backend_->handlePropertyChanged(message); }
    void disconnectReason(const QDBusMessage &message) { backend_->handleDisconnectReason(message); }
    void modemChanged(const QDBusMessage &message) { backend_->handleModemChanged(message); }
    void ownerChanged(const QString &service, const QString &oldOwner, const QString &newOwner)
    {
        backend_->handleServiceOwnerChanged(service, oldOwner, newOwner);
    }

private:
    ModemBackend *backend_;
};

ModemBackend::ModemBackend(QDBusConnection bus, ModemBackendOptions options)
    : bus_(std::move(bus)), options_(std::move(options))
{
}

ModemBackend::~ModemBackend()
{
    // Without a start() there is no receiver and nothing was connected.
    if (!receiver_)
        return;
    // Each disconnect repeats the arguments of its connect in start(); the two lists have to
    // change together. The service watcher needs no line here, as it is the receiver's child and
    // goes with it.
    bus_.disconnect(options_.service, QString(), kCallManagerInterface, QStringLiteral("CallAdded"), receiver_.get(),
                    SLOT(callAdded(QDBusMessage)));
    bus_.disconnect(options_.service, QString(), kCallManagerInterface, QStringLiteral("CallRemoved"), receiver_.get(),
                    SLOT(callRemoved(QDBusMessage)));
    bus_.disconnect(options_.service, QString(), kCallInterface, QStringLiteral("PropertyChanged"), receiver_.get(),
                    SLOT(propertyChanged(QDBusMessage)));
    bus_.disconnect(options_.service, QString(), kCallInterface, QStringLiteral("DisconnectReason"), receiver_.get(),
                    SLOT(disconnectReason(QDBusMessage)));
    bus_.disconnect(options_.service, QString(), kModemInterface, QStringLiteral("PropertyChanged"), receiver_.get(),
                    SLOT(modemChanged(QDBusMessage)));
}

bool ModemBackend::start()
{
    // A second start() keeps the receiver and its connections and only looks for a modem again.
    // The receiver belongs to the thread of the first start(), which has to run an event loop for
    // signals, timers and queued calls to be handled.
    if (!receiver_) {
        // The signals are connected before discover() asks for modems and calls, so a call added
        // in between is still heard of. If it turns up both in GetCalls and as CallAdded, adopt()
        // drops the second one by its path.
        receiver_ = std::make_unique<ModemSignalReceiver>(this);
        // Matching on the service name: QtDBus passes only signals sent by its current owner.
        bus_.connect(options_.service, QString(), kCallManagerInterface, QStringLiteral("CallAdded"), receiver_.get(),
                     SLOT(callAdded(QDBusMessage)));
        bus_.connect(options_.service, QString(), kCallManagerInterface, QStringLiteral("CallRemoved"),
                     receiver_.get(), SLOT(callRemoved(QDBusMessage)));
        bus_.connect(options_.service, QString(), kCallInterface, QStringLiteral("PropertyChanged"), receiver_.get(),
                     SLOT(propertyChanged(QDBusMessage)));
        bus_.connect(options_.service, QString(), kCallInterface, QStringLiteral("DisconnectReason"), receiver_.get(),
                     SLOT(disconnectReason(QDBusMessage)));
        bus_.connect(options_.service, QString(), kModemInterface, QStringLiteral("PropertyChanged"), receiver_.get(),
                     SLOT(modemChanged(QDBusMessage)));
        auto *watcher = new QDBusServiceWatcher(options_.service, bus_, QDBusServiceWatcher::WatchForOwnerChange,
                                                receiver_.get());
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, receiver_.get(),
                         &ModemSignalReceiver::ownerChanged);
    }
    // A false here is not final: the connections stay, and a modem that shows up later is found
    // through handleModemChanged() or handleServiceOwnerChanged().
    return discover();
}

QString ModemBackend::modemPath() const
{
    std::lock_guard guard(lock_);
    return modemPath_;
}

// Blocks the calling thread until the answer or the timeout, so it must not be called with lock_
// held: the signal handlers take that lock too. The reply is also filled in on an error, which
// lets placeCall() read the error's name and hangUp() tell a busy modem from a refusal.
bool ModemBackend::callMethod(const QString &path, const QString &interface, const QString &method,
                              const QVariantList &args, QDBusMessage *reply) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(options_.service, path, interface, method);
    message.setArguments(args);
    const QDBusMessage answer = bus_.call(message, QDBus::Block, options_.requestTimeoutMs);
    if (reply)
        *reply = answer;
    return answer.type() == QDBusMessage::ReplyMessage;
}

bool ModemBackend::discover()
{
    QDBusMessage reply;
    if (!callMethod(QStringLiteral("/"), kManagerInterface, QStringLiteral("GetModems"), {}, &reply))
        return false;
    QString found;
    for (const auto &[path, properties] : objectList(reply.arguments().value(0))) {
        const QStringList interfaces = qdbus_cast<QStringList>(properties.value(QStringLiteral("Interfaces")));
        // The first modem that offers voice calls is taken, in the order oFono lists them; one
        // without that interface cannot dial and is passed over.
        if (interfaces.contains(kCallManagerInterface)) {
            found = path;
            break;
        }
    }
    if (found.isEmpty())
        return false;
    bool gained = false;
    {
        std::lock_guard guard(lock_);
        // Listeners hear about the radio only when there was no modem before, so running
        // discover() again does not repeat the news.
        gained = modemPath_.isEmpty();
        modemPath_ = found;
    }
    if (gained)
        notifyRadio();
    // Calls already under way belong to the phone too (a host restarted mid-call).
    if (callMethod(found, kCallManagerInterface, QStringLiteral("GetCalls"), {}, &reply)) {
        for (const auto &[path, properties] : objectList(reply.arguments().value(0)))
            adopt(path, properties, properties.value(QStringLiteral("LineIdentification")).toString());
    }
    return true;
}

// The caller holds lock_ for this and the other two lookups, and does not keep the pointer past
// it, since another thread may erase the entry as soon as the lock is free.
ModemBackend::Entry *ModemBackend::findLocked(const QString &path)
{
    // oFono gives a new call the path of one just removed, and its Dial reply can come before
    // the old call's CallRemoved has been handled: an ended entry never stands for the path.
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.path == path && !e.ended; });
    return it == calls_.end() ? nullptr : &*it;
}

// Unlike the lookup by path, this one also finds a call that has ended but is not yet removed, so
// callers that act on the call test its ended flag.
ModemBackend::Entry *ModemBackend::findLocked(const CTCallRef &call)
{
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.call == call; });
    return it == calls_.end() ? nullptr : &*it;
}

const ModemBackend::Entry *ModemBackend::findLocked(const CTCallRef &call) const
{
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.call == call; });
    return it == calls_.end() ? nullptr : &*it;
}

// Takes in a call that is not the result of our own Dial: one found under way, an incoming one, or
// one dialled by someone else. A path that already has a live entry is left alone, so the same
// call may be offered more than once.
void ModemBackend::adopt(const QString &path, const QVariantMap &properties, const QString &address)
{
    CTCallRef call;
    {
        std::lock_guard guard(lock_);
        if (findLocked(path))
            return;
        CTCallState state = stateFromOfono(properties.value(QStringLiteral("State")).toString());
        // A call that is already over, or whose state cannot be read, never gets an entry, and so
        // no notification either.
        if (state == CTCallStateUnknown || state == CTCallStateDisconnected)
            return;
        call = std::make_shared<CallRecord>(QStringLiteral("modem-%1").arg(nextId_++), address, state,
                                            weak_from_this());
        // A time of 0 fails this test, so a call that is connected or held without a usable
        // StartTime counts from now, and a dialling or ringing one stays without a start.
        if (const double start = parseOfonoTime(properties.value(QStringLiteral("StartTime")).toString()))
            call->setStartTime(start);
        else if (state == CTCallStateConnected || state == CTCallStateHeld)
            call->setStartTime(nowSeconds());
        calls_.push_back(Entry{path, call, false, {}, false});
    }
    // Notified after the lock is released, as everywhere in this class: a listener that turns
    // round and asks for currentCalls() would otherwise run into the lock held here.
    notify(kStatusChange, call);
}

// Brings a known call up to date from a CallAdded map or a single changed property, and decides
// what follows from the new state: a notification, the history record, or the start of keying.
void ModemBackend::applyProperties(const QString &path, const QVariantMap &properties)
{
    CTCallRef changed;
    bool ended = false, keyTones = false;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        // Until its own CallAdded has come, a dialled call takes no changes: oFono reuses paths,
        // so a "disconnected" arriving now can be the last word on the previous call and would end
        // the new one.
        if (!entry || entry->ended || !entry->announced)
            return;
        if (const double start = parseOfonoTime(properties.value(QStringLiteral("StartTime")).toString()))
            entry->call->setStartTime(start);
        if (!properties.contains(QStringLiteral("State")))
            return;
        const CTCallState state = stateFromOfono(properties.value(QStringLiteral("State")).toString());
        // A repeated state stops here, so listeners are not told twice and a call is not recorded
        // twice.
        if (state == CTCallStateUnknown || state == entry->call->state())
            return;
        // Connected always carries a start time; the modem's own, when it sends one, replaces ours.
        if ((state == CTCallStateConnected || state == CTCallStateHeld) && entry->call->startTime() == 0)
            entry->call->setStartTime(nowSeconds());
        entry->call->setState(state);
        // The ended entry stays in the list until CallRemoved lets forget() erase it; meanwhile
        // lookups by path skip it, and the path is free for a new call.
        entry->ended = ended = state == CTCallStateDisconnected;
        changed = entry->call;
        // Covers both the first connection and the return from hold. The keying flag is set under
        // the same lock, so two threads cannot each start a run of tones on one call.
        keyTones = state == CTCallStateConnected && !entry->tones.isEmpty() && !entry->keying;
        entry->keying = entry->keying || keyTones;
    }
    // The status change goes out before the history record, so a listener has heard that the call
    // ended when its record arrives.
    notify(kStatusChange, changed);
    if (ended)
        endCalls({changed});
    if (keyTones)
        keyTonesLater(path);
}

// Writes the history of calls whose state is already disconnected: the recorder first, if one is
// set, then the notification that a record was added.
void ModemBackend::endCalls(std::vector<CTCallRef> ended)
{
    if (ended.empty())
        return;
    auto finish = [](const ModemBackend &self, const std::vector<CTCallRef> &calls) {
        for (const CTCallRef &call : calls) {
            if (self.options_.recordHistory)
                self.options_.recordHistory(call);
            self.notify(kHistoryRecordAdd, call);
        }
    };
    // The history is the phone host's: its recorder runs where the modem's signals are handled.
    if (!receiver_ || QThread::currentThread() == receiver_->thread()) {
        finish(*this, ended);
        return;
    }
    // From another thread the work is queued to the receiver's. It carries a weak pointer, so
    // waiting work does not keep the backend alive and does nothing once it is gone;
    // weak_from_this() needs the backend to be held by a shared_ptr.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [weak = weak_from_this(), ended = std::move(ended), finish] {
            if (auto self = std::static_pointer_cast<const ModemBackend>(weak.lock()))
                finish(*self, ended);
        },
        Qt::QueuedConnection);
}

// Blocks until the modem has answered Dial, then matches the returned path with whatever the
// signals have said about it meanwhile. The refusal is written through without a test, so it must
// point to a string.
CTCallRef ModemBackend::placeCall(const QString &dialString, const QString &address, QString *refusal)
{
    const DialSequence sequence = splitDialString(dialString);
    if (!sequence.valid) {
        // Not asked: oFono answers a number it cannot dial (a letter, a '+' inside) with this.
        *refusal = QStringLiteral("org.ofono.Error.InvalidFormat");
        return {};
    }
    QString modem = modemPath();
    // With no modem known, one search is made on the spot, so a first call can succeed before a
    // signal has announced the modem.
    if (modem.isEmpty() && discover())
        modem = modemPath();
    if (modem.isEmpty()) {
        *refusal = QStringLiteral("no modem");
        return {};
    }

    quint64 generation;
    {
        std::lock_guard guard(lock_);
        // CallAdded can be handled on the receiver's thread before Dial returns here. While this
        // count is above zero, handleCallAdded() parks new dialling calls in unclaimed_, because
        // it cannot tell yet whose they are.
        ++dialsInFlight_;
        // endAllCalls() raises the generation. If it differs after Dial, the path in the reply
        // belongs to a modem that has since been lost, and a call made from it would never end.
        generation = modemGeneration_;
    }
    QDBusMessage reply;
    const bool ok = callMethod(modem, kCallManagerInterface, QStringLiteral("Dial"), {sequence.number, QString()}, &reply);
    const QString path = ok ? pathArgument(reply.arguments().value(0)) : QString();
    if (!ok)
        *refusal = reply.errorName().isEmpty() ? QStringLiteral("no answer from the modem") : reply.errorName();

    CTCallRef call;
    bool endedAlready = false, connectedAlready = false;
    std::vector<std::pair<QString, QVariantMap>> others;
    {
        std::lock_guard guard(lock_);
        --dialsInFlight_;
        if (!path.isEmpty() && generation != modemGeneration_) {
            // The modem that placed it is gone, and its calls with it.
            *refusal = QStringLiteral("the modem went away");
        } else if (!path.isEmpty()) {
            // The call may already have an entry, for instance when its CallAdded came in a state
            // other than dialling and was adopted at once. That record is kept, so there is one
            // object per call, and it is only given the tones to key.
            if (Entry *known = findLocked(path)) {
                call = known->call;
                known->tones = sequence.afterwards;
                // If it is connected already, no further change to that state will start the
                // tones, so they are started below; the flag is set here, under the lock.
                connectedAlready = known->keying = call->state() == CTCallStateConnected && !known->tones.isEmpty();
            } else {
                Unclaimed announced;
                bool seen = false;
                // What was parked under this path is our call: its latest properties, and whether
                // it has been removed again. Taking it out keeps it from being adopted as a
                // stranger's below.
                if (auto it = unclaimed_.find(path); it != unclaimed_.end()) {
                    announced = it->second;
                    unclaimed_.erase(it);
                    seen = true;
                }
                call = std::make_shared<CallRecord>(QStringLiteral("modem-%1").arg(nextId_++), address,
                                                    CTCallStateDialing, weak_from_this());
                const CTCallState state =
                    stateFromOfono(announced.properties.value(QStringLiteral("State")).toString());
                if (const double start = parseOfonoTime(announced.properties.value(QStringLiteral("StartTime")).toString()))
                    call->setStartTime(start);
                // The call came and went before Dial returned. It gets no entry, as no CallRemoved
                // will come to erase it; the caller still receives a disconnected call, and its
                // end is notified and recorded.
                if (announced.removed) {
                    call->setState(CTCallStateDisconnected);
                    endedAlready = true;
                } else {
                    // Without a known state the call stays dialling. A parked "disconnected" is
                    // not applied either: the CallRemoved that follows it ends the call through
                    // forget(), which also reports it.
                    if (state != CTCallStateUnknown && state != CTCallStateDisconnected)
                        call->setState(state);
                    if (call->state() == CTCallStateConnected && call->startTime() == 0)
                        call->setStartTime(nowSeconds());
                    connectedAlready = call->state() == CTCallStateConnected && !sequence.afterwards.isEmpty();
                    // The last three values are the tones to key, whether keying starts now, and
                    // whether CallAdded was seen. Where it was not, changes under this path are
                    // ignored until it comes.
                    calls_.push_back(Entry{path, call, false, sequence.afterwards, connectedAlready, seen});
                }
            }
        }
        // Calls announced meanwhile that were not ours: someone else dialled them.
        if (dialsInFlight_ == 0) {
            for (auto &[otherPath, other] : unclaimed_) {
                if (!other.removed)
                    others.emplace_back(otherPath, other.properties);
            }
            unclaimed_.clear();
        }
    }
    if (call) {
        // The new call is announced before its end is recorded or its tones start, so listeners
        // know it first.
        notify(kStatusChange, call);
        if (endedAlready)
            endCalls({call});
        if (connectedAlready)
            keyTonesLater(path);
    }
    // Done outside the lock, which adopt() takes itself.
    for (const auto &[otherPath, properties] : others)
        adopt(otherPath, properties, properties.value(QStringLiteral("LineIdentification")).toString());
    return call;
}

void ModemBackend::recordEnded(const CTCallRef &call)
{
    endCalls({call});
}

// A true means that the modem accepted the request. The state is not changed here; it follows with
// the modem's PropertyChanged signal.
bool ModemBackend::answer(const CTCallRef &call)
{
    QString path;
    {
        std::lock_guard guard(lock_);
        const Entry *entry = findLocked(call);
        if (!entry || entry->ended || call->state() != CTCallStateIncoming)
            return false;
        // The path is copied out because the entry may be erased while the request runs without
        // the lock.
        path = entry->path;
    }
    return callMethod(path, kCallInterface, QStringLiteral("Answer"), {});
}

bool ModemBackend::hangUp(const CTCallRef &call)
{
    QString path;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(call);
        if (!entry || entry->ended)
            return false;
        path = entry->path;
        entry->tones.clear(); // nothing more is keyed on a call being hung up
    }
    // While oFono keys tones it refuses the hang-up; the tones take a second or so at most.
    QDBusMessage reply;
    QDeadlineTimer deadline(options_.requestTimeoutMs);
    // Tried again every 50 ms while the modem says it is busy; any other error gives up at once.
    // The deadline is looked at after a refusal, so there is always one attempt, and with a
    // timeout of 1000 ms about 20 at most.
    while (!callMethod(path, kCallInterface, QStringLiteral("Hangup"), {}, &reply)) {
        if (!isBusy(reply) || deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    // Not every modem says when it drops a call (python-dbusmock's template removes the call
    // without CallRemoved); what it no longer lists has ended.
    reconcile(path);
    return true;
}

std::vector<CTCallRef> ModemBackend::currentCalls() const
{
    std::lock_guard guard(lock_);
    std::vector<CTCallRef> current;
    for (const Entry &entry : calls_) {
        if (!entry.ended)
            current.push_back(entry.call);
    }
    return current;
}

// Queues the tones behind those still waiting and returns at once: true means queued, not sounded.
// Tones are taken for a connected call only, not for one that is dialling or on hold.
bool ModemBackend::sendTones(const CTCallRef &call, const QString &tones)
{
    QString path;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(call);
        if (!entry || entry->ended || call->state() != CTCallStateConnected || tones.isEmpty())
            return false;
        entry->tones.append({0, tones});
        if (entry->keying)
            return true; // keyed after what is still to come
        // Only the caller that finds the flag down starts the run; keyNextTones() lowers it when
        // the queue is empty.
        entry->keying = true;
        path = entry->path;
    }
    keyTonesLater(path);
    return true;
}

bool ModemBackend::radioAvailable() const
{
    std::lock_guard guard(lock_);
    return !modemPath_.isEmpty();
}

// Also answers for a call that has ended but is not yet removed; an unknown call gives an empty
// string.
QString ModemBackend::pathOf(const CTCallRef &call) const
{
    std::lock_guard guard(lock_);
    const Entry *entry = findLocked(call);
    return entry ? entry->path : QString();
}

void ModemBackend::handleCallAdded(const QDBusMessage &message)
{
    const QString path = pathArgument(message.arguments().value(0));
    const QVariantMap properties = propertyMap(message.arguments().value(1));
    {
        std::lock_guard guard(lock_);
        if (message.path() != modemPath_ || path.isEmpty())
            return;
        Entry *known = findLocked(path);
        // Only a dialling call can be the one a waiting Dial is about to return; an incoming one
        // is adopted straight away.
        if (!known && dialsInFlight_ > 0
            && stateFromOfono(properties.value(QStringLiteral("State")).toString()) == CTCallStateDialing) {
            unclaimed_[path].properties = properties;
            return;
        }
        // From here on the signals under this path are about this call, so applyProperties() may
        // act on them. It has to be set first, or the state in this very message would be ignored.
        if (known)
            known->announced = true;
    }
    // Just one of these two acts on a live call: a known one is updated and then skipped by
    // adopt(), an unknown one is skipped here and then adopted.
    applyProperties(path, properties); // a call we dialled and already know
    adopt(path, properties, properties.value(QStringLiteral("LineIdentification")).toString());
}

void ModemBackend::handlePropertyChanged(const QDBusMessage &message)
{
    const QString path = message.path();
    const QString name = message.arguments().value(0).toString();
    const QVariant value = message.arguments().value(1).value<QDBusVariant>().variant();
    {
        std::lock_guard guard(lock_);
        // The modem's own path is left out, as its properties are not a call's; paths below
        // another modem are ignored as well.
        if (path == modemPath_ || !isModemOrBelow(path, modemPath_))
            return;
        // For a parked call the change is merged into its saved properties, so that placeCall()
        // starts from the latest state. A call added as "dialing" that turns "active" before Dial
        // returns is connected from the start.
        if (auto it = unclaimed_.find(path); it != unclaimed_.end()) {
            it->second.properties.insert(name, value);
            return;
        }
    }
    applyProperties(path, {{name, value}});
}

void ModemBackend::handleDisconnectReason(const QDBusMessage &message)
{
    // oFono tells why just before the call turns "disconnected".
    std::lock_guard guard(lock_);
    // A reason that comes before the call's own CallAdded may be about the previous call on the
    // path and is dropped.
    if (Entry *entry = findLocked(message.path()); entry && entry->announced)
        entry->call->setDisconnectReason(reasonFromOfono(message.arguments().value(0).toString()));
}

void ModemBackend::handleModemChanged(const QDBusMessage &message)
{
    if (message.arguments().value(0).toString() != QLatin1String("Interfaces"))
        return;
    const QStringList interfaces =
        qdbus_cast<QStringList>(message.arguments().value(1).value<QDBusVariant>().variant());
    bool lost = false, found = false;
    {
        std::lock_guard guard(lock_);
        // Our modem counts as lost only if voice calls are missing from its new list, and another
        // modem is of interest only while we have none.
        if (message.path() == modemPath_)
            lost = !interfaces.contains(kCallManagerInterface);
        else
            found = modemPath_.isEmpty() && interfaces.contains(kCallManagerInterface);
    }
    // A modem that drops its voice calls (its radio went away) takes them down without a word
    // for each; one that gains them is the phone's modem again.
    if (lost)
        endAllCalls();
    else if (found)
        discover();
}

void ModemBackend::handleCallRemoved(const QDBusMessage &message)
{
    {
        std::lock_guard guard(lock_);
        // python-dbusmock sends CallRemoved from the call's own object rather than the modem's.
        if (!isModemOrBelow(message.path(), modemPath_))
            return;
    }
    // Called after the lock is released, as forget() takes it itself.
    forget(pathArgument(message.arguments().value(0)));
}

void ModemBackend::forget(const QString &path)
{
    CTCallRef ended;
    {
        std::lock_guard guard(lock_);
        if (auto it = unclaimed_.find(path); it != unclaimed_.end()) {
            // Marked rather than erased: the Dial that is still waiting has to learn that its call
            // is already over.
            it->second.removed = true;
            return;
        }
        // Searches by hand, because findLocked() passes over ended entries and those have to be
        // erased here. New entries go to the end of the list, so when an old and a new call share
        // a path, the old one is found first.
        auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.path == path; });
        if (it == calls_.end() || !it->announced)
            return; // a late CallRemoved of the call that had the path before
        // A modem may drop a call without announcing "disconnected" first.
        if (!it->ended) {
            it->call->setState(CTCallStateDisconnected);
            ended = it->call;
        }
        calls_.erase(it);
    }
    if (ended) {
        notify(kStatusChange, ended);
        endCalls({ended});
    }
}

// Compares our entries with the modem's own list and forgets the ones it no longer has. Our paths
// are collected before GetCalls is sent, so a call added meanwhile is not mistaken for one that is
// gone. If the request fails, nothing is dropped.
void ModemBackend::reconcile(const QString &hungUp)
{
    QString modem;
    QStringList known;
    {
        std::lock_guard guard(lock_);
        modem = modemPath_;
        for (const Entry &entry : calls_)
            known << entry.path;
    }
    QDBusMessage reply;
    if (modem.isEmpty() || !callMethod(modem, kCallManagerInterface, QStringLiteral("GetCalls"), {}, &reply))
        return;
    QStringList listed;
    for (const auto &[path, properties] : objectList(reply.arguments().value(0)))
        listed << path;
    for (const QString &path : known) {
        if (listed.contains(path))
            continue;
        // Gone before the modem's word on why reached us: the one hung up here ended here.
        if (path == hungUp) {
            std::lock_guard guard(lock_);
            // A reason the modem has already given is kept. The lock ends with this block, before
            // forget() needs it.
            if (Entry *entry = findLocked(path); entry && entry->call->disconnectReason() == DisconnectReason::Unknown)
                entry->call->setDisconnectReason(DisconnectReason::Local);
        }
        forget(path);
    }
}

void ModemBackend::endAllCalls()
{
    std::vector<CTCallRef> ended;
    bool lost = false;
    {
        std::lock_guard guard(lock_);
        lost = !modemPath_.isEmpty();
        // Tells a placeCall() still waiting for Dial that its answer is void. The count of dials
        // is left as it is, since each placeCall() takes back its own.
        ++modemGeneration_;
        for (Entry &entry : calls_) {
            // Entries that ended earlier were reported then, so they are cleared without a second
            // notice.
            if (!entry.ended) {
                entry.call->setDisconnectReason(DisconnectReason::Network);
                entry.call->setState(CTCallStateDisconnected);
                ended.push_back(entry.call);
            }
        }
        calls_.clear();
        unclaimed_.clear();
        // With the path empty, radioAvailable() turns false and the next discover() counts as a
        // gain and tells listeners again.
        modemPath_.clear();
    }
    for (const CTCallRef &call : ended)
        notify(kStatusChange, call);
    endCalls(std::move(ended));
    if (lost)
        notifyRadio();
}

void ModemBackend::handleServiceOwnerChanged(const QString &, const QString &oldOwner, const QString &newOwner)
{
    // A restart can come as one change with both owners set; then both steps run, in this order,
    // so the old calls are gone before the new service's calls are read.
    if (!oldOwner.isEmpty())
        endAllCalls(); // the modem went away: its calls ended with it
    if (!newOwner.isEmpty())
        discover();
}

// Queued to the receiver's thread, where the timer and the reply watcher of the keying are made.
// The callers have raised the keying flag by now, so one run per call is under way.
void ModemBackend::keyTonesLater(const QString &path)
{
    if (!receiver_)
        return;
    QMetaObject::invokeMethod(
        receiver_.get(),
        [weak = weak_from_this(), path] {
            if (auto self = std::static_pointer_cast<ModemBackend>(weak.lock()))
                self->keyNextTones(path);
        },
        Qt::QueuedConnection);
}

// One step of the run: takes the next piece off the queue, waits its pauses and passes it to
// sendTones(), whose reply leads back here. An empty queue ends the run and lowers the flag, so
// that later tones can start another.
void ModemBackend::keyNextTones(const QString &path)
{
    DialSequence::Tones next;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        if (!entry || entry->ended || entry->tones.isEmpty()) {
            if (entry)
                entry->keying = false;
            return;
        }
        // At most eight tones per request: oFono refuses a hang-up until a request's tones have
        // sounded, and keys eight per AT command itself.
        DialSequence::Tones &front = entry->tones.first();
        // One pause and "011442079460000#", 16 tones, go out as "01144207" after the pause and
        // then "9460000#" with none, since the pauses are set to 0 once they are taken.
        next = {front.pauses, front.tones.left(kTonesPerRequest)};
        front.pauses = 0;
        front.tones.remove(0, kTonesPerRequest);
        if (front.tones.isEmpty())
            entry->tones.removeFirst();
    }
    // The wait is the number of pauses times pauseMs, so 2 pauses at 2000 ms take 4 seconds. With
    // none, the timer still fires from the event loop, not from within this call.
    QTimer::singleShot(next.pauses * options_.pauseMs, receiver_.get(),
                       [weak = weak_from_this(), path, tones = next.tones] {
                           if (auto self = std::static_pointer_cast<ModemBackend>(weak.lock()))
                               self->sendTones(path, tones);
                       });
}

// Runs after the pause, during which the call may have changed, so its state is looked at again
// before anything is sent.
void ModemBackend::sendTones(const QString &path, const QString &tones)
{
    QString modem;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        // Hung up meanwhile (its tones were dropped then) or gone.
        if (!entry || entry->ended)
            return;
        // Put on hold during the pause: the rest is keyed once it is back.
        if (entry->call->state() != CTCallStateConnected) {
            // Put back in front, to keep the order, and without pauses, as those have been waited.
            // With the flag lowered, applyProperties() starts the run again when the call is
            // active.
            entry->tones.prepend({0, tones});
            entry->keying = false;
            return;
        }
        modem = modemPath_;
    }
    // SendTones goes to the modem rather than the call, so the request does not name the call;
    // that is why the state is checked just before.
    QDBusMessage message = QDBusMessage::createMethodCall(options_.service, modem, kCallManagerInterface,
                                                          QStringLiteral("SendTones"));
    message.setArguments({tones});
    // oFono answers once the tones have sounded.
    auto *watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(message, options_.requestTimeoutMs + int(tones.size()) * 1000), receiver_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_.get(),
                     [weak = weak_from_this(), path, watcher] {
                         watcher->deleteLater();
                         auto self = std::static_pointer_cast<ModemBackend>(weak.lock());
                         if (!self)
                             return;
                         if (watcher->isError()) {
                             // A refused tone string is not sent again, nor what was to follow it.
                             std::lock_guard guard(self->lock_);
                             if (Entry *entry = self->findLocked(path))
                                 entry->tones.clear();
                         }
                         // Also reached after an error: the queue is empty then, and this call
                         // lowers the keying flag. The lock above is released first, since
                         // keyNextTones() takes it.
                         self->keyNextTones(path);
                     });
}

} // namespace rv

#include "ModemBackend.moc"

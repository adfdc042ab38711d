/*
 * Places, answers, ends and follows phone calls through ModemManager's D-Bus API. start()
 * subscribes to its signals and looks for a modem with the Voice interface; the signals then
 * arrive through a receiver object that passes them to the handle methods. watchCall turns a call
 * object found on the modem into a call record, applyState moves that record along, and placeCall
 * makes one from a dial string. Modem path, call entries and dial counters are shared between
 * threads under lock_, which is released before a D-Bus request or a notification goes out. Tones
 * are keyed one at a time in a chain of timers and asynchronous requests on the receiver's thread.
 */
#include "coretelephony/ModemManagerBackend.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QThread>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace rv {

// Info and above are on by default, so a tone that is keyed again is logged as well as one that is
// dropped.
Q_LOGGING_CATEGORY(lcModemManager, "ringvane.telephony.modemmanager", QtInfoMsg)

namespace {

// GetManagedObjects and the InterfacesAdded/Removed signals are tied to this object. Modem and
// call paths are taken from replies and signals, not built from it.
const QString kRootPath = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kModemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString kVoiceInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice");
const QString kCallInterface = QStringLiteral("org.freedesktop.ModemManager1.Call");
const QString kStatusChange = QString::fromLatin1(kCTCallStatusChangeNotification);
const QString kHistoryRecordAdd = QString::fromLatin1(kCTCallHistoryRecordAddNotification);

// MMCallState and MMCallStateReason, as ModemManager's API defines them.
enum MMCallState { kUnknown = 0, kDialing = 1, kRingingOut = 2, kRingingIn = 3, kActive = 4, kHeld = 5, kWaiting = 6,
                   kTerminated = 7 };
enum MMCallStateReason { kReasonTerminated = 4, kReasonError = 6, kReasonAudioSetupFailed = 7 };

// Why a call ended. ModemManager says "terminated" when a client of its own hung up (here or
// another dialer on this phone), and gives no reason when it learnt from the line that the call
// is gone (NO CARRIER, +CLCC): the far end.
DisconnectReason reasonFromModemManager(int reason, bool hungUpHere)
{
    // The local flag is tested first: a call hung up here that ends with reason 6 (error) still
    // counts as Local, not Network.
    if (hungUpHere || reason == kReasonTerminated)
        return DisconnectReason::Local;
    if (reason == kReasonError || reason == kReasonAudioSetupFailed)
        return DisconnectReason::Network;
    // Reason 0, which placeCall passes after reading only the state, ends up here.
    return DisconnectReason::Remote;
}

// Wall-clock seconds since the epoch with the milliseconds kept as a fraction: 1500 ms gives 1.5.
double nowSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

using Interfaces = QMap<QString, QVariantMap>;

// a{sa{sv}}: interfaces and their properties, as InterfacesAdded and GetManagedObjects give them.
Interfaces readInterfaces(const QDBusArgument &argument)
{
    Interfaces interfaces;
    // Reading moves the argument's cursor, so each begin needs its matching end: managedObjects
    // calls this in the middle of its own map entry and reads on from where this stops.
    argument.beginMap();
    while (!argument.atEnd()) {
        QString name;
        QVariantMap properties;
        argument.beginMapEntry();
        argument >> name >> properties;
        argument.endMapEntry();
        interfaces.insert(name, properties);
    }
    argument.endMap();
    return interfaces;
}

// a{oa{sa{sv}}}: GetManagedObjects.
QMap<QString, Interfaces> managedObjects(const QVariant &value)
{
    QMap<QString, Interfaces> objects;
    // Anything that is not a marshalled argument gives an empty map, which discover() takes as no
    // modem.
    if (!value.canConvert<QDBusArgument>())
        return objects;
    const auto argument = value.value<QDBusArgument>();
    // Checked before reading, since extracting types that do not match the marshalled data would
    // not give usable values.
    if (argument.currentSignature() != QLatin1String("a{oa{sa{sv}}}"))
        return objects;
    argument.beginMap();
    while (!argument.atEnd()) {
        QDBusObjectPath path;
        argument.beginMapEntry();
        argument >> path;
        // The path has to be read first: in a D-Bus dictionary entry the key comes before its
        // value.
        objects.insert(path.path(), readInterfaces(argument));
        argument.endMapEntry();
    }
    argument.endMap();
    return objects;
}

// Accepts a map that is still marshalled as well as one already unpacked; a value that is no map
// gives an empty one, so later property lookups fall back to defaults.
QVariantMap propertyMap(const QVariant &value)
{
    return value.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(value) : value.toMap();
}

// Accepts a typed object path or a plain string. A missing argument gives an empty string, which
// placeCall treats as no call created.
QString pathArgument(const QVariant &value)
{
    return value.userType() == qMetaTypeId<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path() : value.toString();
}

// A missing value gives an empty list, so a modem without a Calls property is adopted with no
// calls to watch.
QStringList pathList(const QVariant &value)
{
    QStringList paths;
    if (value.canConvert<QDBusArgument>()) {
        for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(value))
            paths << path.path();
    } else {
        for (const QVariant &path : value.toList())
            paths << pathArgument(path);
    }
    return paths;
}

// watchCall has dealt with Disconnected before it asks this, so there it holds back calls whose
// state is Unknown.
bool isLive(CTCallState state)
{
    return state != CTCallStateUnknown && state != CTCallStateDisconnected;
}

} // namespace

// Several ModemManager states share one call state: 1 and 2 are both Dialing, 3 and 6 both
// Incoming. The difference between 3 and 6 matters to answer(), so it is kept apart in
// Entry::waiting. Any value without a case, including the 0 read from a missing property, gives
// Unknown, which applyState ignores.
CTCallState stateFromModemManager(int state)
{
    switch (state) {
    case kDialing:
    case kRingingOut:
        return CTCallStateDialing;
    case kRingingIn:
    case kWaiting:
        return CTCallStateIncoming;
    case kActive:
        return CTCallStateConnected;
    case kHeld:
        return CTCallStateHeld;
    case kTerminated:
        return CTCallStateDisconnected;
    default:
        return CTCallStateUnknown;
    }
}

// Lives on the thread that started the backend and hands ModemManager's signals to it there.
class ModemManagerSignalReceiver final : public QObject {
    Q_OBJECT
public:
    explicit ModemManagerSignalReceiver(ModemManagerBackend *backend) : backend_(backend) {}

public Q_SLOTS:
    // QtDBus finds these slots through the SLOT() strings in kSubscriptions, so a renamed slot or
    // changed parameter fails at run time, not when compiling. They take the whole message because
    // the handlers need the path of the object that sent it.
    void callAdded(const QDBusMessage &message) { backend_->handleCallAdded(message); }
    void callDeleted(const QDBusMessage &message) { backend_->handleCallDeleted(message); }
    void stateChanged(const QDBusMessage &message) { backend_->handleStateChanged(message); }
    void interfacesAdded(const QDBusMessage &message) { backend_->handleInterfacesAdded(message); }
    void interfacesRemoved(const QDBusMessage &message) { backend_->handleInterfacesRemoved(message); }
    void ownerChanged(const QString &service, const QString &oldOwner, const QString &newOwner)
    {
        backend_->handleServiceOwnerChanged(service, oldOwner, newOwner);
    }

private:
    // Not owned: the backend creates this receiver for itself in start() and holds it in
    // receiver_.
    ModemManagerBackend *backend_;
};

namespace {

struct Subscription {
    // Empty matches any object: the signals of modems and calls come from paths that are not known
    // when subscribing.
    QString path;
    QString interface;
    const char *name;
    const char *slot;
};

// start() and the destructor both walk this table, so each disconnect uses the same arguments as
// its connect.
const Subscription kSubscriptions[] = {
    {QString(), kVoiceInterface, "CallAdded", SLOT(callAdded(QDBusMessage))},
    {QString(), kVoiceInterface, "CallDeleted", SLOT(callDeleted(QDBusMessage))},
    {QString(), kCallInterface, "StateChanged", SLOT(stateChanged(QDBusMessage))},
    {kRootPath, kObjectManager, "InterfacesAdded", SLOT(interfacesAdded(QDBusMessage))},
    {kRootPath, kObjectManager, "InterfacesRemoved", SLOT(interfacesRemoved(QDBusMessage))},
};

} // namespace

// Sends nothing on the bus. The object must be owned by a shared_ptr: queued work holds
// weak_from_this() and does nothing when that can no longer be locked.
ModemManagerBackend::ModemManagerBackend(QDBusConnection bus, ModemManagerBackendOptions options)
    : bus_(std::move(bus)), options_(std::move(options))
{
}

ModemManagerBackend::~ModemManagerBackend()
{
    // Without a receiver start() never ran, so there is no subscription to undo.
    if (!receiver_)
        return;
    for (const Subscription &s : kSubscriptions)
        bus_.disconnect(options_.service, s.path, s.interface, QLatin1String(s.name), receiver_.get(), s.slot);
}

bool ModemManagerBackend::start()
{
    // Calling start() again subscribes to nothing twice; it only looks for the modem once more.
    if (!receiver_) {
        receiver_ = std::make_unique<ModemManagerSignalReceiver>(this);
        // Matching on the service name: QtDBus passes only signals sent by its current owner.
        for (const Subscription &s : kSubscriptions)
            bus_.connect(options_.service, s.path, s.interface, QLatin1String(s.name), receiver_.get(), s.slot);
        // A child of the receiver, so it is destroyed together with it and needs no entry in the
        // destructor.
        auto *watcher = new QDBusServiceWatcher(options_.service, bus_, QDBusServiceWatcher::WatchForOwnerChange,
                                                receiver_.get());
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, receiver_.get(),
                         &ModemManagerSignalReceiver::ownerChanged);
    }
    // The look comes after subscribing, so a modem that appears in between is announced by a
    // signal instead of being missed.
    return discover();
}

QString ModemManagerBackend::modemPath() const
{
    std::lock_guard guard(lock_);
    return modemPath_;
}

// Blocks the calling thread for up to requestTimeoutMs, so callers must not hold lock_. False
// covers an error reply as well as a timeout; *reply is then the error message, from which
// placeCall takes the refusal's name.
bool ModemManagerBackend::callMethod(const QString &path, const QString &interface, const QString &method,
                                     const QVariantList &args, QDBusMessage *reply) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(options_.service, path, interface, method);
    message.setArguments(args);
    const QDBusMessage answer = bus_.call(message, QDBus::Block, options_.requestTimeoutMs);
    if (reply)
        *reply = answer;
    return answer.type() == QDBusMessage::ReplyMessage;
}

bool ModemManagerBackend::discover()
{
    QDBusMessage reply;
    if (!callMethod(kRootPath, kObjectManager, QStringLiteral("GetManagedObjects"), {}, &reply))
        return false;
    const auto objects = managedObjects(reply.arguments().value(0));
    QString found;
    QStringList calls;
    // The map is sorted by path as text, so with several voice modems the one ending in /10 is
    // taken before the one ending in /2.
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (it->contains(kVoiceInterface)) {
            found = it.key();
            calls = pathList(it->value(kVoiceInterface).value(QStringLiteral("Calls")));
            break;
        }
    }
    if (found.isEmpty())
        return false;
    {
        std::lock_guard guard(lock_);
        // Already adopted: its calls are being followed, and a second radio notification would
        // announce no change.
        if (modemPath_ == found)
            return true;
        modemPath_ = found;
    }
    notifyRadio();
    // Calls already under way belong to the phone too (a host restarted mid-call).
    for (const QString &call : calls)
        watchCall(call, false);
    return true;
}

// The caller must hold lock_. The result points into calls_, so it is void once an entry is added
// or erased or the lock is released; after a request it has to be looked up again.
ModemManagerBackend::Entry *ModemManagerBackend::findLocked(const QString &path)
{
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.path == path; });
    return it == calls_.end() ? nullptr : &*it;
}

ModemManagerBackend::Entry *ModemManagerBackend::findLocked(const CTCallRef &call)
{
    // The test of e.call keeps a null call from matching an entry whose call is not set yet, such
    // as a dial still waiting for Start.
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.call && e.call == call; });
    return it == calls_.end() ? nullptr : &*it;
}

const ModemManagerBackend::Entry *ModemManagerBackend::findLocked(const CTCallRef &call) const
{
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Entry &e) { return e.call && e.call == call; });
    return it == calls_.end() ? nullptr : &*it;
}

// Reads a call's properties from ModemManager and makes a record of it if it is live. The entry is
// checked before the blocking request and again after it, because another thread may have added or
// finished the same call meanwhile. fromSignal is true for CallAdded, the one case in which the
// path may be set aside for a dial.
void ModemManagerBackend::watchCall(const QString &path, bool fromSignal)
{
    {
        std::lock_guard guard(lock_);
        if (modemPath_.isEmpty())
            return;
        Entry *known = findLocked(path);
        if (known && (known->call || known->starting))
            return;
        // A call that one of our dials may have made: it is sorted out once the dial has its path.
        if (!known && fromSignal && dialsInFlight_ > 0) {
            // Kept once per path. placeCall takes out the path of its own call and hands what
            // remains back to this method when the last dial has finished.
            if (!unclaimed_.contains(path))
                unclaimed_ << path;
            return;
        }
    }
    QDBusMessage reply;
    if (!callMethod(path, kProperties, QStringLiteral("GetAll"), {kCallInterface}, &reply))
        return;
    const QVariantMap properties = propertyMap(reply.arguments().value(0));
    // A reply without a State reads as 0, hence Unknown, and makes no call.
    const CTCallState state = stateFromModemManager(properties.value(QStringLiteral("State")).toInt());
    CTCallRef call;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        if (entry && (entry->call || entry->starting))
            return;
        if (state == CTCallStateDisconnected) {
            // Over before it could be read: a placeholder entry is dropped without a notification.
            // The pointer's distance from data() is the entry's index.
            if (entry)
                calls_.erase(calls_.begin() + (entry - calls_.data()));
            return;
        }
        // The new entry's address is taken after emplace_back, which may move the whole vector.
        if (!entry) {
            calls_.emplace_back();
            calls_.back().path = path;
            entry = &calls_.back();
        }
        // Created by another client and not started yet: it becomes a call once it dials.
        if (!isLive(state))
            return;
        call = std::make_shared<CallRecord>(QStringLiteral("mm-%1").arg(nextId_++),
                                            properties.value(QStringLiteral("Number")).toString(), state,
                                            weak_from_this());
        // A call first seen when connected or held is timed from this moment, so its earlier part
        // is not counted.
        if (state == CTCallStateConnected || state == CTCallStateHeld)
            call->setStartTime(nowSeconds());
        entry->call = call;
        // An outgoing call found this way was made by another client and is left for that client
        // to delete; an incoming one is deleted here when it ends.
        entry->ours = state == CTCallStateIncoming;
        entry->waiting = properties.value(QStringLiteral("State")).toInt() == kWaiting;
    }
    // Sent after lock_ is released, so an observer can call currentCalls() or hangUp() from its
    // handler.
    notify(kStatusChange, call);
}

// Applies a state from StateChanged or from placeCall's own reading. Everything is decided under
// lock_ and copied into locals; notifications, deletion and keying follow once it is released,
// when the entry may already be erased.
void ModemManagerBackend::applyState(const QString &path, int mmState, int reason)
{
    const CTCallState state = stateFromModemManager(mmState);
    if (state == CTCallStateUnknown)
        return;
    CTCallRef changed;
    bool keyTones = false, remove = false;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        // A path without an entry is ignored as well, since only watchCall and placeCall make
        // entries.
        if (!entry || entry->starting)
            return; // our dial's state is read once Start has answered
        // Updated before the comparison of states below: a call going from 6 (waiting) to 3
        // (ringing in) stays Incoming and returns there, yet answer() must now use Accept instead
        // of HoldAndAccept.
        entry->waiting = mmState == kWaiting;
        if (!entry->call) {
            if (state == CTCallStateDisconnected)
                calls_.erase(calls_.begin() + (entry - calls_.data()));
            // else: someone else's call started; watchCall reads it whole (below)
        } else {
            // Drops repeats, also those that differ only for ModemManager: 1 (dialing) followed by
            // 2 (ringing out) is Dialing both times and sends no second notification.
            if (entry->ended || state == entry->call->state())
                return;
            // Set once only, so a call that comes back from hold keeps its first start time.
            if ((state == CTCallStateConnected || state == CTCallStateHeld) && entry->call->startTime() == 0)
                entry->call->setStartTime(nowSeconds());
            if (state == CTCallStateDisconnected) {
                // Stored before the state changes, so whoever sees the call disconnected finds the
                // reason already there.
                entry->call->setDisconnectReason(reasonFromModemManager(reason, entry->hungUpHere));
                entry->ended = true;
                entry->tones.clear();
                remove = entry->ours;
            }
            entry->call->setState(state);
            changed = entry->call;
            // A chain of tones is started only if none is running; two chains on one call would
            // mix up the order of the tones. Setting keying under the same lock makes a concurrent
            // sendTones() just append.
            keyTones = state == CTCallStateConnected && !entry->tones.isEmpty() && !entry->keying;
            entry->keying = entry->keying || keyTones;
            if (state == CTCallStateDisconnected)
                calls_.erase(calls_.begin() + (entry - calls_.data()));
        }
    }
    if (!changed) {
        // The entry has no call yet and the signal carries no number, so watchCall fetches all
        // properties.
        if (state != CTCallStateDisconnected)
            watchCall(path, false);
        return;
    }
    notify(kStatusChange, changed);
    if (state == CTCallStateDisconnected) {
        endCalls({changed});
        if (remove)
            deleteLater(path);
    }
    if (keyTones)
        keyTonesLater(path);
}

// Finishes calls on the receiver's thread: at once when already there or when start() never ran,
// otherwise queued, so that the caller may return before the history is written. The status change
// has to be sent by the caller beforehand.
void ModemManagerBackend::endCalls(std::vector<CTCallRef> ended)
{
    if (ended.empty())
        return;
    // The history is written before its notification, so that an observer finds the record. The
    // lambda captures nothing and takes the backend as a parameter, so the queued copy does not
    // keep the backend alive.
    auto finish = [](const ModemManagerBackend &self, const std::vector<CTCallRef> &calls) {
        for (const CTCallRef &call : calls) {
            if (self.options_.recordHistory)
                self.options_.recordHistory(call);
            self.notify(kHistoryRecordAdd, call);
        }
    };
    if (!receiver_ || QThread::currentThread() == receiver_->thread()) {
        finish(*this, ended);
        return;
    }
    QMetaObject::invokeMethod(
        receiver_.get(),
        [weak = weak_from_this(), ended = std::move(ended), finish] {
            if (auto self = std::static_pointer_cast<const ModemManagerBackend>(weak.lock()))
                finish(*self, ended);
        },
        Qt::QueuedConnection);
}

void ModemManagerBackend::deleteLater(const QString &path)
{
    // ModemManager keeps an ended call until its owner deletes it.
    QString modem;
    {
        std::lock_guard guard(lock_);
        modem = modemPath_;
    }
    if (modem.isEmpty())
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(options_.service, modem, kVoiceInterface, QStringLiteral("DeleteCall"));
    // Wrapped as an object path because a plain QString would be sent with the D-Bus type of a
    // string.
    message.setArguments({QVariant::fromValue(QDBusObjectPath(path))});
    // Not waited for: this also runs in signal handlers, and nothing here depends on the answer.
    bus_.asyncCall(message, options_.requestTimeoutMs);
}

// Creates the call and starts it in two blocking requests. Between them its entry is marked
// starting, so that signals leave it alone, and the call becomes visible to others only after
// Start has succeeded. refusal must not be null.
CTCallRef ModemManagerBackend::placeCall(const QString &dialString, const QString &address, QString *refusal)
{
    const DialSequence sequence = splitDialString(dialString);
    if (!sequence.valid) {
        *refusal = QStringLiteral("org.freedesktop.ModemManager1.Error.Core.InvalidArgs");
        return {};
    }
    QString modem = modemPath();
    if (modem.isEmpty() && discover())
        modem = modemPath();
    if (modem.isEmpty()) {
        *refusal = QStringLiteral("no modem");
        return {};
    }

    // endAllCalls() raises modemGeneration_. Comparing the number later also catches a modem that
    // went away and came back under the same path, which comparing paths would miss.
    quint64 generation;
    {
        std::lock_guard guard(lock_);
        // From here on CallAdded sets unknown paths aside. The decrement below must be reached
        // whatever the requests answer, so there is no return in between; otherwise they would
        // stay set aside.
        ++dialsInFlight_;
        generation = modemGeneration_;
    }
    QDBusMessage reply;
    const QVariantMap properties{{QStringLiteral("number"), sequence.number}};
    bool ok = callMethod(modem, kVoiceInterface, QStringLiteral("CreateCall"), {properties}, &reply);
    const QString path = ok ? pathArgument(reply.arguments().value(0)) : QString();
    CTCallRef call;
    if (!path.isEmpty()) {
        std::lock_guard guard(lock_);
        // CallAdded may have come before this reply. Left in the list, our own call would later be
        // handed to watchCall as somebody else's.
        unclaimed_.removeAll(path);
        if (generation == modemGeneration_) {
            call = std::make_shared<CallRecord>(QStringLiteral("mm-%1").arg(nextId_++), address, CTCallStateDialing,
                                                weak_from_this());
            // Unknown to the signals until Start has answered: a refused Start is no call.
            Entry entry;
            // entry.call stays unset for now, which keeps the call out of currentCalls() and of
            // lookups by call.
            entry.path = path;
            entry.ours = true;
            entry.starting = true;
            // Keyed later: applyState starts on them when the call becomes connected.
            entry.tones = sequence.afterwards;
            calls_.push_back(std::move(entry));
        }
    }
    if (call)
        ok = callMethod(path, kCallInterface, QStringLiteral("Start"), {}, &reply);
    // reply holds the answer to the last request made, so the name comes from CreateCall or Start,
    // whichever failed.
    if (!ok)
        *refusal = reply.errorName().isEmpty() ? QStringLiteral("no answer from ModemManager") : reply.errorName();

    QStringList others;
    {
        std::lock_guard guard(lock_);
        --dialsInFlight_;
        // Looked up afresh, because a CallDeleted signal or the loss of the modem may have erased
        // the entry while Start was waiting.
        Entry *entry = path.isEmpty() ? nullptr : findLocked(path);
        if (call && (!ok || generation != modemGeneration_ || !entry)) {
            if (ok)
                *refusal = QStringLiteral("the modem went away");
            if (entry)
                calls_.erase(calls_.begin() + (entry - calls_.data()));
            call.reset();
        } else if (call) {
            entry->call = call;
            entry->starting = false;
        }
        // Only the last dial to finish hands the paths on: until then one of them may belong to
        // another dial that still waits for its CreateCall reply.
        if (dialsInFlight_ == 0)
            others.swap(unclaimed_);
    }
    // A call object that was created but did not become a call would otherwise remain on the
    // modem.
    if (!path.isEmpty() && !call)
        deleteLater(path);
    if (call) {
        notify(kStatusChange, call);
        // What ModemManager says of the call now: its signals went by while Start was answered.
        QDBusMessage now;
        // Properties.Get wraps its value in a D-Bus variant, hence the extra unwrapping. If the
        // call has already ended by now, applyState finishes it here in the usual way.
        if (callMethod(path, kProperties, QStringLiteral("Get"), {kCallInterface, QStringLiteral("State")}, &now))
            applyState(path, now.arguments().value(0).value<QDBusVariant>().variant().toInt(), 0);
    }
    // Passed as not from a signal, so that a dial begun meanwhile cannot set them aside again.
    for (const QString &other : others)
        watchCall(other, false);
    return call;
}

void ModemManagerBackend::recordEnded(const CTCallRef &call)
{
    endCalls({call});
}

// True means that ModemManager took the request; the call turns Connected only when StateChanged
// reports it.
bool ModemManagerBackend::answer(const CTCallRef &call)
{
    QString path, modem;
    bool waiting = false;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(call);
        if (!entry || entry->ended || call->state() != CTCallStateIncoming)
            return false;
        entry->ours = true;
        path = entry->path;
        waiting = entry->waiting;
        modem = modemPath_;
    }
    // ModemManager accepts only a call that rings alone; one waiting beside another call is
    // taken by holding the active one, as a phone's answer does.
    if (waiting)
        return callMethod(modem, kVoiceInterface, QStringLiteral("HoldAndAccept"), {});
    return callMethod(path, kCallInterface, QStringLiteral("Accept"), {});
}

bool ModemManagerBackend::hangUp(const CTCallRef &call)
{
    QString path;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(call);
        if (!entry || entry->ended)
            return false;
        path = entry->path;
        entry->tones.clear();
        // Set before the request, because the end of the call may be handled on another thread
        // before Hangup has answered, and would then be taken for the far end's doing.
        entry->hungUpHere = true;
    }
    if (callMethod(path, kCallInterface, QStringLiteral("Hangup"), {}))
        return true;
    // Hangup failed, so the flag is taken back and a later end is not counted as Local. The entry
    // is looked up again, as it may have gone while the lock was free.
    std::lock_guard guard(lock_);
    if (Entry *entry = findLocked(path))
        entry->hungUpHere = false;
    return false;
}

std::vector<CTCallRef> ModemManagerBackend::currentCalls() const
{
    std::lock_guard guard(lock_);
    std::vector<CTCallRef> current;
    for (const Entry &entry : calls_) {
        // Entries without a call are dials still being started or other clients' calls that have
        // not begun.
        if (entry.call && !entry.ended)
            current.push_back(entry.call);
    }
    return current;
}

// True means queued, not heard: a tone may still be refused or dropped if the call ends first.
bool ModemManagerBackend::sendTones(const CTCallRef &call, const QString &tones)
{
    QString path;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(call);
        if (!entry || entry->ended || call->state() != CTCallStateConnected || tones.isEmpty())
            return false;
        // No pause before these tones; they wait only for the groups already in the queue.
        entry->tones.append({0, tones});
        if (entry->keying)
            return true; // keyed after what is still to come
        entry->keying = true;
        path = entry->path;
    }
    keyTonesLater(path);
    return true;
}

bool ModemManagerBackend::radioAvailable() const
{
    std::lock_guard guard(lock_);
    return !modemPath_.isEmpty();
}

QString ModemManagerBackend::pathOf(const CTCallRef &call) const
{
    std::lock_guard guard(lock_);
    const Entry *entry = findLocked(call);
    return entry ? entry->path : QString();
}

void ModemManagerBackend::handleCallAdded(const QDBusMessage &message)
{
    {
        std::lock_guard guard(lock_);
        // The subscription matches every object of the service, so signals from another modem have
        // to be dropped here.
        if (message.path() != modemPath_)
            return;
    }
    watchCall(pathArgument(message.arguments().value(0)), true);
}

void ModemManagerBackend::handleCallDeleted(const QDBusMessage &message)
{
    const QString path = pathArgument(message.arguments().value(0));
    CTCallRef ended;
    {
        std::lock_guard guard(lock_);
        if (message.path() != modemPath_)
            return;
        unclaimed_.removeAll(path);
        Entry *entry = findLocked(path);
        // The usual outcome for a call that ended normally: applyState has erased its entry before
        // the deletion is signalled.
        if (!entry)
            return;
        // Deleted by another client before it ended: gone all the same.
        if (entry->call && !entry->ended) {
            entry->call->setState(CTCallStateDisconnected);
            // Copied before the entry is erased, because the notifications below go out without
            // the lock.
            ended = entry->call;
        }
        calls_.erase(calls_.begin() + (entry - calls_.data()));
    }
    if (ended) {
        notify(kStatusChange, ended);
        endCalls({ended});
    }
}

void ModemManagerBackend::handleStateChanged(const QDBusMessage &message)
{
    // StateChanged(i old, i new, u reason)
    const QList<QVariant> args = message.arguments();
    // A missing argument reads as 0, so a short message gives Unknown and changes nothing. The old
    // state is not needed, as the record holds its own.
    applyState(message.path(), args.value(1).toInt(), args.value(2).toInt());
}

void ModemManagerBackend::handleInterfacesAdded(const QDBusMessage &message)
{
    const QDBusArgument argument = message.arguments().value(1).value<QDBusArgument>();
    const Interfaces interfaces = readInterfaces(argument);
    bool look = false;
    {
        std::lock_guard guard(lock_);
        // With a modem already in use, a further one is ignored. The search itself runs after the
        // lock is released, since discover() takes it and makes a blocking request.
        look = modemPath_.isEmpty() && interfaces.contains(kVoiceInterface);
    }
    if (look)
        discover();
}

void ModemManagerBackend::handleInterfacesRemoved(const QDBusMessage &message)
{
    const QString path = pathArgument(message.arguments().value(0));
    const QStringList interfaces = message.arguments().value(1).toStringList();
    bool lost = false;
    {
        std::lock_guard guard(lock_);
        // Removed call objects are signalled here too; comparing with the modem's path leaves them
        // out.
        lost = path == modemPath_ && (interfaces.contains(kVoiceInterface) || interfaces.contains(kModemInterface));
    }
    // The modem went away (its port closed, or it was removed): its calls ended with it.
    if (lost)
        endAllCalls();
}

// Drops the modem and all that hangs on it. Raising the generation and clearing the entries under
// one lock lets a dial in progress notice the loss whichever of the two it checks.
void ModemManagerBackend::endAllCalls()
{
    std::vector<CTCallRef> ended;
    bool lost = false;
    {
        std::lock_guard guard(lock_);
        lost = !modemPath_.isEmpty();
        ++modemGeneration_;
        for (Entry &entry : calls_) {
            // A dial still starting has no call here and gets no notification; placeCall finds its
            // entry gone and refuses it.
            if (entry.call && !entry.ended) {
                entry.call->setDisconnectReason(DisconnectReason::Network);
                entry.call->setState(CTCallStateDisconnected);
                ended.push_back(entry.call);
            }
        }
        calls_.clear();
        unclaimed_.clear();
        modemPath_.clear();
    }
    for (const CTCallRef &call : ended)
        notify(kStatusChange, call);
    endCalls(std::move(ended));
    // Sent only if a modem was known, so losing the service without one announces no change.
    if (lost)
        notifyRadio();
}

void ModemManagerBackend::handleServiceOwnerChanged(const QString &, const QString &oldOwner, const QString &newOwner)
{
    // When one owner directly replaces another, both steps run, and the clearing must come first:
    // a restarted service may offer the modem under the same path, and discover() would then
    // return early, leaving the old calls in place.
    if (!oldOwner.isEmpty())
        endAllCalls();
    if (!newOwner.isEmpty())
        discover();
}

// Moves the keying to the receiver's thread, whose event loop drives the timers, whichever thread
// asked. The caller has already set the entry's keying flag.
void ModemManagerBackend::keyTonesLater(const QString &path)
{
    if (!receiver_)
        return;
    QMetaObject::invokeMethod(
        receiver_.get(),
        [weak = weak_from_this(), path] {
            if (auto self = std::static_pointer_cast<ModemManagerBackend>(weak.lock()))
                self->keyNextTones(path);
        },
        Qt::QueuedConnection);
}

// One step of the chain: takes a single tone off the queue, waits out its pause and sends it; the
// reply starts the next step. An empty queue clears keying and ends the chain. With pauseMs at
// 2000, a group of two pauses and "12" sends "1" after 4000 ms, then "2" with no further pause.
void ModemManagerBackend::keyNextTones(const QString &path)
{
    int pauses = 0;
    QString tone;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        if (!entry || entry->ended || entry->tones.isEmpty()) {
            if (entry)
                entry->keying = false;
            return;
        }
        // One tone per request: ModemManager 1.20 keys only the first character it is given.
        DialSequence::Tones &front = entry->tones.first();
        pauses = front.pauses;
        tone = front.tones.left(1);
        // The pauses stand before the group's first tone only, so they are cleared once taken.
        front.pauses = 0;
        front.tones.remove(0, 1);
        if (front.tones.isEmpty())
            entry->tones.removeFirst();
    }
    QTimer::singleShot(pauses * options_.pauseMs, receiver_.get(), [weak = weak_from_this(), path, tone] {
        auto self = std::static_pointer_cast<ModemManagerBackend>(weak.lock());
        if (!self)
            return;
        {
            std::lock_guard guard(self->lock_);
            Entry *entry = self->findLocked(path);
            // The call ended during the pause, so the tone is not sent.
            if (!entry || entry->ended)
                return;
            // Put on hold during the pause: the rest is keyed once it is back.
            if (entry->call->state() != CTCallStateConnected) {
                // Put back without its pause, which has already run. Clearing keying is what lets
                // applyState start a new chain when the call is connected again.
                entry->tones.prepend({0, tone});
                entry->keying = false;
                return;
            }
        }
        QDBusMessage message =
            QDBusMessage::createMethodCall(self->options_.service, path, kCallInterface, QStringLiteral("SendDtmf"));
        message.setArguments({tone});
        auto *watcher = new QDBusPendingCallWatcher(self->bus_.asyncCall(message, self->options_.requestTimeoutMs),
                                                    self->receiver_.get());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, self->receiver_.get(), [weak, path, tone, watcher] {
            // The watcher is still emitting its signal, so it is deleted from the event loop and
            // not directly.
            watcher->deleteLater();
            auto self = std::static_pointer_cast<ModemManagerBackend>(weak.lock());
            if (!self)
                return;
            if (watcher->isError()) {
                self->toneRefused(path, tone, watcher->error());
                return;
            }
            {
                // The count is for one tone in a row of refusals: once a tone is taken, the next
                // has all its retries again.
                std::lock_guard guard(self->lock_);
                if (Entry *entry = self->findLocked(path))
                    entry->toneRefusals = 0;
            }
            // Called only after the reply, so tones reach ModemManager one by one and in order.
            self->keyNextTones(path);
        });
    });
}

void ModemManagerBackend::toneRefused(const QString &path, const QString &tone, const QDBusError &error)
{
    // ModemManager's own refusals (Core.Failed) come before anything reaches the line: above all
    // a call it does not hold active yet, or again (its view can lag the phone's, and a late
    // +CLCC answer can set it back for a moment). Such a tone is keyed again, a few times. A
    // refusal from the line (an AT error, no answer) may come after it took the tone: that
    // tone is not sent again, nor what was to follow it.
    const bool beforeTheLine = error.name() == QLatin1String("org.freedesktop.ModemManager1.Error.Core.Failed");
    bool retry = false;
    {
        std::lock_guard guard(lock_);
        Entry *entry = findLocked(path);
        if (!entry || entry->ended)
            return;
        // With toneRetries at 3, the first three refusals in a row are tried again and the fourth
        // drops the tone with the rest of the queue.
        if (beforeTheLine && entry->toneRefusals < options_.toneRetries) {
            ++entry->toneRefusals;
            entry->tones.prepend({0, tone});
            retry = true;
        } else {
            // The tones themselves stay out of the log: they may be a PIN.
            qCWarning(lcModemManager, "%s: ModemManager refused a tone (%s: %s); the %lld tone group(s) still to key are dropped",
                      qPrintable(path), qPrintable(error.name()), qPrintable(error.message()),
                      static_cast<long long>(entry->tones.size()));
            entry->tones.clear();
            entry->toneRefusals = 0;
        }
    }
    if (!retry) {
        keyNextTones(path); // nothing left: ends the keying
        return;
    }
    qCInfo(lcModemManager, "%s: ModemManager refused a tone before the line (%s); it is keyed again", qPrintable(path),
           qPrintable(error.message()));
    // keying stays set during this wait, so sendTones() only appends and the refused tone remains
    // first in the queue.
    QTimer::singleShot(options_.toneRetryMs, receiver_.get(), [weak = weak_from_this(), path] {
        if (auto self = std::static_pointer_cast<ModemManagerBackend>(weak.lock()))
            self->keyNextTones(path);
    });
}

} // namespace rv

#include "ModemManagerBackend.moc"

/*
 * Presents the calls a CallTracker holds as ModemManager objects on a D-Bus connection: one modem,
 * and below the same root one object per call. Requests come in through handleMessage(), which
 * picks a handler by object path, and the handlers either answer from property maps built on the
 * spot or act on the phone's calls. News goes the other way: the tracker's signals reach
 * callAdded(), callChanged(), callRemoved() and radioChanged(), which compare with what was last
 * told and send D-Bus signals. Both directions meet in calls_, where the number in the path is the
 * key and the tracker's number links to the phone's call. publish() has to succeed before clients
 * can reach the objects.
 */
#include "ModemManagerFront.h"

#include "coretelephony/TelephonyBackend.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QPointer>
#include <QTimer>

// The structures among the Modem's properties: (ub) signal quality, (uu) modes, (su) ports.
struct MMUintBool {
    uint value = 0;
    bool flag = false;
};
struct MMUintPair {
    uint first = 0;
    uint second = 0;
};
struct MMPort {
    QString name;
    uint type = 0;
};
// The pair of operators fixes the wire form. beginStructure() and endStructure() make the two
// values one D-Bus struct, here (ub), and reading has to take the fields in the order writing puts
// them.
QDBusArgument &operator<<(QDBusArgument &arg, const MMUintBool &v)
{
    arg.beginStructure();
    arg << v.value << v.flag;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, MMUintBool &v)
{
    arg.beginStructure();
    arg >> v.value >> v.flag;
    arg.endStructure();
    return arg;
}
// Gives (uu). In a list, as SupportedModes has it, the signature becomes a(uu).
QDBusArgument &operator<<(QDBusArgument &arg, const MMUintPair &v)
{
    arg.beginStructure();
    arg << v.first << v.second;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, MMUintPair &v)
{
    arg.beginStructure();
    arg >> v.first >> v.second;
    arg.endStructure();
    return arg;
}
// Gives (su). The modem reports an empty list of these, and the type is still needed so that the
// empty list carries the signature a(su).
QDBusArgument &operator<<(QDBusArgument &arg, const MMPort &v)
{
    arg.beginStructure();
    arg << v.name << v.type;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, MMPort &v)
{
    arg.beginStructure();
    arg >> v.name >> v.type;
    arg.endStructure();
    return arg;
}
using MMUintMap = QMap<uint, uint>;
// These declarations stand at global scope and ahead of the first QVariant::fromValue() on the
// types, as Q_DECLARE_METATYPE requires.
Q_DECLARE_METATYPE(MMUintBool)
Q_DECLARE_METATYPE(MMUintPair)
Q_DECLARE_METATYPE(QList<MMUintPair>)
Q_DECLARE_METATYPE(MMPort)
Q_DECLARE_METATYPE(QList<MMPort>)
Q_DECLARE_METATYPE(MMUintMap)

using MMInterfaces = QMap<QString, QVariantMap>;
using MMManagedObjects = QMap<QDBusObjectPath, MMInterfaces>;
// The aliases are what lets the macro take these types: written out, the comma in QMap<QString,
// QVariantMap> would split it into two macro arguments.
Q_DECLARE_METATYPE(MMInterfaces)
Q_DECLARE_METATYPE(MMManagedObjects)

namespace dialer {
namespace {

constexpr auto kService = "org.freedesktop.ModemManager1";
constexpr auto kRootPath = "/org/freedesktop/ModemManager1";
// Ends in a slash, so that what follows it in a path is just the call's number: idOf() parses that
// rest, and the other methods append the number to it.
constexpr auto kCallPrefix = "/org/freedesktop/ModemManager1/Call/";
// The same text as kService, but used as the interface name on the root object, where kService is
// the name owned on the bus.
constexpr auto kManager = "org.freedesktop.ModemManager1";
constexpr auto kModem = "org.freedesktop.ModemManager1.Modem";
constexpr auto kVoice = "org.freedesktop.ModemManager1.Modem.Voice";
constexpr auto kCall = "org.freedesktop.ModemManager1.Call";
constexpr auto kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr auto kProperties = "org.freedesktop.DBus.Properties";
constexpr auto kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr auto kErrorFailed = "org.freedesktop.ModemManager1.Error.Core.Failed";
constexpr auto kErrorUnsupported = "org.freedesktop.ModemManager1.Error.Core.Unsupported";
constexpr auto kErrorWrongState = "org.freedesktop.ModemManager1.Error.Core.WrongState";
constexpr auto kErrorInvalidArgs = "org.freedesktop.ModemManager1.Error.Core.InvalidArgs";
constexpr auto kErrorNotFound = "org.freedesktop.ModemManager1.Error.Core.NotFound";
constexpr auto kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr auto kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";

// MMCallState, MMCallStateReason, MMCallDirection.
enum : int { kUnknown = 0, kDialing = 1, kRingingIn = 3, kActive = 4, kHeld = 5, kWaiting = 6, kTerminated = 7 };
// The reason travels as int in the StateReason property and as uint in the StateChanged signal,
// hence the uint casts where that signal is built.
enum : int { kReasonUnknown = 0, kReasonOutgoingStarted = 1, kReasonIncomingNew = 2, kReasonAccepted = 3,
             kReasonTerminated = 4, kReasonRefusedOrBusy = 5, kReasonError = 6 };
enum : int { kIncoming = 1, kOutgoing = 2 };
constexpr int kEndedCallKeptMs = 60000; // an ended call nobody deletes goes after this long

// The phone's call in ModemManager's terms: its state and the reason that goes with it.
std::pair<int, int> mmState(const DialerCall &call, bool otherCallActive)
{
    // An incoming call is ringing (3) when it is alone and waiting (6) when another call is
    // connected. Tracker states not listed here come out as kUnknown, which update() takes as
    // nothing to report, so a client keeps the last known state.
    switch (call.state) {
    case CTCallStateDialing:
        return {kDialing, kReasonOutgoingStarted};
    case CTCallStateIncoming:
        return {otherCallActive ? kWaiting : kRingingIn, kReasonIncomingNew};
    case CTCallStateConnected:
        return {kActive, kReasonAccepted};
    case CTCallStateHeld:
        return {kHeld, kReasonUnknown};
    case CTCallStateDisconnected:
        return {kTerminated, call.disconnectReason == rv::DisconnectReason::Network ? kReasonError : kReasonTerminated};
    default:
        return {kUnknown, kReasonUnknown};
    }
}

// The interfaces as introspection shows them: ModemManager's names, the members served here.
const char kManagerXml[] = R"(<interface name="org.freedesktop.ModemManager1"><property name="Version" type="s" access="read"/></interface>
<interface name="org.freedesktop.DBus.ObjectManager"><method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
<signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal><signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal></interface>
)";
// Text for browsing tools only. Requests are answered from modemProperties(), voiceProperties()
// and the member names in modemMessage(), so a member added there has to be added here by hand to
// be seen in introspection.
const char kModemXml[] = R"(<interface name="org.freedesktop.ModemManager1.Modem"><method name="Enable"><arg type="b" direction="in"/></method>
<property name="State" type="i" access="read"/><property name="Manufacturer" type="s" access="read"/><property name="Model" type="s" access="read"/></interface>
<interface name="org.freedesktop.ModemManager1.Modem.Voice"><method name="ListCalls"><arg type="ao" direction="out"/></method>
<method name="CreateCall"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
<method name="DeleteCall"><arg type="o" direction="in"/></method><method name="HangupAll"/>
<signal name="CallAdded"><arg type="o"/></signal><signal name="CallDeleted"><arg type="o"/></signal>
<property name="Calls" type="ao" access="read"/><property name="EmergencyOnly" type="b" access="read"/></interface>
)";
// StateChanged is declared as i, i, u: old state, new state, reason. The signals built in update()
// and start() have to keep these types and this order.
const char kCallXml[] = R"(<interface name="org.freedesktop.ModemManager1.Call"><method name="Start"/><method name="Accept"/><method name="Hangup"/>
<method name="SendDtmf"><arg type="s" direction="in"/></method>
<signal name="StateChanged"><arg type="i"/><arg type="i"/><arg type="u"/></signal>
<property name="State" type="i" access="read"/><property name="StateReason" type="i" access="read"/>
<property name="Direction" type="i" access="read"/><property name="Number" type="s" access="read"/>
<property name="Multiparty" type="b" access="read"/><property name="AudioPort" type="s" access="read"/></interface>
)";

// One character outside the set refuses the whole string, and so does an empty string. Lower-case
// a to d pass because the caller sends tones.toUpper(): "12#a" is accepted and goes out as "12#A",
// while "1,2" is refused.
bool validDtmf(const QString &tones)
{
    if (tones.isEmpty())
        return false;
    for (QChar c : tones) {
        const char16_t u = c.toUpper().unicode();
        if (!((u >= u'0' && u <= u'9') || u == u'*' || u == u'#' || (u >= u'A' && u <= u'D')))
            return false;
    }
    return true;
}

} // namespace

// Takes over the calls the tracker already has, then follows it by signals. The tracker is kept by
// reference and has to outlive this object.
ModemManagerFront::ModemManagerFront(QDBusConnection bus, CallTracker &tracker, Options options, QObject *parent)
    : QDBusVirtualObject(parent), bus_(std::move(bus)), tracker_(tracker), options_(std::move(options))
{
    // QtDBus can marshal a custom type, also one inside a variant, only after it is registered, so
    // this comes before anything is sent, including the signals callAdded() sends below.
    qDBusRegisterMetaType<MMInterfaces>();
    qDBusRegisterMetaType<MMUintBool>();
    qDBusRegisterMetaType<MMUintPair>();
    qDBusRegisterMetaType<QList<MMUintPair>>();
    qDBusRegisterMetaType<MMPort>();
    qDBusRegisterMetaType<QList<MMPort>>();
    qDBusRegisterMetaType<MMUintMap>();
    qDBusRegisterMetaType<MMManagedObjects>();
    connect(&tracker_, &CallTracker::callAdded, this, &ModemManagerFront::callAdded);
    connect(&tracker_, &CallTracker::callChanged, this, &ModemManagerFront::callChanged);
    connect(&tracker_, &CallTracker::callRemoved, this, &ModemManagerFront::callRemoved);
    connect(&tracker_, &CallTracker::radioChanged, this, &ModemManagerFront::radioChanged);
    // Calls that were there before the connections above raise no callAdded signal for this
    // object, so they are entered by hand. They get path numbers from 1 upwards in the order the
    // tracker lists them.
    for (const DialerCall *call : tracker_.calls())
        callAdded(call->number);
}

ModemManagerFront::~ModemManagerFront()
{
    // Set only when publish() went through. A publish() that failed has already taken back what it
    // registered, so there is nothing to undo then.
    if (published_) {
        bus_.unregisterService(QLatin1String(kService));
        bus_.unregisterObject(QLatin1String(kRootPath), QDBusConnection::UnregisterTree);
    }
}

// The objects are registered before the name is requested, so a client that reacts to the name
// appearing finds them in place. On each failure the reason is in *error, which must not be null,
// and nothing stays registered.
bool ModemManagerFront::publish(QString *error)
{
    if (!bus_.isConnected()) {
        *error = QStringLiteral("the dialer bus is not connected: %1").arg(bus_.lastError().message());
        return false;
    }
    // SubPath sends requests for the root and for whatever lies below it to handleMessage(). That
    // is how call paths can come and go without being registered one by one, and why
    // options_.modemPath has to lie below the root.
    if (!bus_.registerVirtualObject(QLatin1String(kRootPath), this, QDBusConnection::SubPath)) {
        *error = QStringLiteral("cannot serve ModemManager's objects on the dialer bus");
        return false;
    }
    if (!bus_.registerService(QLatin1String(kService))) {
        // Asked only to make the message useful. If the bus cannot tell the pid, the text just
        // ends after "already owned".
        const QDBusReply<uint> pid = bus_.interface()->servicePid(QLatin1String(kService));
        *error = QStringLiteral("org.freedesktop.ModemManager1 on the dialer bus is already owned%1")
                     .arg(pid.isValid() ? QStringLiteral(" by pid %1").arg(pid.value()) : QString());
        // Without this the objects would go on answering under the connection's unique name
        // although publish() reported failure.
        bus_.unregisterObject(QLatin1String(kRootPath), QDBusConnection::UnregisterTree);
        return false;
    }
    published_ = true;
    return true;
}

QString ModemManagerFront::pathOf(quint64 trackerNumber) const
{
    // Zero can stand for "none" because nextId_ starts at 1, so no call has the number 0.
    const quint64 id = idForTracker(trackerNumber);
    return id ? QLatin1String(kCallPrefix) + QString::number(id) : QString();
}

// Turns a path from a client into a key of calls_, or 0. With call 12 present, the prefix followed
// by 12 gives 12; an empty rest, "12/x" or a number too large for 64 bits fails to parse, and the
// number of a deleted call is no longer in the map.
quint64 ModemManagerFront::idOf(const QString &path) const
{
    if (!path.startsWith(QLatin1String(kCallPrefix)))
        return 0;
    bool ok = false;
    const quint64 id = path.mid(qsizetype(qstrlen(kCallPrefix))).toULongLong(&ok);
    return ok && calls_.count(id) ? id : 0;
}

quint64 ModemManagerFront::idForTracker(quint64 trackerNumber) const
{
    // Calls created by a dialer and not yet started all have tracker number 0. The test against 0
    // keeps a lookup for 0 from returning the first of them as if it were the call meant.
    for (const auto &[id, call] : calls_)
        if (call.tracker == trackerNumber && trackerNumber != 0)
            return id;
    return 0;
}

// Qt calls this once handleMessage() has returned false for an Introspectable request. A path that
// belongs to nothing, such as a deleted call's, gives an empty string.
QString ModemManagerFront::introspect(const QString &path) const
{
    if (path == QLatin1String(kRootPath))
        return QLatin1String(kManagerXml);
    if (path == options_.modemPath)
        return QLatin1String(kModemXml);
    if (idOf(path))
        return QLatin1String(kCallXml);
    return {};
}

QVariantMap ModemManagerFront::callProperties(quint64, const Call &call) const
{
    // The values are the ones last told in signals, not a fresh look at the tracker, so a client
    // reading State sees what StateChanged announced. The int casts give the variant a plain
    // integer type that D-Bus can carry.
    return {{QStringLiteral("State"), call.state},
            {QStringLiteral("StateReason"), call.reason},
            {QStringLiteral("Direction"), call.outgoing ? int(kOutgoing) : int(kIncoming)},
            {QStringLiteral("Number"), call.number},
            {QStringLiteral("Multiparty"), false},
            {QStringLiteral("AudioPort"), QString()},
            {QStringLiteral("AudioFormat"), QVariantMap{}}};
}

// Built anew for each request, since State and SignalQuality depend on the radio at that moment.
// The C++ type of each value decides its D-Bus signature: 0u goes out as u where 0 would be i, and
// the empty lists are typed so that they still arrive as ao, au or a(su).
QVariantMap ModemManagerFront::modemProperties() const
{
    const bool radio = tracker_.radioAvailable();
    // D-Bus has no empty object path, so "/" is the customary way to say there is no object.
    return {{QStringLiteral("Sim"), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))},
            {QStringLiteral("SimSlots"), QVariant::fromValue(QList<QDBusObjectPath>{})},
            {QStringLiteral("PrimarySimSlot"), 0u},
            {QStringLiteral("Bearers"), QVariant::fromValue(QList<QDBusObjectPath>{})},
            {QStringLiteral("SupportedCapabilities"), QVariant::fromValue(QList<uint>{4u})},
            {QStringLiteral("CurrentCapabilities"), 4u}, // GSM/UMTS
            {QStringLiteral("MaxBearers"), 0u},
            {QStringLiteral("MaxActiveBearers"), 0u},
            {QStringLiteral("Manufacturer"), QStringLiteral("Ringvane")},
            {QStringLiteral("Model"), QStringLiteral("phone application")},
            {QStringLiteral("Revision"), QStringLiteral("1.0")},
            {QStringLiteral("HardwareRevision"), QString()},
            {QStringLiteral("DeviceIdentifier"), QStringLiteral("ringvane-phone-application")},
            {QStringLiteral("Device"), QStringLiteral("/virtual/ringvane-phone")},
            {QStringLiteral("Drivers"), QStringList{QStringLiteral("ringvane")}},
            {QStringLiteral("Plugin"), QStringLiteral("ringvane")},
            {QStringLiteral("PrimaryPort"), QString()},
            {QStringLiteral("EquipmentIdentifier"), QString()},
            {QStringLiteral("UnlockRequired"), 1u}, // no lock
            {QStringLiteral("State"), radio ? 8 : 3}, // registered, or disabled while the radio is away
            {QStringLiteral("StateFailedReason"), 0u},
            {QStringLiteral("AccessTechnologies"), 2u}, // GSM
            {QStringLiteral("OwnNumbers"), QStringList{}},
            {QStringLiteral("PowerState"), 3u}, // on
            {QStringLiteral("SupportedBands"), QVariant::fromValue(QList<uint>{})},
            {QStringLiteral("CurrentBands"), QVariant::fromValue(QList<uint>{})},
            {QStringLiteral("SupportedIpFamilies"), 0u},
            {QStringLiteral("Ports"), QVariant::fromValue(QList<MMPort>{})},
            {QStringLiteral("UnlockRetries"), QVariant::fromValue(MMUintMap{})},
            {QStringLiteral("SignalQuality"), QVariant::fromValue(MMUintBool{radio ? 80u : 0u, true})},
            {QStringLiteral("SupportedModes"), QVariant::fromValue(QList<MMUintPair>{{6u, 0u}})}, // 2G and 3G
            {QStringLiteral("CurrentModes"), QVariant::fromValue(MMUintPair{6u, 0u})},
            {QStringLiteral("CarrierConfiguration"), QString()},
            {QStringLiteral("CarrierConfigurationRevision"), QString()},
            {QStringLiteral("Physdev"), QString()},
            {QStringLiteral("MaxActiveMultiplexedBearers"), 0u}};
}

QVariantMap ModemManagerFront::voiceProperties() const
{
    return {{QStringLiteral("Calls"), QVariant::fromValue(callPaths())}, {QStringLiteral("EmergencyOnly"), false}};
}

// Goes through a std::map, so the paths come in ascending number, which is the order of creation.
// Ended calls are in the list until deleteCall() takes them out.
QList<QDBusObjectPath> ModemManagerFront::callPaths() const
{
    QList<QDBusObjectPath> paths;
    for (const auto &[id, call] : calls_)
        paths << QDBusObjectPath(QLatin1String(kCallPrefix) + QString::number(id));
    return paths;
}

void ModemManagerFront::propertiesChanged(const QString &path, const QString &interface, const QVariantMap &changed)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, QLatin1String(kProperties), QStringLiteral("PropertiesChanged"));
    // The signal's signature is sa{sv}as. The last list names properties that changed without
    // their new value; it stays empty because the values are sent along.
    signal << interface << changed << QStringList{};
    bus_.send(signal);
}

// The call has to be in calls_ already, as the list sent first is read from there.
void ModemManagerFront::announce(quint64 id)
{
    const QString path = QLatin1String(kCallPrefix) + QString::number(id);
    // The list first: libmm-glib answers a client's list of calls from its copy of Calls, and
    // GNOME Calls asks for it on CallAdded.
    propertiesChanged(options_.modemPath, QLatin1String(kVoice), {{QStringLiteral("Calls"), QVariant::fromValue(callPaths())}});
    QDBusMessage added = QDBusMessage::createSignal(options_.modemPath, QLatin1String(kVoice), QStringLiteral("CallAdded"));
    added << QVariant::fromValue(QDBusObjectPath(path));
    bus_.send(added);
}

void ModemManagerFront::deleteCall(quint64 id)
{
    // A call can be deleted by a client and again by the timer that update() set, and the second
    // time ends here without a signal. As path numbers are not reused, a late timer cannot hit
    // another call.
    if (!calls_.erase(id))
        return;
    const QString path = QLatin1String(kCallPrefix) + QString::number(id);
    // Sent after the erase, so the new list no longer has the path that CallDeleted then names.
    propertiesChanged(options_.modemPath, QLatin1String(kVoice), {{QStringLiteral("Calls"), QVariant::fromValue(callPaths())}});
    QDBusMessage deleted = QDBusMessage::createSignal(options_.modemPath, QLatin1String(kVoice), QStringLiteral("CallDeleted"));
    deleted << QVariant::fromValue(QDBusObjectPath(path));
    bus_.send(deleted);
}

// Compares the tracker's view with what clients were last told and sends just the difference, so
// calling it again with nothing new sends nothing. A call the tracker does not know is left as it
// is.
void ModemManagerFront::update(quint64 id, Call &call)
{
    const DialerCall *tracked = tracker_.find(call.tracker);
    if (!tracked)
        return;
    // Only calls other than this one count: with one call connected and a second coming in, the
    // second is reported as 6 (waiting) instead of 3 (ringing).
    bool otherActive = false;
    for (const DialerCall *other : tracker_.calls())
        otherActive = otherActive || (other != tracked && other->state == CTCallStateConnected);
    const auto [state, reason] = mmState(*tracked, otherActive);
    const QString path = QLatin1String(kCallPrefix) + QString::number(id);
    QVariantMap changed;
    // The number the phone shows for it (the one dialled, for a GV call placed to an access number).
    if (!tracked->lineIdentification.isEmpty() && tracked->lineIdentification != call.number) {
        call.number = tracked->lineIdentification;
        changed.insert(QStringLiteral("Number"), call.number);
    }
    // An ended call takes no further state, so it is reported as terminated once. A new reason
    // alone, with the state unchanged, is not sent either.
    if (state != kUnknown && state != call.state && !call.ended) {
        // Kept because StateChanged carries both states. For a dialled call that is answered the
        // signal is 1, 4, 3: from dialling to active, accepted.
        const int old = call.state;
        call.state = state;
        call.reason = reason;
        call.ended = state == kTerminated;
        changed.insert(QStringLiteral("State"), state);
        changed.insert(QStringLiteral("StateReason"), reason);
        QDBusMessage signal = QDBusMessage::createSignal(path, QLatin1String(kCall), QStringLiteral("StateChanged"));
        signal << old << state << uint(reason);
        bus_.send(signal);
        // Clients get 60 seconds to read the final state or delete the call themselves. The lambda
        // keeps the number and not a reference to the call, which may have been erased by then.
        if (call.ended)
            QTimer::singleShot(kEndedCallKeptMs, this, [self = QPointer<ModemManagerFront>(this), id] {
                if (self)
                    self->deleteCall(id);
            });
    }
    // Number and state changes found in one pass go out together in a single signal, after
    // StateChanged.
    if (!changed.isEmpty())
        propertiesChanged(path, QLatin1String(kCall), changed);
}

void ModemManagerFront::callAdded(quint64 number)
{
    const DialerCall *tracked = tracker_.find(number);
    if (!tracked)
        return;
    // A call started through start() is found here, because its tracker number is stored before
    // dialling begins. It therefore keeps the path the dialer was given and does not get a second
    // one.
    quint64 id = idForTracker(number);
    if (!id) {
        // A call a dialer here did not create: the phone's own, an incoming one, another front's.
        id = nextId_++;
        Call &call = calls_[id];
        call.tracker = number;
        // Copied before update() runs, so that update() does not report the same number as a
        // change.
        call.number = tracked->lineIdentification;
        call.outgoing = !tracked->call->incoming();
        // Makes start() refuse a Start on a call the phone has already placed or received.
        call.started = true;
        // Comes before update(), so clients hear of the object before its first StateChanged. An
        // incoming call is announced with state 0 and then reported as 0, 3, 2, or 0, 6, 2 when
        // another call is connected.
        announce(id);
    }
    update(id, calls_[id]);
}

void ModemManagerFront::callChanged(quint64 number)
{
    // A call whose object a client has deleted has no number here any more, and news about it is
    // dropped.
    if (const quint64 id = idForTracker(number))
        update(id, calls_[id]);
}

void ModemManagerFront::callRemoved(quint64 number)
{
    callChanged(number); // its last state is terminated; the object stays until deleted
}

void ModemManagerFront::radioChanged(bool available)
{
    // The modem object appears and vanishes with the radio, and clients learn of it through
    // ObjectManager signals from the root path. calls_ is left alone, so call objects outlast a
    // loss of the radio.
    if (available) {
        QDBusMessage added = QDBusMessage::createSignal(QLatin1String(kRootPath), QLatin1String(kObjectManager),
                                                        QStringLiteral("InterfacesAdded"));
        added << QVariant::fromValue(QDBusObjectPath(options_.modemPath))
              << QVariant::fromValue(MMInterfaces{{QLatin1String(kModem), modemProperties()}, {QLatin1String(kVoice), voiceProperties()}});
        bus_.send(added);
        return;
    }
    QDBusMessage removed = QDBusMessage::createSignal(QLatin1String(kRootPath), QLatin1String(kObjectManager),
                                                      QStringLiteral("InterfacesRemoved"));
    // Names the same two interfaces that the added signal brings, so that nothing of the modem
    // remains in a client's copy.
    removed << QVariant::fromValue(QDBusObjectPath(options_.modemPath))
            << QStringList{QLatin1String(kModem), QLatin1String(kVoice)};
    bus_.send(removed);
}

void ModemManagerFront::reply(const QDBusMessage &message, const QVariantList &arguments)
{
    bus_.send(message.createReply(arguments));
}

void ModemManagerFront::fail(const QDBusMessage &message, const QString &error, const QString &text)
{
    bus_.send(message.createErrorReply(error, text));
}

// Returning true tells Qt the message is dealt with, and Qt then sends no answer itself. Each
// handler therefore has to send a reply or an error, or the client waits until its timeout;
// start() is the one that does so later, from a callback.
bool ModemManagerFront::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    if (message.interface() == QLatin1String(kIntrospectable))
        return false; // Qt answers it from introspect()
    const QString path = message.path();
    if (path == QLatin1String(kRootPath))
        return rootMessage(message);
    // While the radio is away the modem's path falls through to the error below, in line with the
    // InterfacesRemoved signal. Call paths are still answered.
    if (path == options_.modemPath && tracker_.radioAvailable())
        return modemMessage(message);
    if (const quint64 id = idOf(path))
        return callMessage(id, message);
    fail(message, QLatin1String(kUnknownObject), QStringLiteral("no object at %1").arg(path));
    return true;
}

// Serves Get and GetAll from maps the caller has just built, keyed by interface name. GetAll on an
// interface not in the map gives an empty result, while Get on a missing interface or property is
// an error. Set ends at the read-only error at the bottom.
bool ModemManagerFront::propertiesMessage(const QDBusMessage &message, const std::map<QString, QVariantMap> &interfaces)
{
    const QString member = message.member();
    const QString interface = message.arguments().value(0).toString();
    const auto it = interfaces.find(interface);
    if (member == QLatin1String("GetAll")) {
        reply(message, {it == interfaces.end() ? QVariantMap{} : it->second});
        return true;
    }
    if (member == QLatin1String("Get")) {
        const QString name = message.arguments().value(1).toString();
        if (it == interfaces.end() || !it->second.contains(name)) {
            fail(message, QLatin1String(kUnknownProperty), QStringLiteral("no property %1.%2").arg(interface, name));
            return true;
        }
        // Get returns type v, so the value is wrapped in QDBusVariant; without it the bare value
        // would go out, for instance i where the client expects a variant.
        reply(message, {QVariant::fromValue(QDBusVariant(it->second.value(name)))});
        return true;
    }
    fail(message, QLatin1String(kErrorUnsupported), QStringLiteral("properties are read-only here"));
    return true;
}

bool ModemManagerFront::rootMessage(const QDBusMessage &message)
{
    const QString interface = message.interface();
    if (interface == QLatin1String(kObjectManager) && message.member() == QLatin1String("GetManagedObjects")) {
        MMManagedObjects objects;
        // Without the radio the answer is an empty map, not an error, and the listing is not
        // counted. Calls are not listed here; clients find them through the Calls property or
        // ListCalls.
        if (tracker_.radioAvailable()) {
            objects.insert(QDBusObjectPath(options_.modemPath),
                           {{QLatin1String(kModem), modemProperties()}, {QLatin1String(kVoice), voiceProperties()}});
            ++modemListings_;
        }
        reply(message, {QVariant::fromValue(objects)});
        return true;
    }
    if (interface == QLatin1String(kProperties))
        return propertiesMessage(message, {{QLatin1String(kManager), {{QStringLiteral("Version"), QStringLiteral("1.20.4")}}}});
    // Answered with an empty reply and no other effect.
    if (interface == QLatin1String(kManager) && message.member() == QLatin1String("ScanDevices")) {
        reply(message);
        return true;
    }
    fail(message, QLatin1String(kErrorUnsupported), QStringLiteral("%1.%2 is not served").arg(interface, message.member()));
    return true;
}

bool ModemManagerFront::modemMessage(const QDBusMessage &message)
{
    const QString interface = message.interface();
    const QString member = message.member();
    if (interface == QLatin1String(kProperties))
        return propertiesMessage(message, {{QLatin1String(kModem), modemProperties()}, {QLatin1String(kVoice), voiceProperties()}});
    if (interface == QLatin1String(kModem) && member == QLatin1String("Enable")) {
        reply(message); // the phone application's modem is always on
        return true;
    }
    // Past this point the interface is Voice, so the tests below look at the member name alone.
    if (interface != QLatin1String(kVoice)) {
        fail(message, QLatin1String(kErrorUnsupported), QStringLiteral("%1.%2 is not served").arg(interface, member));
        return true;
    }
    if (member == QLatin1String("ListCalls")) {
        reply(message, {QVariant::fromValue(callPaths())});
        return true;
    }
    if (member == QLatin1String("CreateCall")) {
        // qdbus_cast unpacks the a{sv} argument, which QtDBus may hand over still in marshalled
        // form. A missing "number" key gives an empty string, which goes through the same test as
        // any other number.
        const QVariantMap properties = qdbus_cast<QVariantMap>(message.arguments().value(0));
        const QString number = properties.value(QStringLiteral("number")).toString();
        // The test is made on the dialString() form, but the call keeps the number as the dialer
        // wrote it.
        if (!rv::TelephonyBackend::isDialable(rv::TelephonyBackend::dialString(number))) {
            fail(message, QLatin1String(kErrorInvalidArgs), QStringLiteral("CreateCall takes a number to dial"));
            return true;
        }
        // Nothing is dialled yet. The defaults of Call describe the waiting state: outgoing, not
        // started, tracker number 0, state unknown.
        const quint64 id = nextId_++;
        Call &call = calls_[id];
        call.number = number;
        // The reply goes out ahead of the signals from announce(), so the dialer already knows its
        // own path when CallAdded arrives.
        reply(message, {QVariant::fromValue(QDBusObjectPath(QLatin1String(kCallPrefix) + QString::number(id)))});
        announce(id);
        return true;
    }
    if (member == QLatin1String("DeleteCall")) {
        const quint64 id = idOf(qdbus_cast<QDBusObjectPath>(message.arguments().value(0)).path());
        if (!id) {
            fail(message, QLatin1String(kErrorNotFound), QStringLiteral("no such call"));
            return true;
        }
        // Deleting a call under way ends it first, as ModemManager does.
        if (const DialerCall *tracked = tracker_.find(calls_[id].tracker))
            if (const auto backend = tracked->call->backend())
                backend->hangUp(tracked->call);
        // With the entry gone, what the tracker reports later about this call finds no number in
        // callChanged() and is not sent.
        deleteCall(id);
        reply(message);
        return true;
    }
    // Works on the tracker's calls and not on calls_, so a call created but not started stays.
    // Ended calls also keep their objects until they are deleted or their time is up.
    if (member == QLatin1String("HangupAll")) {
        for (const DialerCall *call : tracker_.calls())
            if (const auto backend = call->call->backend())
                backend->hangUp(call->call);
        reply(message);
        return true;
    }
    fail(message, QLatin1String(kErrorUnsupported), QStringLiteral("%1.%2 is not served").arg(interface, member));
    return true;
}

bool ModemManagerFront::callMessage(quint64 id, const QDBusMessage &message)
{
    // The number has to come from idOf(), which has checked that it exists; operator[] would
    // otherwise create an empty call.
    Call &call = calls_[id];
    const QString interface = message.interface();
    const QString member = message.member();
    if (interface == QLatin1String(kProperties))
        return propertiesMessage(message, {{QLatin1String(kCall), callProperties(id, call)}});
    if (interface != QLatin1String(kCall)) {
        fail(message, QLatin1String(kErrorUnsupported), QStringLiteral("%1.%2 is not served").arg(interface, member));
        return true;
    }
    // Null when the tracker does not know the call, so the members below test it before they touch
    // tracked->call.
    const DialerCall *tracked = tracker_.find(call.tracker);
    if (member == QLatin1String("Start")) {
        start(id, message);
        return true;
    }
    if (member == QLatin1String("Accept")) {
        // Only the answer to the request is sent here. The change to active reaches clients when
        // the tracker reports it and update() runs.
        if (tracked && CTCallAnswer(tracked->call))
            reply(message);
        else
            fail(message, QLatin1String(kErrorWrongState), QStringLiteral("This call was not ringing, cannot accept"));
        return true;
    }
    if (member == QLatin1String("Hangup")) {
        const auto backend = tracked ? tracked->call->backend() : nullptr;
        if (backend && backend->hangUp(tracked->call))
            reply(message);
        else
            fail(message, QLatin1String(kErrorWrongState), QStringLiteral("the call could not be ended"));
        return true;
    }
    if (member == QLatin1String("SendDtmf")) {
        const QString tones = message.arguments().value(0).toString();
        const auto backend = tracked ? tracked->call->backend() : nullptr;
        // The tones are checked before the call, so a wrong string is reported as invalid
        // arguments even when there is no call to send it on.
        if (!validDtmf(tones))
            fail(message, QLatin1String(kErrorInvalidArgs), QStringLiteral("tones are 0-9, *, #, A-D"));
        else if (backend && backend->sendTones(tracked->call, tones.toUpper()))
            reply(message);
        else
            fail(message, QLatin1String(kErrorFailed), QStringLiteral("This call was not active, cannot send dtmf"));
        return true;
    }
    fail(message, QLatin1String(kErrorUnsupported), QStringLiteral("%1.%2 is not served").arg(interface, member));
    return true;
}

// Marks the call as dialling, reserves a tracker number, dials, and leaves the reply to a callback
// that knows how the dial went. The order matters, since the tracker can report on the call while
// it is being placed.
void ModemManagerFront::start(quint64 id, const QDBusMessage &message)
{
    Call &call = calls_[id];
    if (call.started || !call.outgoing) {
        fail(message, QLatin1String(kErrorWrongState), QStringLiteral("This call was already started"));
        return;
    }
    // Set before dialling and not reset on failure, so a second Start is refused in both cases,
    // and another try needs a new CreateCall.
    call.started = true;
    // Dialling, as ModemManager says before its ATD is answered.
    call.state = kDialing;
    call.reason = kReasonOutgoingStarted;
    const QString path = QLatin1String(kCallPrefix) + QString::number(id);
    QDBusMessage signal = QDBusMessage::createSignal(path, QLatin1String(kCall), QStringLiteral("StateChanged"));
    signal << int(kUnknown) << int(kDialing) << uint(kReasonOutgoingStarted);
    // Clients see 0, 1, 1 at once. When the tracker later reports the call as dialling, update()
    // finds the state unchanged and does not repeat it.
    bus_.send(signal);
    propertiesChanged(path, QLatin1String(kCall), {{QStringLiteral("State"), int(kDialing)}, {QStringLiteral("StateReason"), int(kReasonOutgoingStarted)}});

    // The user dialling the number in the phone application: the hooked dial decides how it is
    // placed. An emergency number goes to the radio unhooked, with nothing in between.
    const quint64 reserved = tracker_.reserveOutgoing();
    // Stored before the dial, so that whatever the tracker signals under this number is matched to
    // this object by idForTracker(). Otherwise callAdded() would create a second object for the
    // same call.
    call.tracker = reserved;
    // The number is brought to its dialString() form and has to equal an entry of the list as a
    // whole: 911 matches, 9115 does not.
    const bool emergency = options_.emergencyNumbers.contains(rv::TelephonyBackend::dialString(call.number));
    const CTCallRef placed = emergency ? rv::coretelephony::realCTCallDial(call.number) : CTCallDial(call.number);
    // Ties the call the dial returned to the number reserved above, so the tracker and this object
    // speak of the same call.
    tracker_.bindReservation(reserved, placed);
    // Answered once what the dial set going has been delivered; a dial still being decided (a
    // menu, the web service) is answered then too and its call follows when it is placed.
    tracker_.afterPending([self = QPointer<ModemManagerFront>(this), message, reserved, id] {
        // The callback runs later, and this object may have been destroyed in the meantime.
        if (!self)
            return;
        self->tracker_.sync();
        QString failure;
        // Any outcome but Failed counts as a successful Start, including one that is not settled
        // yet.
        if (self->tracker_.outcome(reserved, &failure) != DialOutcome::Failed) {
            self->reply(message);
            return;
        }
        self->fail(message, QLatin1String(kErrorFailed), failure);
        // Looked up again by number, because a client may have deleted the call while the dial was
        // pending; a reference kept from before would then dangle. A call already ended needs no
        // second ending.
        auto it = self->calls_.find(id);
        if (it == self->calls_.end() || it->second.ended)
            return;
        it->second.state = kTerminated;
        it->second.reason = kReasonError;
        // From here on update() ignores any state the tracker still reports for the call.
        it->second.ended = true;
        const QString path = QLatin1String(kCallPrefix) + QString::number(id);
        QDBusMessage ended = QDBusMessage::createSignal(path, QLatin1String(kCall), QStringLiteral("StateChanged"));
        // Sent as 1, 7, 6: from dialling to terminated, with an error as the reason. The client
        // gets the error reply to Start first and this signal after it.
        ended << int(kDialing) << int(kTerminated) << uint(kReasonError);
        self->bus_.send(ended);
        self->propertiesChanged(path, QLatin1String(kCall),
                                {{QStringLiteral("State"), int(kTerminated)}, {QStringLiteral("StateReason"), int(kReasonError)}});
    });
}

} // namespace dialer

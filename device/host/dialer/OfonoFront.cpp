/*
 * Answers D-Bus method calls on a tree of oFono paths and turns a CallTracker's signals into oFono
 * signals on the same bus. Method calls enter at handleMessage, which picks a handler by path;
 * tracker signals enter at callAdded, callChanged, callRemoved and radioChanged. The two sides
 * meet in shown_, which records for a call number what was last told and whether its signals may
 * go out yet. Reads by a dialer move an entry towards Open through markRead and release, and
 * emitFor queues signals until then. publish has to succeed before a client can reach any of this
 * under the service name.
 */
#include "OfonoFront.h"

#include "coretelephony/TelephonyBackend.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTimer>

namespace dialer {
namespace {

constexpr auto kService = "org.ofono";
// This name and the three below also pick the contract files: contractInterface puts them in a
// resource path, so a changed name needs a resource of the same name.
constexpr auto kManager = "org.ofono.Manager";
constexpr auto kModem = "org.ofono.Modem";
constexpr auto kCallManager = "org.ofono.VoiceCallManager";
constexpr auto kCall = "org.ofono.VoiceCall";
constexpr auto kProperties = "org.freedesktop.DBus.Properties";
constexpr auto kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr auto kErrorFailed = "org.ofono.Error.Failed";
constexpr auto kErrorInvalidFormat = "org.ofono.Error.InvalidFormat";
constexpr auto kErrorNotImplemented = "org.ofono.Error.NotImplemented";
constexpr auto kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr auto kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";

// One entry of GetModems / GetCalls: a(oa{sv}).
struct ObjectEntry {
    QDBusObjectPath path;
    QVariantMap properties;
};
using ObjectList = QList<ObjectEntry>;

// Writes the D-Bus structure (oa{sv}). The begin and end calls make path and properties one
// element of the array; without them they would go out as two separate values. Field order must
// match the reader below.
QDBusArgument &operator<<(QDBusArgument &arg, const ObjectEntry &entry)
{
    arg.beginStructure();
    arg << entry.path << entry.properties;
    arg.endStructure();
    return arg;
}

// qDBusRegisterMetaType needs both stream operators, so this one has to exist although the code
// here only sends such lists.
const QDBusArgument &operator>>(const QDBusArgument &arg, ObjectEntry &entry)
{
    arg.beginStructure();
    arg >> entry.path >> entry.properties;
    arg.endStructure();
    return arg;
}

} // namespace
} // namespace dialer

// Qt's macro has to stand at global scope, which is why both namespaces are closed here and opened
// again below.
Q_DECLARE_METATYPE(dialer::ObjectEntry)
Q_DECLARE_METATYPE(dialer::ObjectList)

namespace dialer {
namespace {

QString ofonoState(CTCallState state)
{
    switch (state) {
    case CTCallStateConnected:
        return QStringLiteral("active");
    case CTCallStateHeld:
        return QStringLiteral("held");
    case CTCallStateDialing:
        return QStringLiteral("dialing");
    case CTCallStateIncoming:
        return QStringLiteral("incoming");
    case CTCallStateDisconnected:
        return QStringLiteral("disconnected");
    // A state not named above is told as ended, so a dialer is never given a word outside the five
    // used here.
    default:
        return QStringLiteral("disconnected");
    }
}

// An empty result means there is no reason to tell, and callChanged then leaves the
// DisconnectReason signal out.
QString ofonoReason(rv::DisconnectReason reason)
{
    switch (reason) {
    case rv::DisconnectReason::Local:
        return QStringLiteral("local");
    case rv::DisconnectReason::Remote:
        return QStringLiteral("remote");
    case rv::DisconnectReason::Network:
        return QStringLiteral("network");
    default:
        return {};
    }
}

// oFono's form, "%Y-%m-%dT%H:%M:%S%z".
QString ofonoTime(double seconds)
{
    // The cast drops the fraction, and the time is built in UTC so that the fixed +0000 is right:
    // 86400.9 becomes 1970-01-02T00:00:00+0000.
    return QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral("+0000");
}

// The interface element of a contract compiled into the program.
QString contractInterface(const QString &name)
{
    // For org.ofono.Modem this opens :/dialer/ofono/org.ofono.Modem.xml. A resource that cannot be
    // opened yields an empty string, so the interface is merely absent from the introspection
    // data.
    QFile file(QStringLiteral(":/dialer/ofono/%1.xml").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString xml = QString::fromUtf8(file.readAll());
    const qsizetype from = xml.indexOf(QLatin1String("<interface"));
    const qsizetype to = xml.lastIndexOf(QLatin1String("</interface>"));
    // 12 is the length of the closing interface tag, so the cut ends just after it. What surrounds
    // the element in the file is left out, because Qt puts its own node element around what
    // introspect returns.
    return from < 0 || to < 0 ? QString() : xml.mid(from, to - from + 12) + QLatin1Char('\n');
}

// Accepts a string only if every character is a tone; an empty one is refused, which also covers a
// SendTones call without an argument.
bool validTones(const QString &tones)
{
    if (tones.isEmpty())
        return false;
    for (QChar c : tones) {
        // Lower-case a to d pass too, so a caller has to raise the case itself before sending, as
        // SendTones does: 12#a is valid and goes out as 12#A.
        const char16_t u = c.toUpper().unicode();
        if (!((u >= u'0' && u <= u'9') || u == u'*' || u == u'#' || (u >= u'A' && u <= u'D')))
            return false;
    }
    return true;
}

} // namespace

// Calls found at construction start as Open, since no CallAdded is sent for them and there is no
// read to wait for. Their sent map stays empty, so the first change tells State, and StartTime if
// there is one, whatever their values.
OfonoFront::OfonoFront(QDBusConnection bus, CallTracker &tracker, Options options, QObject *parent)
    : QDBusVirtualObject(parent), bus_(std::move(bus)), tracker_(tracker), options_(std::move(options))
{
    // Qt can only marshal a custom type inside a QVariant once it is registered, so this comes
    // before any GetModems or GetCalls reply.
    qDBusRegisterMetaType<ObjectEntry>();
    qDBusRegisterMetaType<ObjectList>();
    connect(&tracker_, &CallTracker::callAdded, this, &OfonoFront::callAdded);
    connect(&tracker_, &CallTracker::callChanged, this, &OfonoFront::callChanged);
    connect(&tracker_, &CallTracker::callRemoved, this, &OfonoFront::callRemoved);
    connect(&tracker_, &CallTracker::radioChanged, this, &OfonoFront::radioChanged);
    // Calls already under way are there for the first dialer to list.
    for (const DialerCall *call : tracker_.calls())
        shown_[call->number].phase = Shown::Phase::Open;
}

OfonoFront::~OfonoFront()
{
    // published_ is set only when both the tree and the name are held, so a front that failed to
    // publish gives up nothing here.
    if (published_) {
        bus_.unregisterService(QLatin1String(kService));
        bus_.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    }
}

// Registers the objects first and the name second, so a client that sees org.ofono appear finds
// its objects already served.
bool OfonoFront::publish(QString *error)
{
    if (!bus_.isConnected()) {
        *error = QStringLiteral("the dialer bus is not connected: %1").arg(bus_.lastError().message());
        return false;
    }
    // SubPath routes every path below the root to handleMessage, so call objects need no
    // registration of their own as calls come and go.
    if (!bus_.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)) {
        *error = QStringLiteral("cannot serve oFono's objects on the dialer bus");
        return false;
    }
    if (!bus_.registerService(QLatin1String(kService))) {
        // The owner's pid is looked up only for the error text; if the lookup fails, the text goes
        // without it.
        const QDBusReply<uint> pid = bus_.interface()->servicePid(QLatin1String(kService));
        *error = QStringLiteral("org.ofono on the dialer bus is already owned%1")
                     .arg(pid.isValid() ? QStringLiteral(" by pid %1").arg(pid.value()) : QString());
        // Takes the tree back so that a failed publish leaves nothing on the bus; published_ is
        // still false, so the destructor would not do it.
        bus_.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        return false;
    }
    published_ = true;
    return true;
}

QString OfonoFront::pathOf(quint64 number) const
{
    // With the default modem path, call 7 is at /ringvane/voicecall7. numberOf undoes exactly this
    // form, so the two have to change together.
    return QStringLiteral("%1/voicecall%2").arg(options_.modemPath).arg(number);
}

// Inverse of pathOf: /ringvane/voicecall7 gives 7, while /ringvane/voicecallx fails to parse and
// gives 0. A number here does not mean the call exists, so callers still ask the tracker.
quint64 OfonoFront::numberOf(const QString &path) const
{
    const QString prefix = options_.modemPath + QStringLiteral("/voicecall");
    if (!path.startsWith(prefix))
        return 0;
    bool ok = false;
    const quint64 number = path.mid(prefix.size()).toULongLong(&ok);
    return ok ? number : 0;
}

// Qt calls this for Introspect requests, which handleMessage declines. The modem object joins two
// contracts because it carries both interfaces; a path with no current call returns nothing.
QString OfonoFront::introspect(const QString &path) const
{
    if (path == QLatin1String("/"))
        return contractInterface(QLatin1String(kManager));
    if (path == options_.modemPath)
        return contractInterface(QLatin1String(kModem)) + contractInterface(QLatin1String(kCallManager));
    if (numberOf(path) && tracker_.find(numberOf(path)))
        return contractInterface(QLatin1String(kCall));
    return {};
}

// The full property set, used by CallAdded, GetCalls and GetProperties alike. Only State and
// StartTime are followed afterwards, so another property that is to change during a call must also
// be added to the loop in callChanged.
QVariantMap OfonoFront::callProperties(const DialerCall &call) const
{
    QVariantMap p;
    p.insert(QStringLiteral("LineIdentification"), call.lineIdentification);
    p.insert(QStringLiteral("Name"), QString());
    p.insert(QStringLiteral("State"), ofonoState(call.state));
    p.insert(QStringLiteral("Multiparty"), false);
    p.insert(QStringLiteral("RemoteHeld"), false);
    p.insert(QStringLiteral("RemoteMultiparty"), false);
    // Only outgoing calls can count as emergency calls. The number is put through dialString
    // first, the same form dial compares with the list, so both make the same decision for the
    // same number.
    p.insert(QStringLiteral("Emergency"),
             !call.call->incoming() &&
                 options_.emergencyNumbers.contains(rv::TelephonyBackend::dialString(call.lineIdentification)));
    // Without a positive start time the property is left out altogether, and callChanged takes its
    // absence to mean there is nothing to tell yet.
    if (call.startTime > 0)
        p.insert(QStringLiteral("StartTime"), ofonoTime(call.startTime));
    return p;
}

// Online and Interfaces both follow the radio: without it the modem offers no VoiceCallManager.
// The remaining values are fixed or come from the options.
QVariantMap OfonoFront::modemProperties() const
{
    const bool radio = tracker_.radioAvailable();
    QVariantMap p;
    p.insert(QStringLiteral("Powered"), true);
    p.insert(QStringLiteral("Online"), radio);
    p.insert(QStringLiteral("Lockdown"), false);
    p.insert(QStringLiteral("Emergency"), false);
    p.insert(QStringLiteral("Name"), options_.modemName);
    p.insert(QStringLiteral("Manufacturer"), QStringLiteral("Ringvane"));
    p.insert(QStringLiteral("Model"), QStringLiteral("phone application"));
    p.insert(QStringLiteral("Type"), QStringLiteral("hardware"));
    p.insert(QStringLiteral("Interfaces"), radio ? QStringList{QLatin1String(kCallManager)} : QStringList{});
    p.insert(QStringLiteral("Features"), QStringList{});
    return p;
}

QVariant OfonoFront::callList() const
{
    ObjectList list;
    for (const DialerCall *call : tracker_.calls())
        list.push_back({QDBusObjectPath(pathOf(call->number)), callProperties(*call)});
    // Wrapped as the registered ObjectList so that it is marshalled as a(oa{sv}), even when there
    // are no calls.
    return QVariant::fromValue(list);
}

void OfonoFront::callAdded(quint64 number)
{
    const DialerCall *call = tracker_.find(number);
    if (!call)
        return;
    // Creates the entry in phase Unread, so a change arriving from here on is queued by emitFor.
    // CallAdded itself is sent directly, since it is what prompts the dialer to read.
    Shown &shown = shown_[number];
    const QVariantMap properties = callProperties(*call);
    // These values travel in CallAdded, so callChanged compares with them and tells only what
    // differs.
    shown.sent = properties;
    QDBusMessage added = QDBusMessage::createSignal(options_.modemPath, QLatin1String(kCallManager), QStringLiteral("CallAdded"));
    added << QVariant::fromValue(QDBusObjectPath(pathOf(number))) << properties;
    bus_.send(added);
    // A dialer that never reads the call still hears how it goes, a moment later.
    QTimer::singleShot(options_.readWaitMs, this, [this, number] { release(number); });
}

// Compares the call with what was last told and signals the differences. When a dialing call
// connects, StartTime goes out and then State as active; another notice with the same values sends
// nothing.
void OfonoFront::callChanged(quint64 number)
{
    const DialerCall *call = tracker_.find(number);
    auto it = shown_.find(number);
    if (!call || it == shown_.end())
        return;
    const QVariantMap now = callProperties(*call);
    const QString path = pathOf(number);
    // The reason goes out ahead of the State change, so a dialer acting on disconnected has
    // already been given it.
    if (call->state == CTCallStateDisconnected) {
        const QString reason = ofonoReason(call->disconnectReason);
        if (!reason.isEmpty()) {
            QDBusMessage signal = QDBusMessage::createSignal(path, QLatin1String(kCall), QStringLiteral("DisconnectReason"));
            signal << reason;
            emitFor(number, signal);
        }
    }
    // The start time first, as oFono sends it: a dialer reading it on "active" finds it set.
    for (const QString &name : {QStringLiteral("StartTime"), QStringLiteral("State")}) {
        if (!now.contains(name) || now.value(name) == it->second.sent.value(name))
            continue;
        // Recorded even if emitFor only queues the signal, so a later change is compared with the
        // last queued value and the queue holds no repeats.
        it->second.sent.insert(name, now.value(name));
        QDBusMessage signal = QDBusMessage::createSignal(path, QLatin1String(kCall), QStringLiteral("PropertyChanged"));
        // PropertyChanged carries its value as a D-Bus variant; without the QDBusVariant wrapper
        // the plain string would be sent and the signature would differ.
        signal << name << QVariant::fromValue(QDBusVariant(now.value(name)));
        emitFor(number, signal);
    }
}

void OfonoFront::callRemoved(quint64 number)
{
    auto it = shown_.find(number);
    if (it == shown_.end())
        return;
    QDBusMessage removed = QDBusMessage::createSignal(options_.modemPath, QLatin1String(kCallManager), QStringLiteral("CallRemoved"));
    removed << QVariant::fromValue(QDBusObjectPath(pathOf(number)));
    emitFor(number, removed);
    // An entry that is not Open has to outlive the call, because its queue now ends with
    // CallRemoved. release sends that queue and then erases the entry.
    if (it->second.phase == Shown::Phase::Open)
        shown_.erase(it);
}

// The gate for a call's signals after CallAdded: while its entry is not Open they are queued in
// order of arrival; with an Open entry, or none, they go out at once.
void OfonoFront::emitFor(quint64 number, QDBusMessage signal)
{
    auto it = shown_.find(number);
    if (it != shown_.end() && it->second.phase != Shown::Phase::Open) {
        it->second.held.push_back(std::move(signal));
        return;
    }
    bus_.send(signal);
}

// Only the first read counts; later ones find another phase and do not restart the wait. With the
// defaults, a call read 100 ms after CallAdded is released at about 400 ms, and the 2000 ms timer
// from callAdded then finds nothing to do.
void OfonoFront::markRead(quint64 number)
{
    auto it = shown_.find(number);
    if (it == shown_.end() || it->second.phase != Shown::Phase::Unread)
        return;
    it->second.phase = Shown::Phase::Settling;
    QTimer::singleShot(options_.settleMs, this, [this, number] { release(number); });
}

// Reached from two timers, the one of callAdded and the one of markRead. Whichever fires first
// opens the call and sends the queue; the other returns because the phase is Open or the entry is
// gone.
void OfonoFront::release(quint64 number)
{
    auto it = shown_.find(number);
    if (it == shown_.end() || it->second.phase == Shown::Phase::Open)
        return;
    it->second.phase = Shown::Phase::Open;
    for (const QDBusMessage &signal : std::as_const(it->second.held))
        bus_.send(signal);
    it->second.held.clear();
    if (!tracker_.find(number))
        shown_.erase(it); // removed while it waited
}

// Tells the radio's coming and going as a modem appearing and disappearing at one fixed path.
// GetModems follows the same radio state, so a dialer that asks later gets the matching answer.
void OfonoFront::radioChanged(bool available)
{
    if (available) {
        QDBusMessage added = QDBusMessage::createSignal(QStringLiteral("/"), QLatin1String(kManager), QStringLiteral("ModemAdded"));
        added << QVariant::fromValue(QDBusObjectPath(options_.modemPath)) << modemProperties();
        bus_.send(added);
        return;
    }
    // GNOME Calls drops the modem's origin on either; ModemRemoved is what it recovers from.
    QDBusMessage interfaces = QDBusMessage::createSignal(options_.modemPath, QLatin1String(kModem), QStringLiteral("PropertyChanged"));
    interfaces << QStringLiteral("Interfaces") << QVariant::fromValue(QDBusVariant(QStringList{}));
    bus_.send(interfaces);
    QDBusMessage removed = QDBusMessage::createSignal(QStringLiteral("/"), QLatin1String(kManager), QStringLiteral("ModemRemoved"));
    removed << QVariant::fromValue(QDBusObjectPath(options_.modemPath));
    bus_.send(removed);
}

// Handlers return true to Qt, which then sends no answer of its own, so each method call they take
// must end in one reply or one fail.
void OfonoFront::reply(const QDBusMessage &message, const QVariantList &arguments)
{
    bus_.send(message.createReply(arguments));
}

void OfonoFront::fail(const QDBusMessage &message, const QString &error, const QString &text)
{
    bus_.send(message.createErrorReply(error, text));
}

// Returning false hands the message back to Qt; true means it is dealt with here, errors included.
bool OfonoFront::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    if (message.interface() == QLatin1String(kIntrospectable))
        return false; // Qt answers it from introspect()
    const QString path = message.path();
    if (path == QLatin1String("/"))
        return managerMessage(message);
    if (path == options_.modemPath)
        return modemMessage(message);
    // The call is looked up here because callMessage uses the tracker's pointer unchecked. A
    // number of 0 fails the test, so a path that is no call path falls through to the unknown
    // object error.
    if (const quint64 number = numberOf(path); number && tracker_.find(number))
        return callMessage(number, message);
    fail(message, QLatin1String(kUnknownObject), QStringLiteral("no object at %1").arg(path));
    return true;
}

bool OfonoFront::managerMessage(const QDBusMessage &message)
{
    if (message.interface() == QLatin1String(kManager) && message.member() == QLatin1String("GetModems")) {
        ObjectList modems;
        // With the radio away the list is empty, in line with the ModemRemoved sent by
        // radioChanged.
        if (tracker_.radioAvailable())
            modems.push_back({QDBusObjectPath(options_.modemPath), modemProperties()});
        reply(message, {QVariant::fromValue(modems)});
        return true;
    }
    fail(message, QLatin1String(kUnknownMethod), QStringLiteral("%1.%2 is not served").arg(message.interface(), message.member()));
    return true;
}

// Serves two interfaces on one path. A member that matches neither branch falls through to the
// unknown method error at the end.
bool OfonoFront::modemMessage(const QDBusMessage &message)
{
    const QString interface = message.interface();
    const QString member = message.member();
    if (interface == QLatin1String(kModem)) {
        if (member == QLatin1String("GetProperties")) {
            reply(message, {modemProperties()});
            return true;
        }
        if (member == QLatin1String("SetProperty")) {
            fail(message, QLatin1String(kErrorNotImplemented), QStringLiteral("the phone application's modem is not set from here"));
            return true;
        }
    } else if (interface == QLatin1String(kCallManager)) {
        if (member == QLatin1String("GetProperties")) {
            reply(message, {QVariantMap{{QStringLiteral("EmergencyNumbers"), options_.emergencyNumbers}}});
            return true;
        }
        if (member == QLatin1String("Dial")) {
            dial(message);
            return true;
        }
        if (member == QLatin1String("GetCalls")) {
            ++callListings_;
            // The listing carries the properties of every call, so it counts as reading them all.
            // It is sent before markRead, which keeps the answer ahead of any change it lets
            // through.
            reply(message, {callList()});
            for (const DialerCall *call : tracker_.calls())
                markRead(call->number);
            return true;
        }
        if (member == QLatin1String("HangupAll")) {
            // Calls without a backend are passed over. The reply does not tell how each hang-up
            // went; a dialer learns that from the calls' own signals.
            for (const DialerCall *call : tracker_.calls())
                if (const auto backend = call->call->backend())
                    backend->hangUp(call->call);
            reply(message);
            return true;
        }
        if (member == QLatin1String("SendTones")) {
            const QString tones = message.arguments().value(0).toString();
            if (!validTones(tones)) {
                fail(message, QLatin1String(kErrorInvalidFormat), QStringLiteral("tones are 0-9, *, #, A-D"));
                return true;
            }
            // The tones go to the first connected call whose backend accepts them, and the search
            // stops there, so they are not keyed twice. If none accepts, the dialer gets an error.
            for (const DialerCall *call : tracker_.calls()) {
                if (call->call->state() != CTCallStateConnected)
                    continue;
                const auto backend = call->call->backend();
                if (backend && backend->sendTones(call->call, tones.toUpper())) {
                    reply(message);
                    return true;
                }
            }
            fail(message, QLatin1String(kErrorFailed), QStringLiteral("no active call to key tones on"));
            return true;
        }
    }
    fail(message, QLatin1String(kUnknownMethod), QStringLiteral("%1.%2 is not served").arg(interface, member));
    return true;
}

// Expects a number the tracker knows, as handleMessage has checked. Both ways of reading the call,
// GetProperties and GetAll, end in markRead, after the answer has been sent.
bool OfonoFront::callMessage(quint64 number, const QDBusMessage &message)
{
    const DialerCall *call = tracker_.find(number);
    const QString interface = message.interface();
    const QString member = message.member();
    if (interface == QLatin1String(kCall) && member == QLatin1String("GetProperties")) {
        reply(message, {callProperties(*call)});
        markRead(number);
        return true;
    }
    if (interface == QLatin1String(kProperties) && member == QLatin1String("GetAll")) {
        // oFono serves no standard properties either; the dialer reading is what counts.
        fail(message, QLatin1String(kUnknownMethod), QStringLiteral("no standard properties"));
        markRead(number);
        return true;
    }
    if (interface == QLatin1String(kCall) && member == QLatin1String("Answer")) {
        if (CTCallAnswer(call->call))
            reply(message);
        else
            fail(message, QLatin1String(kErrorFailed), QStringLiteral("the call is not ringing"));
        return true;
    }
    if (interface == QLatin1String(kCall) && member == QLatin1String("Hangup")) {
        const auto backend = call->call->backend();
        if (backend && backend->hangUp(call->call))
            reply(message);
        else
            fail(message, QLatin1String(kErrorFailed), QStringLiteral("the call could not be ended"));
        return true;
    }
    fail(message, QLatin1String(kUnknownMethod), QStringLiteral("%1.%2 is not served").arg(interface, member));
    return true;
}

// Checks the arguments, reserves a call number, dials, ties the result to the number and leaves
// the answer to a callback. The D-Bus caller therefore waits until that callback has run.
void OfonoFront::dial(const QDBusMessage &message)
{
    const QString number = message.arguments().value(0).toString();
    const QString hide = message.arguments().value(1).toString();
    static const QStringList kHide{QString(), QStringLiteral("default"), QStringLiteral("enabled"), QStringLiteral("disabled")};
    // The signature test makes sure both arguments are present and are strings before they are
    // relied on. An empty hide value is accepted like default.
    if (message.signature() != QLatin1String("ss") || !kHide.contains(hide) ||
        !rv::TelephonyBackend::isDialable(rv::TelephonyBackend::dialString(number))) {
        fail(message, QLatin1String(kErrorInvalidFormat), QStringLiteral("Dial takes a number and default, enabled or disabled"));
        return;
    }
    // Reserved ahead of the dial so that there is a path to answer with even if no call has been
    // placed by then.
    const quint64 reserved = tracker_.reserveOutgoing();
    // The user dialling in the phone application: the hooked dial decides how it is placed.
    // An emergency number goes to the radio unhooked, with nothing in between.
    const bool emergency = options_.emergencyNumbers.contains(rv::TelephonyBackend::dialString(number));
    const CTCallRef placed = emergency ? rv::coretelephony::realCTCallDial(number) : CTCallDial(number);
    tracker_.bindReservation(reserved, placed);
    // Answered once what the dial set going has been delivered: a call placed at once has been
    // seen by then, one refused has failed; anything else (a menu, the web service) takes the
    // path later. The dialer adds calls from CallAdded, so the answer never waits for them.
    tracker_.afterPending([self = QPointer<OfonoFront>(this), message, reserved] {
        // The callback may run after the front is destroyed; the QPointer is then null and nothing
        // is sent.
        if (!self)
            return;
        // The tracker is synced before its outcome is asked. Only Failed produces an error; any
        // other outcome, a call still to be placed included, is answered with the reserved path.
        self->tracker_.sync();
        QString failure;
        if (self->tracker_.outcome(reserved, &failure) == DialOutcome::Failed)
            self->fail(message, QLatin1String(kErrorFailed), failure);
        else
            self->reply(message, {QVariant::fromValue(QDBusObjectPath(self->pathOf(reserved)))});
    });
}

} // namespace dialer

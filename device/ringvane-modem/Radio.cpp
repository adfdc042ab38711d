// The radio's link to oFono, its calls and their far end; its command set is RadioCommands.cpp.
#include "Radio.h"
#include "LinkServer.h"

#include "foundation/SocketPeer.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace rv::modem {

namespace {

const QString kErrorFailed = QStringLiteral("org.ofono.Error.Failed");
const QString kErrorInvalidFormat = QStringLiteral("org.ofono.Error.InvalidFormat");
const QString kErrorInProgress = QStringLiteral("org.ofono.Error.InProgress");
const QString kErrorNotFound = QStringLiteral("org.ofono.Error.NotFound");

constexpr qsizetype kMaxNumber = 80; // digits oFono will dial at most
constexpr qsizetype kMaxLine = 4096; // a line longer than any command drops the link

// A non-empty error name marks a failure; a ModemResult built from {} is a success.
ModemResult failure(const QString &error, const QString &message)
{
    return ModemResult{error, message, {}};
}

// The bytes last until the end of the full expression, so constData() can go straight into
// logLine() but must not be kept.
QByteArray text(const QString &s)
{
    return s.toLocal8Bit();
}

} // namespace

// [+]digits, '*' and '#': what a line can be dialled with.
bool Radio::isLineNumber(const QString &number)
{
    // An empty string and a lone '+' both fail here, as nothing is left to dial. The '+' counts
    // towards kMaxNumber, leaving room for 79 digits after it.
    const qsizetype from = number.startsWith(u'+') ? 1 : 0;
    if (number.size() <= from || number.size() > kMaxNumber)
        return false;
    for (qsizetype i = from; i < number.size(); ++i) {
        const QChar c = number.at(i);
        // QChar::isDigit() also accepts digits of other scripts; the limit to ASCII keeps
        // toLatin1() in quotedNumber() from losing any. A '+' after the first place is refused.
        if (!(c.isDigit() && c.unicode() < 128) && c != u'*' && c != u'#')
            return false;
    }
    return true;
}

// Adds the type of address AT commands expect: +123 becomes "+123",145 for the international form,
// and 123 becomes "123",129.
QByteArray Radio::quotedNumber(const QString &number)
{
    return '"' + number.toLatin1() + "\"," + (number.startsWith(u'+') ? "145" : "129");
}

const char *Radio::stateName(Status status)
{
    // Indexed by the value of Status, so the order here must follow the enum; a status added there
    // needs its name here at the same place.
    static const char *const names[] = {"active", "held", "dialing", "alerting", "incoming", "waiting", "disconnected"};
    return names[int(status)];
}

Radio::Radio(RadioOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), server_(new LinkServer(this))
{
    clock_.start();
    quiet_.start();
    // Starting a single-shot timer that already runs restarts it, so repeated calls of announce()
    // move one pending flush instead of piling up several.
    unsolicitedTimer_.setSingleShot(true);
    connect(&unsolicitedTimer_, &QTimer::timeout, this, &Radio::flushUnsolicited);
    connect(server_, &QTcpServer::newConnection, this, &Radio::accept);
}

Radio::~Radio()
{
    // Quietly: the objects that would be told are going too.
    if (link_)
        link_->abort();
    closeLocal();
}

bool Radio::listen(quint16 port, QString *error)
{
    if (!server_->listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server_->errorString());
        return false;
    }
    // Port 0 lets the system choose, so the log takes the port from the server and not from the
    // argument.
    logLine("radio listening on 127.0.0.1:%u (far end answers %s)", unsigned(server_->serverPort()),
            options_.autoAnswerMs < 0 ? "never" : text(QStringLiteral("after %1 ms").arg(options_.autoAnswerMs)).constData());
    return true;
}

quint16 Radio::port() const
{
    return server_->serverPort();
}

bool Radio::linked() const
{
    return link_ && link_->state() == QAbstractSocket::ConnectedState;
}

// ---- the link -----------------------------------------------------------------------------

// Whether oFono has closed its end (its FIN may not have been read yet).
bool Radio::linkClosed() const
{
    if (!link_ || link_->state() != QAbstractSocket::ConnectedState)
        return true;
    char byte = 0;
    // Peeking leaves the byte for the socket's own reader. Zero means the peer has closed; -1 with
    // nothing to read counts as open, as does data still waiting ahead of the close.
    return ::recv(int(link_->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Radio::accept()
{
    // One newConnection signal can stand for several waiting sockets, so the queue is drained.
    // Each is either turned away or becomes the link.
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        // Loopback and an abstract socket are open to every user of the machine: the line is
        // only for a peer of this user (oFono, ModemManager started with the device).
        if (!rv::net::peerIsOwnUser(int(socket->socketDescriptor()))) {
            logLine("radio: refused a connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // One connection per power cycle. While oFono's is open, anyone else on this machine
        // who connects is turned away rather than allowed to take the line over.
        if (link_ && !linkClosed()) {
            logLine("radio: refused a second connection while oFono is connected");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The old link has closed but its disconnected signal has not been handled yet. Dropping
        // it first ends its calls, so none carries over to the new connection.
        if (link_)
            dropLink();
        link_ = socket;
        input_.clear();
        quiet_.restart();
        cfun_ = 1;
        // Each link starts with these indications off, so until they are switched on a call is
        // announced by a plain RING, without its number, and a waiting call not at all.
        cring_ = clip_ = ccwa_ = false;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &Radio::readLink);
        // The socket is captured to tell it from a later link: a signal from one already replaced
        // must not drop its successor.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket != link_)
                return;
            logLine("radio: oFono hung up the link");
            dropLink();
        });
        logLine("radio: oFono connected");
    }
}

void Radio::dropLink()
{
    QTcpSocket *socket = link_;
    // Cleared before anything else, so code reached from here on sees no link. readLink() relies
    // on this to notice that a command dropped it.
    link_ = nullptr;
    input_.clear();
    noCarrierPending_ = false;
    unsolicitedTimer_.stop();
    if (socket) {
        // Disconnecting first keeps the signal that abort() emits from coming back into
        // dropLink(). The socket is deleted later because this may be running inside one of its
        // own signals.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    endAll("the link went down");
}

void Radio::readLink()
{
    if (!link_)
        return;
    input_ += link_->readAll();
    quiet_.restart();
    for (;;) {
        // Either CR or LF ends a line, so CR LF yields an empty one that is skipped. From
        // "AT+CLCC\r\nAT" the first command is executed and "AT" stays in input_ until its end
        // arrives.
        qsizetype end = -1;
        for (qsizetype i = 0; i < input_.size(); ++i) {
            if (input_.at(i) == '\r' || input_.at(i) == '\n') {
                end = i;
                break;
            }
        }
        if (end < 0)
            break;
        const QByteArray line = input_.left(end).trimmed();
        input_.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        const QByteArray answer = execute(line);
        if (!link_) // the command dropped the link
            return;
        link_->write(answer);
        link_->flush();
    }
    // Only an unfinished line is left after the loop, so this bounds what a peer can pile up
    // without ever ending a line.
    if (input_.size() > kMaxLine) {
        logLine("radio: a line too long to be a command; dropping the link");
        dropLink();
        return;
    }
    // Measured again from the last answer, so that unsolicited lines keep their distance from it
    // and not just from the command.
    quiet_.restart();
    announce();
}

void Radio::announce()
{
    if (link_ && (noCarrierPending_ || std::any_of(calls_.begin(), calls_.end(), [](const auto &entry) {
                      // Waits only for what is left of the quiet time: with quietMs at 200 and 50
                      // ms gone, the timer gets 150. Once the time has passed it fires on the next
                      // turn of the event loop.
                      return !entry.second.announced && (entry.second.status == Status::Incoming
                                                         || entry.second.status == Status::Waiting);
                  })))
        unsolicitedTimer_.start(std::max<qint64>(0, options_.quietMs - quiet_.elapsed()));
}

void Radio::flushUnsolicited()
{
    if (!link_)
        return;
    // Whatever oFono already sent is a command in flight: it is answered first, and the quiet
    // time starts again after the answer.
    int waiting = 0;
    // Unread input can sit in three places: an unfinished line here, the socket object's buffer
    // and the kernel's. FIONREAD covers the last, which Qt has not noticed yet. readLink() arms
    // the timer again when it is done.
    if (!input_.isEmpty() || link_->bytesAvailable() > 0
        || (::ioctl(int(link_->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0)) {
        readLink();
        return;
    }
    if (quiet_.elapsed() < options_.quietMs) {
        announce();
        return;
    }
    QByteArray out;
    if (noCarrierPending_) {
        out += "\r\nNO CARRIER\r\n";
        noCarrierPending_ = false;
    }
    for (auto &[serial, call] : calls_) {
        if (call.announced || (call.status != Status::Incoming && call.status != Status::Waiting))
            continue;
        // Set even when ccwa_ is off and nothing is written; otherwise announce() would go on
        // arming the timer for this call.
        call.announced = true;
        if (call.status == Status::Waiting) {
            if (ccwa_)
                out += "\r\n+CCWA: " + quotedNumber(call.number) + ",1\r\n";
            continue;
        }
        out += cring_ ? "\r\n+CRING: VOICE\r\n" : "\r\nRING\r\n";
        if (clip_)
            out += "\r\n+CLIP: " + quotedNumber(call.number) + "\r\n";
    }
    if (out.isEmpty())
        return;
    link_->write(out);
    link_->flush();
    quiet_.restart();
}

// ---- calls --------------------------------------------------------------------------------

Radio::Call *Radio::find(const QString &path)
{
    // Ended calls stay in calls_ and are found as well, so whoever acts on a call has to check for
    // Ended; tones() makes use of it.
    for (auto &[serial, call] : calls_)
        if (call.path == path)
            return &call;
    return nullptr;
}

const Radio::Call *Radio::find(const QString &path) const
{
    return const_cast<Radio *>(this)->find(path);
}

Radio::Call *Radio::withStatus(Status status)
{
    for (auto &[serial, call] : calls_)
        if (call.status == status)
            return &call;
    return nullptr;
}

bool Radio::inSetup() const
{
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &entry) {
        const Status s = entry.second.status;
        return s == Status::Dialing || s == Status::Alerting || s == Status::Incoming || s == Status::Waiting;
    });
}

void Radio::setStatus(Call &call, Status status)
{
    // Ended is final, so a late timer cannot revive a call, and repeating the current status adds
    // no second entry to states.
    if (call.status == status || call.status == Status::Ended)
        return;
    // Only the first time active sets the start; a call that returns from hold keeps its original
    // time and tone clock.
    if (status == Status::Active && call.startTime.isEmpty()) {
        call.startTime = ofonoTimeNow();
        call.tones.connected(clock_.elapsed(), options_.tonePauseMs);
    }
    call.status = status;
    call.states.append(QString::fromLatin1(stateName(status)));
    logLine("%s: %s", text(call.path).constData(), stateName(status));
}

// Marks the call but leaves it in calls_, where history() and tones() still read it. Nothing is
// sent to the link from here; that is up to the caller. A second end is ignored, so the first
// reason stands in the log.
void Radio::end(int serial, const char *why)
{
    const auto it = calls_.find(serial);
    if (it == calls_.end() || it->second.status == Status::Ended)
        return;
    it->second.status = Status::Ended;
    it->second.states.append(QString::fromLatin1(stateName(Status::Ended)));
    logLine("%s: disconnected, %s", text(it->second.path).constData(), why);
}

void Radio::endAll(const char *why)
{
    for (auto &[serial, call] : calls_)
        end(serial, why);
}

void Radio::scheduleAutoAnswer(int serial)
{
    if (options_.autoAnswerMs < 0)
        return;
    // The timer cannot be cancelled, so it remembers the generation it was made in and does
    // nothing once setAutoAnswer() has moved on. It looks the call up by serial again and requires
    // Alerting, as the call may have been answered or ended meanwhile.
    const int generation = autoAnswerGeneration_;
    QTimer::singleShot(options_.autoAnswerMs, this, [this, serial, generation] {
        const auto it = calls_.find(serial);
        if (generation == autoAnswerGeneration_ && it != calls_.end() && it->second.status == Status::Alerting)
            setStatus(it->second, Status::Active);
    });
}

// ---- the far end --------------------------------------------------------------------------

ModemResult Radio::answerOutgoing(const QString &path)
{
    Call *call = find(path);
    if (!call || call->status == Status::Ended)
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    if (call->incoming || (call->status != Status::Dialing && call->status != Status::Alerting))
        return failure(kErrorFailed, QStringLiteral("Call is not ringing at the far end"));
    // Does nothing if the call already alerts. One still dialing ends up with the states dialing,
    // alerting, active.
    setStatus(*call, Status::Alerting); // it rings before it is picked up
    setStatus(*call, Status::Active);
    return {};
}

ModemResult Radio::remoteHangup(const QString &path)
{
    Call *call = find(path);
    if (!call || call->status == Status::Ended)
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    // Read before end() overwrites the status, whereas inSetup() below is asked afterwards and so
    // covers only the other calls. If an active call is hung up while another one waits, NO
    // CARRIER is left out, since polling is under way.
    const bool wasInSetup = call->status != Status::Active && call->status != Status::Held;
    end(call->serial, "the far end hung up");
    // oFono polls AT+CLCC while a call is being set up and sees the call gone there; otherwise
    // only NO CARRIER makes it look.
    if (!wasInSetup && !inSetup()) {
        noCarrierPending_ = true;
        announce();
    }
    return {};
}

ModemResult Radio::incomingCall(const QString &number)
{
    if (!isLineNumber(number))
        return failure(kErrorInvalidFormat, QStringLiteral("Invalid format"));
    if (!linked())
        return failure(kErrorFailed, QStringLiteral("The radio is not connected"));
    // One call at a time may be in setup, in either direction, and freeId() returns 0 when there
    // is no id left for another.
    if (withStatus(Status::Incoming) || withStatus(Status::Waiting) || withStatus(Status::Dialing)
        || withStatus(Status::Alerting) || freeId() == 0)
        return failure(kErrorInProgress, QStringLiteral("Operation already in progress"));
    // Beside an active or held call the new one is waiting, which flushUnsolicited() reports as
    // +CCWA instead of a ring.
    const bool busy = withStatus(Status::Active) || withStatus(Status::Held);
    Call call;
    call.id = freeId();
    call.serial = nextSerial_++;
    call.path = QStringLiteral("%1/call%2").arg(QLatin1String(kControlPath)).arg(call.serial);
    call.number = number;
    call.incoming = true;
    call.status = busy ? Status::Waiting : Status::Incoming;
    call.states = {QString::fromLatin1(stateName(call.status))};
    // Copied because call is moved into the map before the path is returned.
    const QString path = call.path;
    logLine("%s: incoming call %d from %s, %s", text(path).constData(), call.id, text(number).constData(),
            stateName(call.status));
    calls_.emplace(call.serial, std::move(call));
    announce();
    return ModemResult{{}, {}, path};
}

ModemResult Radio::tones(const QString &path) const
{
    const Call *call = find(path);
    if (!call)
        return failure(kErrorNotFound, QStringLiteral("No such call"));
    // The tones travel in the message field; the empty error name is what marks success.
    return ModemResult{{}, call->tones.text(), path};
}

QList<QVariantMap> Radio::history() const
{
    QList<QVariantMap> list;
    for (const auto &[serial, call] : calls_) {
        QVariantMap entry{
            {QStringLiteral("path"), call.path},
            {QStringLiteral("id"), call.id},
            {QStringLiteral("number"), call.number},
            {QStringLiteral("direction"), call.incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing")},
            {QStringLiteral("tones"), call.tones.text()},
            {QStringLiteral("states"), call.states},
        };
        // Left out for a call that was never active, so its absence tells a missed or refused call
        // from an answered one.
        if (!call.startTime.isEmpty())
            entry.insert(QStringLiteral("startTime"), call.startTime);
        list.append(entry);
    }
    return list;
}

void Radio::setAutoAnswer(int delayMs)
{
    options_.autoAnswerMs = delayMs < 0 ? -1 : delayMs;
    ++autoAnswerGeneration_; // earlier pending answers no longer apply
    logLine("far end answers %s", delayMs < 0 ? "never" : text(QStringLiteral("after %1 ms").arg(delayMs)).constData());
    // Calls already alerting get the full new delay from now: one that has rung for 1000 ms when
    // the delay becomes 3000 is answered 3000 ms from here. With -1 scheduleAutoAnswer() returns
    // at once, and the call rings on.
    for (auto &[serial, call] : calls_)
        if (call.status == Status::Alerting)
            scheduleAutoAnswer(serial);
}

} // namespace rv::modem

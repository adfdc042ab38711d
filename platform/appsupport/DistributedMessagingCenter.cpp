#include "appsupport/DistributedMessagingCenter.h"

#include "foundation/PropertyList.h"
#include "messagingcenteradaptor.h"

#include "foundation/SafeText.h"

#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRegularExpression>

#include <utility>

#include <unistd.h>

std::unique_ptr<CPDistributedMessagingCenter> CPDistributedMessagingCenter::centerNamed(const QString &name,
                                                                                        const QDBusConnection &connection)
{
    return std::unique_ptr<CPDistributedMessagingCenter>(new CPDistributedMessagingCenter(name, connection));
}

CPDistributedMessagingCenter::CPDistributedMessagingCenter(const QString &name, const QDBusConnection &connection)
    : name_(name), connection_(connection)
{
    new MessagingCenterAdaptor(this); // owned by this object, found by QtDBus when it is exported
}

CPDistributedMessagingCenter::~CPDistributedMessagingCenter()
{
    // Set only once name and object are both registered, so a centre that merely sends has nothing
    // to release.
    if (serving_) {
        connection_.unregisterObject(objectPath());
        connection_.unregisterService(busName());
    }
}

QString CPDistributedMessagingCenter::busName() const
{
    // Bus name elements allow letters, digits, '_' and '-'; anything else becomes '_'.
    QString out = name_;
    static const QRegularExpression invalid(QStringLiteral("[^A-Za-z0-9_.-]"));
    out.replace(invalid, QStringLiteral("_"));
    // A bus name needs at least two elements: "my centre" becomes "my_centre", then
    // "center.my_centre".
    if (!out.contains(QLatin1Char('.')))
        out.prepend(QLatin1String("center."));
    return out;
}

QString CPDistributedMessagingCenter::objectPath() const
{
    QString out = busName();
    // Object paths allow no '-', and each dot starts a new element: "com.a-b.c" gives
    // "/com/a_b/c".
    out.replace(QLatin1Char('-'), QLatin1Char('_'));
    out.replace(QLatin1Char('.'), QLatin1Char('/'));
    return QLatin1Char('/') + out;
}

bool CPDistributedMessagingCenter::runServerOnCurrentThread()
{
    if (serving_)
        return true;
    if (!connection_.isConnected())
        return false;
    if (!connection_.registerService(busName()))
        return false;
    if (!connection_.registerObject(objectPath(), this, QDBusConnection::ExportAdaptors)) {
        connection_.unregisterService(busName());
        return false;
    }
    serving_ = true;
    return true;
}

void CPDistributedMessagingCenter::registerForMessageName(const QString &messageName, Handler handler)
{
    std::lock_guard guard(lock_);
    handlers_[messageName] = std::move(handler);
}

bool CPDistributedMessagingCenter::sendMessageName(const QString &messageName, const QVariantMap &userInfo)
{
    if (!connection_.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(busName(), objectPath(), QLatin1String(kInterface),
                                                       QLatin1String(kMethod));
    call << messageName << rv::plist::toXml(QVariant(userInfo));
    // A server that is not running is not started for us: the message is simply lost.
    call.setAutoStartService(false);
    // send() marks a call as expecting no reply and returns at once.
    return connection_.send(call);
}

bool CPDistributedMessagingCenter::claimSenderName(const QString &wellKnownName)
{
    return connection_.isConnected() && connection_.registerService(wellKnownName);
}

void CPDistributedMessagingCenter::setTrustedSender(rv::TrustedSender sender)
{
    trusted_ = std::move(sender);
    owner_ = Owner();
    ++generation_;
    if (!trusted_->process) {
        releaseHeld(); // nobody is heard: whatever waited is refused
        return;
    }
    // The bus's own signal, on this object: QtDBus hands signals and method calls to it in the
    // order they came, so a new owner is known before anything it sent after taking the name.
    if (watchedName_ != trusted_->name) {
        const QString bus = QStringLiteral("org.freedesktop.DBus");
        if (!watchedName_.isEmpty())
            connection_.disconnect(bus, QStringLiteral("/org/freedesktop/DBus"), bus, QStringLiteral("NameOwnerChanged"),
                                   QStringList{watchedName_}, QString(), this, SLOT(nameOwnerChanged(QString, QString, QString)));
        watchedName_ = trusted_->name;
        connection_.connect(bus, QStringLiteral("/org/freedesktop/DBus"), bus, QStringLiteral("NameOwnerChanged"),
                            QStringList{watchedName_}, QString(), this, SLOT(nameOwnerChanged(QString, QString, QString)));
    }
    // Who owns it now. The signal's match is in place before this question reaches the bus, so
    // every later change comes as a signal after the answer.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << trusted_->name;
    auto *pending = new QDBusPendingCallWatcher(connection_.asyncCall(ask), this);
    const quint64 generation = generation_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, generation] {
        pending->deleteLater();
        if (generation != generation_ || owner_.known != Owner::Known::NotYet)
            return; // a signal has told more since
        const QDBusPendingReply<QString> reply = *pending;
        ownerChanged(reply.isValid() ? reply.value() : QString());
    });
}

void CPDistributedMessagingCenter::nameOwnerChanged(const QString &name, const QString &, const QString &newOwner)
{
    if (trusted_ && trusted_->process && name == trusted_->name)
        ownerChanged(newOwner);
}

void CPDistributedMessagingCenter::ownerChanged(const QString &owner)
{
    if (owner == owner_.sender &&
        (owner_.known == Owner::Known::Checking || owner_.known == Owner::Known::Checked ||
         (owner.isEmpty() && owner_.known == Owner::Known::Nobody)))
        return; // told again (a signal late behind an answer): nothing new
    ++generation_;
    owner_ = Owner();
    owner_.sender = owner;
    if (owner.isEmpty()) {
        owner_.known = Owner::Known::Nobody;
        releaseHeld();
        return;
    }
    owner_.known = Owner::Known::Checking;
    // A connection never changes its user or its process: one question per owner.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("GetConnectionCredentials"));
    ask << owner;
    auto *pending = new QDBusPendingCallWatcher(connection_.asyncCall(ask), this);
    const quint64 generation = generation_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, generation, owner] {
        pending->deleteLater();
        const QDBusMessage reply = pending->reply();
        QVariantMap credentials;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            credentials = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
        bool uidKnown = false, pidKnown = false;
        const uint uid = credentials.value(QStringLiteral("UnixUserID")).toUInt(&uidKnown);
        const uint pid = credentials.value(QStringLiteral("ProcessID")).toUInt(&pidKnown);
        ownerChecked(generation, owner, uidKnown && uid == ::getuid(), pidKnown ? qint64(pid) : 0);
    });
    releaseHeld();
}

void CPDistributedMessagingCenter::ownerChecked(quint64 generation, const QString &owner, bool sameUser, qint64 pid)
{
    if (generation != generation_ || owner_.sender != owner)
        return; // the name changed hands meanwhile
    owner_.known = Owner::Known::Checked;
    owner_.sameUser = sameUser;
    owner_.pid = pid;
    owner_.trusted = sameUser && pid > 0 && trusted_ && trusted_->process && trusted_->process->is(pid);
    releaseHeld();
}

void CPDistributedMessagingCenter::askOwnerAgain()
{
    if (reasking_ || !trusted_ || !trusted_->process)
        return;
    reasking_ = true;
    const quint64 heldBefore = nextHeldSeq_;
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << trusted_->name;
    auto *pending = new QDBusPendingCallWatcher(connection_.asyncCall(ask), this);
    const quint64 generation = generation_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, generation, heldBefore] {
        pending->deleteLater();
        reasking_ = false;
        if (generation != generation_)
            return releaseHeld(); // the owner changed meanwhile: that answer is newer
        const QDBusPendingReply<QString> reply = *pending;
        const QString owner = reply.isValid() ? reply.value() : QString();
        if (!owner.isEmpty())
            return ownerChanged(owner);
        // Still nobody: what waited from before the question came from no owner.
        while (!held_.empty() && held_.front().seq < heldBefore) {
            rv::MessageOrigin origin;
            origin.sender = held_.front().sender;
            const Held message = std::move(held_.front());
            held_.pop_front();
            refuse(message.messageName, origin);
        }
        releaseHeld();
    });
}

void CPDistributedMessagingCenter::releaseHeld()
{
    while (!held_.empty()) {
        rv::MessageOrigin origin;
        const Verdict verdict = senderIsTrusted(held_.front().sender, origin);
        if (verdict == Verdict::Wait) {
            if (owner_.known == Owner::Known::Nobody)
                askOwnerAgain();
            return; // in order: the rest waits behind it
        }
        const Held message = std::move(held_.front());
        held_.pop_front();
        if (verdict == Verdict::Heard)
            deliver(message.messageName, message.userInfo, origin);
        else
            refuse(message.messageName, origin);
    }
}

void CPDistributedMessagingCenter::setRefusalHandler(RefusalHandler handler)
{
    std::lock_guard guard(lock_);
    refused_ = std::move(handler);
}

CPDistributedMessagingCenter::Verdict CPDistributedMessagingCenter::senderIsTrusted(const QString &sender,
                                                                                    rv::MessageOrigin &origin) const
{
    origin.sender = sender;
    if (!trusted_)
        return Verdict::Heard; // an open centre
    if (!trusted_->process || sender.isEmpty())
        return Verdict::Refused;
    switch (owner_.known) {
    case Owner::Known::NotYet:
        return Verdict::Wait;
    case Owner::Known::Nobody:
        return Verdict::Wait; // unless the bus, asked again, says nobody still

    case Owner::Known::Checking:
    case Owner::Known::Checked:
        break;
    }
    // The bus tells every change of the name's owner before it passes on anything the new
    // owner sent: a sender that is not the owner known now does not own it.
    origin.ownsTrustedName = owner_.sender == sender;
    if (!origin.ownsTrustedName)
        return Verdict::Refused;
    if (owner_.known == Owner::Known::Checking)
        return Verdict::Wait;
    origin.pid = owner_.pid;
    origin.sameUser = owner_.sameUser;
    return owner_.trusted ? Verdict::Heard : Verdict::Refused;
}

void CPDistributedMessagingCenter::refuse(const QString &messageName, const rv::MessageOrigin &origin)
{
    ++refusedMessages_;
    RefusalHandler refused;
    {
        std::lock_guard guard(lock_);
        refused = refused_;
    }
    if (!refused)
        return;
    // A flood of refusals is told once a second, with how many there were.
    if (lastRefusalReport_.isValid() && !lastRefusalReport_.hasExpired(kRefusalReportIntervalMs)) {
        ++unreportedRefusals_;
        return;
    }
    lastRefusalReport_.start();
    const int also = std::exchange(unreportedRefusals_, 0);
    refused(rv::text::printable(messageName, kMaxLoggedNameChars), origin, also);
}

void CPDistributedMessagingCenter::deliver(const QString &messageName, const QByteArray &userInfo,
                                           const rv::MessageOrigin &origin)
{
    if (userInfo.size() > kMaxMessageBytes)
        return;
    Handler handler;
    {
        std::lock_guard guard(lock_);
        auto it = handlers_.find(messageName);
        if (it == handlers_.end())
            return;
        handler = it->second;
    }
    QVariantMap info;
    if (!userInfo.isEmpty()) {
        const std::optional<QVariant> parsed = rv::plist::fromData(userInfo);
        if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
            return; // not a dictionary: not a message of this centre
        info = parsed->toMap();
    }
    handler(messageName, info, origin);
}

void CPDistributedMessagingCenter::Message(const QString &messageName, const QByteArray &userInfo)
{
    // Sender first, size next, parse last: nobody else gets to make us parse anything.
    if (!calledFromDBus())
        return; // only a peer on the bus sends messages
    const QString sender = message().service();
    rv::MessageOrigin origin;
    switch (senderIsTrusted(sender, origin)) {
    case Verdict::Heard:
        if (!held_.empty())
            break; // behind what waits, in order
        deliver(messageName, userInfo, origin);
        return;
    case Verdict::Refused:
        refuse(messageName, origin);
        return;
    case Verdict::Wait:
        break;
    }
    // Waits for what the bus says of the owner, behind what waits already. A message too large
    // is dropped whoever sent it; past the bound, the newest are.
    if (userInfo.size() > kMaxMessageBytes)
        return;
    if (held_.size() >= kMaxHeldMessages) {
        origin.sender = sender;
        refuse(messageName, origin);
        return;
    }
    held_.push_back({sender, messageName, userInfo, nextHeldSeq_++});
    releaseHeld();
}

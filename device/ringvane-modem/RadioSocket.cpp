// The radio's Unix socket: how ModemManager reaches it (a virtual port of its test profile).
#include "LinkServer.h"
#include "Radio.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rv::modem {

// Owns the descriptor whatever happens: the socket takes it, or it is closed here. The socket is
// queued before the signal goes out, because a slot connected directly may call
// nextPendingConnection() at once.
bool LinkServer::adopt(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return false;
    }
    local_.append(socket);
    Q_EMIT newConnection();
    return true;
}

bool LinkServer::hasPendingConnections() const
{
    return !local_.isEmpty() || QTcpServer::hasPendingConnections();
}

QTcpSocket *LinkServer::nextPendingConnection()
{
    if (!local_.isEmpty())
        return local_.takeFirst();
    return QTcpServer::hasPendingConnections() ? QTcpServer::nextPendingConnection() : nullptr;
}

namespace {

// Reads errno, so call it before anything that may change it; listenLocal() builds its message
// before it closes the descriptor.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool Radio::listenLocal(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // The name has to be shorter than sun_path, so that the zeroed structure leaves a terminating
    // null after the copied bytes.
    if (path.isEmpty() || name.size() >= qsizetype(sizeof(address.sun_path))) {
        *error = QStringLiteral("cannot listen on %1: not a usable socket path").arg(path);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    address.sun_family = AF_UNIX;
    // Only a socket of ours left by a radio that died is taken over; never another file.
    struct stat existing {};
    // lstat() looks at the entry itself, so a symbolic link is refused, even one that leads to a
    // socket of this user.
    if (::lstat(name.constData(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            *error = QStringLiteral("cannot listen on %1: something else is there").arg(path);
            return false;
        }
        ::unlink(name.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, systemError());
        return false;
    }
    // The socket file is the user's alone from the start (bind honours the umask).
    const mode_t previous = ::umask(0177);
    // The umask 0177 takes 0777 down to 0600. It belongs to the whole process, so it is put back
    // before the result is looked at.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::listen(fd, 4) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, systemError());
        ::close(fd);
        return false;
    }
    localFd_ = fd;
    localPath_ = path;
    // closeLocal() compares this inode before it removes the file.
    if (::lstat(name.constData(), &existing) == 0)
        localInode_ = existing.st_ino;
    localNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(localNotifier_, &QSocketNotifier::activated, this, [this] {
        // Several connections may wait behind one activation, so this accepts until accept4()
        // fails, which for the non-blocking descriptor includes an empty queue.
        for (;;) {
            const int link = ::accept4(localFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (link < 0)
                return;
            if (!static_cast<LinkServer *>(server_)->adopt(link))
                logLine("radio: could not take a connection on its socket");
        }
    });
    logLine("radio listening on %s (far end answers %s)", name.constData(),
            options_.autoAnswerMs < 0 ? "never"
                                      : QStringLiteral("after %1 ms").arg(options_.autoAnswerMs).toLocal8Bit().constData());
    return true;
}

QString Radio::socketPath() const
{
    return localPath_;
}

void Radio::closeLocal()
{
    // A second call, or one without a listening socket, ends here. Below, the notifier goes before
    // the descriptor it watches is closed.
    if (localFd_ < 0)
        return;
    delete localNotifier_;
    localNotifier_ = nullptr;
    ::close(localFd_);
    localFd_ = -1;
    // Only if it is still our socket: a radio started after us may have taken the path over.
    struct stat existing {};
    const QByteArray name = QFile::encodeName(localPath_);
    if (::lstat(name.constData(), &existing) == 0 && S_ISSOCK(existing.st_mode) && existing.st_ino == localInode_)
        ::unlink(name.constData());
}

} // namespace rv::modem

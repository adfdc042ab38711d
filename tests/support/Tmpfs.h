#pragma once
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testing_support {

// A small tmpfs over a folder for the test's life: a disk that can be filled to the last byte,
// and given room again. Mounting needs root and a mount namespace that allows it; a test skips
// with why() when mounted() is false.
class Tmpfs {
public:
    explicit Tmpfs(const QString &folder) : folder_(QFile::encodeName(folder))
    {
        mounted_ = ::mount("tmpfs", folder_.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128k,mode=0755") == 0;
        if (!mounted_)
            why_ = QString::fromLocal8Bit(strerror(errno));
    }
    ~Tmpfs()
    {
        if (mounted_)
            ::umount2(folder_.constData(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;

    bool mounted() const { return mounted_; }
    QString why() const { return why_; }

    // Takes every free block with the file "filler"; true once a write is refused for lack of space.
    bool fill() const
    {
        const int fd = ::open(filler().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'x');
        ssize_t n = 0;
        while ((n = ::write(fd, block.constData(), block.size())) > 0) {
        }
        const bool full = n < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Gives back what fill() took.
    bool makeRoom() const { return ::unlink(filler().constData()) == 0; }

private:
    QByteArray filler() const { return folder_ + "/filler"; }

    QByteArray folder_;
    bool mounted_ = false;
    QString why_;
};

} // namespace testing_support

#include "foundation/ProgramLog.h"

#include <QFile>
#include <QMessageLogContext>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace rv::log {

namespace {

// Read by the handler on any thread (Qt's D-Bus thread logs too).
std::atomic<int> g_fileDescriptor{STDERR_FILENO};
std::atomic<bool> g_customPattern{false};

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

// One write per message, so the lines of threads and processes sharing the file never mix.
void writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to report a failing log
        data += n;
        left -= n;
    }
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray lines = g_customPattern ? (qFormatLogMessage(type, context, message) + QLatin1Char('\n')).toLocal8Bit()
                                             : formatLines(type, context.category, message, QDateTime::currentDateTime());
    writeAll(g_fileDescriptor, lines);
}

} // namespace

QByteArray formatLines(QtMsgType type, const char *category, const QString &message, const QDateTime &when)
{
    // ISO 8601 with the offset, so lines of different zones still order.
    const QByteArray prefix = when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs).toLatin1() + ' ' +
                              levelName(type) + ' ' + (category && *category ? category : "default") + ": ";
    const QByteArray text = message.toLocal8Bit();
    QByteArray out;
    qsizetype start = 0;
    for (;;) {
        qsizetype end = text.indexOf('\n', start);
        const bool last = end < 0;
        if (last && start > 0 && start == text.size())
            break; // a message that ends in a line break adds no empty line
        if (last)
            end = text.size();
        out += prefix;
        out.append(text.constData() + start, end - start);
        out += '\n';
        if (last)
            break;
        start = end + 1;
    }
    return out;
}

void installProgramLog()
{
    g_customPattern = qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
    qInstallMessageHandler(handler);
}

bool redirectProgramLog(const QString &file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // The previous file stays open: another thread may be writing a line to it right now.
    g_fileDescriptor.store(fd);
    return true;
}

bool keepPreviousLog(const QString &path)
{
    if (!QFile::exists(path))
        return true;
    const QString previous = path + QStringLiteral(".1");
    QFile::remove(previous);
    return QFile::rename(path, previous);
}

} // namespace rv::log

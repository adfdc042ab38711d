#include "Logger.h"

#include "foundation/BundleIdentity.h"
#include "foundation/DeviceRoot.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line stays unindented because describe has already placed it. Each level of nesting
// passes through here again, so inner lines gain four spaces per level.
QString indentLines(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('\n'), QLatin1String("\n    "));
    return out;
}

} // namespace

// Recurses into lists and maps. A list of 1 and "a" becomes "(", then "1," and "a" on indented
// lines of their own, then ")"; an empty list is "()" and an empty map "{}".
QString Logger::describe(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("(null)");
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString s = value.toString();
        // A null string prints as "(null)", while an empty but non-null one prints as nothing.
        return s.isNull() ? QStringLiteral("(null)") : s;
    }
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        QString out = QStringLiteral("(");
        for (qsizetype i = 0; i < list.size(); ++i) {
            out += QLatin1String(i ? ",\n    " : "\n    ");
            out += indentLines(describe(list.at(i)));
        }
        out += QLatin1String(list.isEmpty() ? ")" : "\n)");
        return out;
    }
    case QMetaType::QVariantMap: {
        // QVariantMap iterates in key order, so equal maps give the same text.
        const QVariantMap map = value.toMap();
        QString out = QStringLiteral("{");
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            out += QLatin1String("\n    ") + it.key() + QLatin1String(" = ") + indentLines(describe(it.value())) +
                   QLatin1Char(';');
        out += QLatin1String(map.isEmpty() ? "}" : "\n}");
        return out;
    }
    default:
        return value.toString();
    }
}

// Doubles use QString's default of six significant digits, so 1234567.0 reads 1.23457e+06.
QString LogArg::text() const
{
    if (auto s = std::get_if<QString>(&v_))
        return s->isNull() ? QStringLiteral("(null)") : *s;
    if (auto i = std::get_if<qint64>(&v_))
        return QString::number(*i);
    if (auto u = std::get_if<quint64>(&v_))
        return QString::number(*u);
    if (auto d = std::get_if<double>(&v_))
        return QString::number(*d);
    return Logger::describe(std::get<QVariant>(v_));
}

// Unsigned values above the signed range turn negative here, but their bits survive: the largest
// quint64 becomes -1, which "%u" prints as the original number again. Doubles lose their fraction,
// and text that is not a number gives 0.
qint64 LogArg::toInt() const
{
    if (auto i = std::get_if<qint64>(&v_))
        return *i;
    if (auto u = std::get_if<quint64>(&v_))
        return static_cast<qint64>(*u);
    if (auto d = std::get_if<double>(&v_))
        return static_cast<qint64>(*d);
    if (auto s = std::get_if<QString>(&v_))
        return s->toLongLong();
    // QVariant is the only alternative left at this point, so std::get cannot throw.
    return std::get<QVariant>(v_).toLongLong();
}

double LogArg::toDouble() const
{
    if (auto d = std::get_if<double>(&v_))
        return *d;
    if (auto i = std::get_if<qint64>(&v_))
        return static_cast<double>(*i);
    if (auto u = std::get_if<quint64>(&v_))
        return static_cast<double>(*u);
    if (auto s = std::get_if<QString>(&v_))
        return s->toDouble();
    return std::get<QVariant>(v_).toDouble();
}

// Walks the format once, copying literal runs and replacing each conversion with the next
// argument. "%@ took %.1f s" with "Call" and 2.5 gives "Call took 2.5 s". Missing arguments print
// as "(null)" or zero, and surplus ones are ignored.
QString Logger::formatMessage(const char *format, std::initializer_list<LogArg> args)
{
    QString out;
    if (!format)
        return out;
    const LogArg *next = args.begin();
    auto take = [&]() -> const LogArg * { return next != args.end() ? next++ : nullptr; };
    const char *p = format;
    // Start of the text not yet copied; it has to move past each conversion, or the specifier
    // itself would appear in the output.
    const char *literal = p;
    auto flushLiteral = [&](const char *end) {
        if (end > literal)
            out += QString::fromUtf8(literal, end - literal);
    };
    while (*p) {
        if (*p != '%') {
            ++p;
            continue;
        }
        flushLiteral(p);
        const char *spec = p++;
        // "%%" uses up no argument.
        if (*p == '%') {
            out += QLatin1Char('%');
            literal = ++p;
            continue;
        }
        // flags, width, precision
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        // Length modifiers are skipped and left out of flags, since integers are held as 64 bits
        // whatever the caller passed. "%5ld" is therefore rebuilt as "%5lld".
        const char *lengthStart = p;
        while (*p && std::strchr("hlLqjzt", *p))
            ++p;
        const char conv = *p;
        if (!conv) {
            literal = spec; // a dangling '%' stays as written
            break;
        }
        ++p;
        literal = p;
        const QByteArray flags(spec, static_cast<int>(lengthStart - spec)); // "%" + flags/width/precision
        // Taken before the conversion is examined, so an unknown one also uses up an argument and
        // later ones stay aligned.
        const LogArg *arg = take();
        // Bounds numeric output only: snprintf cuts a longer result to 127 characters, while text
        // arguments bypass the buffer.
        char buf[128];
        switch (conv) {
        case '@':
            out += arg ? arg->text() : QStringLiteral("(null)");
            break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
            const QByteArray f = flags + "ll" + conv;
            std::snprintf(buf, sizeof buf, f.constData(), static_cast<long long>(arg ? arg->toInt() : 0));
            out += QString::fromUtf8(buf);
            break;
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
            const QByteArray f = flags + conv;
            std::snprintf(buf, sizeof buf, f.constData(), arg ? arg->toDouble() : 0.0);
            out += QString::fromUtf8(buf);
            break;
        }
        case 's':
        default:
            out += arg ? arg->text() : QStringLiteral("(null)");
            break;
        }
    }
    flushLiteral(p);
    return out;
}

Logger::Logger(QString path, qint64 maxFileBytes) : path_(std::move(path)), maxFileBytes_(maxFileBytes) {}

void Logger::enable()
{
    sharedInstance().setEnableLogging(true);
}

void Logger::logData(const char *format, const QByteArray &data)
{
    Logger &logger = sharedInstance();
    if (!logger.enableLogging())
        return;
    QString text = QString::fromUtf8(data);
    // No bytes is empty text, not an absent value ("(null)").
    if (text.isNull())
        text = QStringLiteral("");
    // Bytes that are not UTF-8 still make an entry, with a marker in their place.
    if (text.contains(QChar::ReplacementCharacter) && !data.contains("\xEF\xBF\xBD"))
        text = QStringLiteral("(undecodable data, %1 bytes)").arg(data.size());
    logger.logMessage(formatMessage(format, {LogArg(text)}));
}

QString Logger::path() const
{
    return path_.isEmpty() ? rv::devicePath(QLatin1String(rv::paths::kLog)) : path_;
}

void Logger::logMessage(const QString &message)
{
    if (!enableLogging())
        return;
    const QByteArray file = QFile::encodeName(path());
    QByteArray entry;
    entry.reserve(message.size() + 96);
    entry += kSeparator;
    entry += message.toUtf8();
    entry += "\n\n";
    entry += rv::mainBundleIdentifier().toUtf8();
    entry += "\n\n";

    int fd = openForAppend(entry);
    if (fd < 0)
        return; // dropped, as the caller never learns of log failures
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size + entry.size() > maxFileBytes_) {
        // Full: the file becomes the previous one and a new one is begun. Processes that find it
        // full at once take turns; only the one that still finds this file at the path rolls it.
        const QByteArray previous = QFile::encodeName(previousPath());
        ::flock(fd, LOCK_EX);
        struct stat now;
        bool rolled = false;
        if (::lstat(file.constData(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
            rolled = ::rename(file.constData(), previous.constData()) == 0;
            if (!rolled && ::ftruncate(fd, 0) == 0) // cannot be renamed: start it over in place
                entry.prepend(kHeader);
        } else {
            rolled = true; // another process rolled it meanwhile
        }
        ::flock(fd, LOCK_UN);
        if (rolled) {
            ::close(fd);
            fd = openForAppend(entry);
            if (fd < 0)
                return;
        }
    }
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const char *data = entry.constData();
        qsizetype left = entry.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= n;
        }
    }
    ::close(fd);
}

// The log sits in a world-writable folder: never follow a planted link, never truncate or
// replace a file we cannot open, and write each entry with one append so entries of two
// processes never interleave. Opened without blocking: a FIFO planted at the path would
// otherwise hold every logging thread until someone read it; fstat then refuses it. A file
// created here gets the header in front of the entry.
int Logger::openForAppend(QByteArray &entry) const
{
    const QByteArray file = QFile::encodeName(path());
    constexpr int kOpen = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(file.constData(), kOpen);
    if (fd < 0 && errno == ENOENT) {
        const int flags = kOpen | O_CREAT | O_EXCL;
        fd = ::open(file.constData(), flags, 0600);
        if (fd < 0 && errno == ENOENT && QDir().mkpath(QFileInfo(path()).absolutePath()))
            fd = ::open(file.constData(), flags, 0600);
        if (fd >= 0)
            entry.prepend(kHeader);
        else if (errno == EEXIST) // another process created it first
            fd = ::open(file.constData(), kOpen);
    }
    return fd;
}

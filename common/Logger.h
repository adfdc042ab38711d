#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <initializer_list>
#include <variant>

// One argument of a log format. "%@" prints any of them in its textual form; the printf
// conversions take the matching kind.
class LogArg {
public:
    LogArg(const QString &s) : v_(s) {}
    LogArg(const char *s) : v_(s ? QString::fromUtf8(s) : QString()) {}
    LogArg(const QByteArray &b) : v_(QString::fromUtf8(b)) {}
    LogArg(const QStringList &l) : v_(QVariant(l)) {}
    LogArg(const QVariant &v) : v_(v) {}
    LogArg(const QVariantMap &m) : v_(QVariant(m)) {}
    LogArg(const QVariantList &l) : v_(QVariant(l)) {}
    LogArg(bool b) : v_(static_cast<qint64>(b)) {}
    LogArg(int i) : v_(static_cast<qint64>(i)) {}
    LogArg(long i) : v_(static_cast<qint64>(i)) {}
    LogArg(long long i) : v_(static_cast<qint64>(i)) {}
    LogArg(unsigned i) : v_(static_cast<quint64>(i)) {}
    LogArg(unsigned long i) : v_(static_cast<quint64>(i)) {}
    LogArg(unsigned long long i) : v_(static_cast<quint64>(i)) {}
    LogArg(double d) : v_(d) {}

    QString text() const;        // the "%@" form
    qint64 toInt() const;
    double toDouble() const;

private:
    std::variant<QString, qint64, quint64, double, QVariant> v_;
};

// The system's diagnostic log: one plain-text file shared by every process, off unless the
// user turns it on. With logging off a log call is one flag test.
class Logger {
public:
    // Past this size the file is rolled over to one previous file (the path with ".1" added),
    // so a diagnostic file never fills the phone's disk: at most twice this, and one entry, is kept.
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;

    // An empty path means the log file under the device root, resolved at each write.
    explicit Logger(QString path = {}, qint64 maxFileBytes = kMaxFileBytes);
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Inline so that a log call with logging off stays one flag test, with no call made.
    static Logger &sharedInstance()
    {
        static Logger *logger = new Logger; // never destroyed: log calls may come from late threads
        return *logger;
    }
    static void enable();

    template <class... Args>
    static void log(const char *format, const Args &...args)
    {
        Logger &logger = sharedInstance();
        if (!logger.enableLogging()) [[likely]]
            return;
        logger.logMessage(formatMessage(format, {LogArg(args)...}));
    }
    // The bytes decoded as UTF-8 in place of the format's "%@".
    static void logData(const char *format, const QByteArray &data);

    void setEnableLogging(bool on) { enableLogging_.store(on, std::memory_order_relaxed); }
    bool enableLogging() const { return enableLogging_.load(std::memory_order_relaxed); }
    void logMessage(const QString &message);

    QString path() const;
    QString previousPath() const { return path() + QLatin1String(".1"); }

    static QString formatMessage(const char *format, std::initializer_list<LogArg> args);
    // The textual form of a value, as "%@" prints it.
    static QString describe(const QVariant &value);

    static constexpr auto kHeader = "Ringvane Pro 2.2-3 Log File\n";
    static constexpr auto kSeparator = "****************************************\n";

private:
    int openForAppend(QByteArray &entry) const;

    std::atomic<bool> enableLogging_{false};
    QString path_;
    qint64 maxFileBytes_;
};

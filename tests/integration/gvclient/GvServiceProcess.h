#pragma once
// Runs the gv-service binary for a test and speaks its control interface.
#include "http/CurlTransport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <memory>

#include <csignal>
#include <sys/prctl.h>

#include <gtest/gtest.h>

namespace testing_support {

class GvServiceProcess {
public:
    ~GvServiceProcess() { stop(); }

    // Writes the accounts file into `dir` and starts the service with its state beside it.
    bool startWithAccounts(const QString &binary, const QString &dir, const QByteArray &accounts)
    {
        // A short write counts as failure, so the service is never started on a cut-off accounts
        // file. The close flushes the buffer before the child process reads it.
        QFile config(dir + QStringLiteral("/accounts.json"));
        if (!config.open(QIODevice::WriteOnly) || config.write(accounts) != accounts.size())
            return false;
        config.close();
        return start(binary, dir + QStringLiteral("/state"), config.fileName());
    }

    // Starts on a free port with its CA in stateDir; false when it did not come up.
    bool start(const QString &binary, const QString &stateDir, const QString &configFile = {},
               const QStringList &moreArgs = {})
    {
        stateDir_ = stateDir;
        QDir().mkpath(stateDir);
        const QString ready = stateDir + QStringLiteral("/ready");
        QFile::remove(ready);
        QStringList args{QStringLiteral("--state-dir"), stateDir, QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--ready-file"), ready};
        if (!configFile.isEmpty())
            args << QStringLiteral("--config") << configFile;
        args << moreArgs;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        // A test that dies without its destructors (a sanitizer halting it) must not leave the
        // service holding the test runner's output pipe open.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start(binary, args);
        if (!process_.waitForStarted(10000))
            return false;
        for (int i = 0; i < 600 && process_.state() == QProcess::Running; ++i) { // ~30 s for a first CA
            QFile f(ready);
            if (f.open(QIODevice::ReadOnly)) {
                baseUrl_ = QString::fromUtf8(f.readAll()).trimmed();
                if (!baseUrl_.isEmpty())
                    break;
            }
            QThread::msleep(50);
        }
        if (baseUrl_.isEmpty())
            return false;
        rv::CurlTransport::Options o;
        o.caFile = caFile();
        control_ = std::make_unique<rv::CurlTransport>(o);
        return true;
    }

    // May be called repeatedly: the destructor calls it again, and a process that is not running
    // ends it early. The polite request gets 8 s before the kill, which gets 2 s more.
    void stop()
    {
        control_.reset();
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(8000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }

    QString baseUrl() const { return baseUrl_; }
    QString caFile() const { return stateDir_ + QStringLiteral("/ca.pem"); }

    QJsonObject get(const QString &path) const { return call("GET", path, {}); }
    QJsonObject post(const QString &path, const QJsonObject &body = {}) const { return call("POST", path, body); }

    void reset() const
    {
        EXPECT_TRUE(post(QStringLiteral("/_control/reset")).value(QStringLiteral("ok")).toBool()) << "gv-service did not reset";
    }
    // Zero means "not given" for status and delayMs, and the field is then left out of the
    // request.
    bool fault(const QString &endpoint, const QString &kind, int count = 1, int status = 0, int delayMs = 0) const
    {
        QJsonObject f{{"endpoint", endpoint}, {"kind", kind}, {"count", count}};
        if (status)
            f.insert(QStringLiteral("status"), status);
        if (delayMs)
            f.insert(QStringLiteral("delayMs"), delayMs);
        return post(QStringLiteral("/_control/fault"), f).value(QStringLiteral("ok")).toBool();
    }
    QJsonArray requests() const { return get(QStringLiteral("/_control/requests")).value(QStringLiteral("requests")).toArray(); }
    // The -1 tells a failed or incomplete answer from a true count of zero.
    int connections() const { return get(QStringLiteral("/_control/requests")).value(QStringLiteral("connections")).toInt(-1); }
    // "METHOD endpoint" per logged request.
    QStringList trail() const
    {
        QStringList out;
        for (const QJsonValue &r : requests())
            out << r[QStringLiteral("method")].toString() + QLatin1Char(' ') + r[QStringLiteral("endpoint")].toString();
        return out;
    }

private:
    // The HTTP status is not examined. A body that is not a JSON object gives an empty object,
    // which callers read as false, -1 or an empty array.
    QJsonObject call(const char *method, const QString &path, const QJsonObject &body) const
    {
        if (!control_)
            return {};
        rv::HttpRequest req;
        req.method = method;
        req.url = baseUrl_ + path;
        if (req.method == "POST") {
            req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        rv::HttpResponse r = control_->send(req);
        // The service closes an idle kept-alive connection after a few seconds; a request that
        // meets it closing is sent again (every control request may be repeated).
        if (!r.received)
            r = control_->send(req);
        return QJsonDocument::fromJson(r.body).object();
    }

    QProcess process_;
    QString stateDir_;
    QString baseUrl_;
    std::unique_ptr<rv::CurlTransport> control_;
};

} // namespace testing_support

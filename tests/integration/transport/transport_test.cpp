// The transport's pool of kept-alive connections, seen from the service's side: which
// connection carried each request, and that no request went out twice.
#include "GvServiceProcess.h"
#include "http/CurlTransport.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

using testing_support::GvServiceProcess;

namespace {

constexpr int kServerKeepAliveSeconds = 1;

// Sockets this process holds open, whatever holds them.
int openSockets()
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        std::array<char, 64> target{};
        const QByteArray path = fds.filePath(fd).toLocal8Bit();
        if (::readlink(path.constData(), target.data(), target.size() - 1) > 0 &&
            std::string_view(target.data()).starts_with("socket:"))
            ++count;
    }
    return count;
}

// Whether a connection of this machine to `port` is still up: the client side of one the server
// closed is in CLOSE_WAIT. Every test's service has a port of its own.
bool connectedTo(int port)
{
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the heading
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 4)
                continue;
            const QByteArray remote = fields[2];
            bool ok = false;
            const int remotePort = remote.mid(remote.lastIndexOf(':') + 1).toInt(&ok, 16);
            if (ok && remotePort == port && fields[3] == "01") // ESTABLISHED
                return true;
        }
    }
    return false;
}

class TransportPool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        service_ = new GvServiceProcess;
        // The service closes idle connections after a second, so a test can meet one it closed.
        ASSERT_TRUE(service_->start(QStringLiteral(GV_SERVICE_PATH), dir_->filePath(QStringLiteral("state")), {},
                                    {QStringLiteral("--keep-alive-timeout"), QString::number(kServerKeepAliveSeconds)}));
    }
    static void TearDownTestSuite()
    {
        delete service_;
        delete dir_;
        service_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(service_, nullptr);
        service_->reset();
    }

    std::unique_ptr<rv::CurlTransport> transport(int maxIdle = 4, long idleTimeoutMs = 60000) const
    {
        rv::CurlTransport::Options o;
        o.caFile = service_->caFile();
        o.maxIdleConnections = maxIdle;
        o.idleTimeoutMs = idleTimeoutMs;
        return std::make_unique<rv::CurlTransport>(o);
    }

    // A plain request; any answer will do, what counts is the connection that carried it.
    static rv::HttpResponse billing(rv::CurlTransport &t)
    {
        rv::HttpRequest r;
        r.url = service_->baseUrl() + QStringLiteral("/voice/b/0/m/billing");
        return t.send(r);
    }

    // Runs `work` on `n` threads at once and waits for all.
    static void onThreads(int n, const std::function<void(int)> &work)
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back(work, i);
        for (std::thread &t : threads)
            t.join();
    }

    static GvServiceProcess *service_;
    static QTemporaryDir *dir_;
};

GvServiceProcess *TransportPool::service_ = nullptr;
QTemporaryDir *TransportPool::dir_ = nullptr;

// Each dial runs on a worker thread of its own: the connection must outlive the worker.
TEST_F(TransportPool, ConnectionOutlivesTheThreadThatOpenedIt)
{
    auto t = transport();
    std::atomic<int> received{0};
    for (int i = 0; i < 5; ++i)
        onThreads(1, [&](int) { received += billing(*t).received; });
    EXPECT_EQ(received.load(), 5);
    EXPECT_EQ(service_->requests().size(), 5);
    EXPECT_EQ(service_->connections(), 1);
    EXPECT_EQ(t->idleConnections(), 1);
}

// Requests at the same time never share a handle; the pool keeps only its allowance after.
TEST_F(TransportPool, ConcurrentRequestsEachGetTheirOwnConnection)
{
    auto t = transport(/*maxIdle=*/2);
    // Slow answers keep all four in flight together.
    ASSERT_TRUE(service_->fault(QStringLiteral("/voice/b/0/m/billing"), QStringLiteral("slow"), 4, 0, 1000));
    std::atomic<int> received{0};
    std::latch start(4);
    onThreads(4, [&](int) {
        start.arrive_and_wait();
        received += billing(*t).received;
    });
    EXPECT_EQ(received.load(), 4);
    EXPECT_EQ(service_->connections(), 4);
    EXPECT_EQ(t->idleConnections(), 2);

    // The next request takes one of the two kept.
    ASSERT_TRUE(billing(*t).received);
    EXPECT_EQ(service_->connections(), 4);
    EXPECT_EQ(service_->requests().size(), 5);
}

// A connection the server closed while it idled in the pool is replaced before the request is
// sent: the request goes out once, on a new connection, and succeeds.
TEST_F(TransportPool, ConnectionClosedByTheServerIsReplacedWithoutResending)
{
    auto t = transport();
    ASSERT_TRUE(billing(*t).received);
    ASSERT_EQ(t->idleConnections(), 1);
    // The service hangs up once the connection has idled its keep-alive time.
    const int port = QUrl(service_->baseUrl()).port();
    ASSERT_GT(port, 0);
    QElapsedTimer waited;
    waited.start();
    while (connectedTo(port) && waited.elapsed() < 30000)
        QThread::msleep(20);
    ASSERT_FALSE(connectedTo(port)) << "the service did not close the idle connection";
    ASSERT_EQ(t->idleConnections(), 1) << "the pool still holds the connection the service closed";
    const rv::HttpResponse second = billing(*t);
    EXPECT_TRUE(second.received) << second.error.toStdString();
    EXPECT_EQ(service_->requests().size(), 2);
    EXPECT_EQ(service_->connections(), 2);
}

// The pool closes what has idled for its time; a later request opens a new connection.
TEST_F(TransportPool, IdleConnectionsAreClosedAfterTheIdleTime)
{
    auto t = transport(4, /*idleTimeoutMs=*/150);
    const int before = openSockets();
    ASSERT_TRUE(billing(*t).received);
    ASSERT_GT(openSockets(), before) << "the connection is kept for the next request";
    // Nobody touches the transport: the connection still goes once it has idled long enough.
    QElapsedTimer waited;
    waited.start();
    while (openSockets() > before && waited.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_EQ(openSockets(), before);
    EXPECT_EQ(t->idleConnections(), 0);
    ASSERT_TRUE(billing(*t).received);
    EXPECT_EQ(service_->connections(), 2);
}

// A transport that keeps nothing opens a connection per request and holds none afterwards.
TEST_F(TransportPool, NoPoolMeansAConnectionPerRequest)
{
    auto t = transport(/*maxIdle=*/0);
    ASSERT_TRUE(billing(*t).received);
    ASSERT_TRUE(billing(*t).received);
    EXPECT_EQ(t->idleConnections(), 0);
    EXPECT_EQ(service_->connections(), 2);
}

} // namespace

// The certificates are read once per process and shared by every new connection, yet a CA file
// that changes is read again: a connection trusts exactly what the file holds when it opens.
TEST_F(TransportPool, NewConnectionsTrustWhatTheCaFileHoldsNow)
{
    QTemporaryDir caDir;
    const QString ca = caDir.filePath(QStringLiteral("ca.pem"));
    QFile service(service_->caFile());
    ASSERT_TRUE(service.open(QIODevice::ReadOnly));
    const QByteArray serviceCa = service.readAll();
    QFile system(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
    const QByteArray otherCas = system.open(QIODevice::ReadOnly) ? system.readAll() : QByteArray();

    struct Step {
        const char *what;
        QByteArray contents;
        bool trusted;
    };
    const Step steps[] = {
        {"the service's CA", serviceCa, true},
        {"only other CAs", otherCas, false},
        {"an empty file", QByteArray(), false},
        {"the service's CA again", serviceCa, true},
    };
    rv::CurlTransport::Options o;
    o.caFile = ca;
    o.maxIdleConnections = 0; // a new connection, with its TLS setup, for every request
    for (const Step &step : steps) {
        if (step.contents.isEmpty() && std::string_view(step.what) == "only other CAs")
            continue; // no system bundle on this machine
        // A transport of its own: a TLS session kept from a trusted connection would be resumed
        // without the chain being checked again.
        rv::CurlTransport t(o);
        QFile file(ca + QStringLiteral(".new"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(step.contents);
        file.close();
        ASSERT_TRUE(QFile::remove(ca) || !QFile::exists(ca));
        ASSERT_TRUE(QFile::rename(ca + QStringLiteral(".new"), ca));
        for (int i = 0; i < 2; ++i) // the second connection meets the store the first one read
            EXPECT_EQ(billing(t).received, step.trusted) << step.what;
    }
}

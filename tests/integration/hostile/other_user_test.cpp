// Another user of the same machine (uid nobody, through setpriv) against what listens on
// loopback: the web-service emulator's control interface and the radio. Loopback reaches every
// user; only a peer of the service's own user is served. Skipped, with the reason, where this
// test cannot act as another user (it needs root and setpriv).
#include "GvServiceProcess.h"
#include "Radio.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string_view>

#include <unistd.h>

namespace {

constexpr auto kStranger = "65534"; // nobody

bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Why this test cannot act as another user, or nothing.
QString cannotActAsAnotherUser()
{
    if (::geteuid() != 0)
        return QStringLiteral("acting as another user needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv (util-linux) is not installed");
    return QString();
}

struct Result {
    int status = -1;
    QByteArray out;
};

// Runs `script` under bash as the stranger, serving this process's event loop meanwhile (the
// radio answers on it).
Result asStranger(const QString &script)
{
    QProcess p;
    p.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(QLatin1String(kStranger)),
                                        QStringLiteral("--regid=%1").arg(QLatin1String(kStranger)), QStringLiteral("--clear-groups"),
                                        QStringLiteral("bash"), QStringLiteral("-c"), script});
    if (!p.waitForStarted())
        return {};
    pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 30000);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput() + p.readAllStandardError()};
}

// The stranger asks the control interface, with curl (the certificate from the test's CA is
// not what it checks here: -k).
TEST(OtherUser, GetsNothingFromTheServiceControlInterfaceAndTheJournalHoldsNoPassword)
{
    if (const QString why = cannotActAsAnotherUser(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        GTEST_SKIP() << "curl is not installed";
    QTemporaryDir dir;
    testing_support::GvServiceProcess service;
    ASSERT_TRUE(service.start(QStringLiteral(GV_SERVICE_PATH), dir.filePath(QStringLiteral("state"))));
    // A login as the phone sends it: the demo account's password in the form.
    const Result login = asStranger(QStringLiteral("curl -sk -o /dev/null -w '%{http_code}' --data 'Email=demo&Passwd=s3cret&service=grandcentral&source=Tidekit' %1/accounts/ClientLogin")
                                        .arg(service.baseUrl()));
    EXPECT_EQ(login.out, "200") << "the service itself answers everyone";

    struct Case {
        const char *method;
        const char *path;
    } cases[] = {{"GET", "/_control/requests"}, {"GET", "/_control/callbacks"}, {"POST", "/_control/reset"},
                 {"POST", "/_control/expire"}, {"POST", "/_control/fault"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Result r = asStranger(QStringLiteral("curl -sk -X %1 -H 'Content-Type: application/json' --data-binary '{}' "
                                                   "-w '\\n%{http_code}' %2%3")
                                        .arg(QLatin1String(c.method), service.baseUrl(), QLatin1String(c.path)));
        EXPECT_TRUE(r.out.endsWith("\n403")) << r.out.constData();
        EXPECT_FALSE(r.out.contains("s3cret"));
        EXPECT_FALSE(r.out.contains("ClientLogin"));
    }
    // The owner is served, and the journal shows the login without its password.
    const QJsonArray requests = service.requests();
    ASSERT_EQ(requests.size(), 1) << "nothing the stranger sent reset the journal";
    EXPECT_EQ(requests[0][QStringLiteral("body")].toString(),
              QStringLiteral("Email=demo&Passwd=********&service=grandcentral&source=Tidekit"));
}

// The stranger reaches the radio's port first and sends what oFono would: it is hung up on
// unanswered, and the line is still free for oFono of the radio's own user.
TEST(OtherUser, CannotTakeTheRadioLineFirst)
{
    if (const QString why = cannotActAsAnotherUser(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    rv::modem::RadioOptions options;
    options.imsi = QStringLiteral("001019999999999");
    options.autoAnswerMs = -1;
    rv::modem::Radio radio(options);
    QString error;
    ASSERT_TRUE(radio.listen(0, &error)) << error.toStdString();
    const Result stranger = asStranger(QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 || exit 9; printf 'AT+CIMI\\r' >&3; "
                                                      "printf 'ATD19005550199;\\r' >&3; timeout 5 cat <&3; exit 0")
                                           .arg(radio.port()));
    EXPECT_EQ(stranger.status, 0) << stranger.out.constData();
    EXPECT_FALSE(stranger.out.contains("OK")) << stranger.out.constData();
    EXPECT_FALSE(stranger.out.contains(options.imsi.toLatin1())) << stranger.out.constData();
    EXPECT_FALSE(radio.linked());

    QTcpSocket ofono;
    ofono.connectToHost(QStringLiteral("127.0.0.1"), radio.port());
    ASSERT_TRUE(pumpUntil([&] { return radio.linked(); }));
    ofono.write("AT+CIMI\r");
    QByteArray answer;
    ASSERT_TRUE(pumpUntil([&] {
        answer += ofono.readAll();
        return answer.endsWith("OK\r\n");
    }));
    EXPECT_TRUE(answer.contains(options.imsi.toLatin1())) << answer.constData();
}

// A transport failure is told as such by the tool, with the transport's reason; only an
// answer that refuses the login is told as a wrong user name or password.
TEST(TransportReason, TheToolSaysWhyTheServiceCannotBeReached)
{
    QTemporaryDir dir;
    testing_support::GvServiceProcess service;
    ASSERT_TRUE(service.start(QStringLiteral(GV_SERVICE_PATH), dir.filePath(QStringLiteral("state"))));
    testing_support::GvServiceProcess other; // another CA
    ASSERT_TRUE(other.start(QStringLiteral(GV_SERVICE_PATH), dir.filePath(QStringLiteral("other"))));
    QTcpServer closed; // a port where nobody answers once it is closed again
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString deadUrl = QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();

    struct Case {
        const char *what;
        QString url;
        QString ca;
        const char *password;
        QStringList says;
    } cases[] = {
        {"a certificate from another CA", service.baseUrl(), other.caFile(), "s3cret",
         {QStringLiteral("cannot be reached"), QStringLiteral("certificate")}},
        {"nothing listening", deadUrl, service.caFile(), "s3cret", {QStringLiteral("cannot be reached"), QStringLiteral("connect")}},
        {"a wrong password", service.baseUrl(), service.caFile(), "wrong",
         {QStringLiteral("did not accept the user name and password")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RINGVANE_ROOT"), root.path());
        env.insert(QStringLiteral("RINGVANE_GV_BASE_URL"), c.url);
        env.insert(QStringLiteral("RINGVANE_GV_CA_FILE"), c.ca);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(RINGVANE_CLI_PATH), {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("username"),
                                                       QStringLiteral("demo")});
        ASSERT_TRUE(tool.waitForFinished(30000));
        tool.start(QStringLiteral(RINGVANE_CLI_PATH), {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("password"),
                                                       QLatin1String(c.password)});
        ASSERT_TRUE(tool.waitForFinished(30000));
        tool.start(QStringLiteral(RINGVANE_CLI_PATH), {QStringLiteral("gv"), QStringLiteral("login")});
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitCode(), 1);
        const QString err = QString::fromUtf8(tool.readAllStandardError());
        for (const QString &part : c.says)
            EXPECT_TRUE(err.contains(part, Qt::CaseInsensitive)) << err.toStdString();
        if (c.password != std::string_view("wrong"))
            EXPECT_FALSE(err.contains(QLatin1String("user name and password"))) << err.toStdString();
    }
}

} // namespace

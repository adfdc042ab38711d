// The radio's AT side on its own: the command lines oFono's drivers send, the answers, the call
// states AT+CLCC reports, and when it dares to speak unasked. oFono itself drives it in
// tests/integration/ofono.
#include "AtCommand.h"
#include "Radio.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

namespace {

using rv::modem::AtCommand;
using rv::modem::Radio;
using rv::modem::RadioOptions;
using Form = AtCommand::Form;

// The radio runs in this same thread, so its timers and sockets only move while events are
// processed here; a plain sleep would stall it. The condition is checked before the clock, so one
// that already holds returns true without touching the event loop. It is called again on each
// round, and may itself send commands or read from a socket.
bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(AtCommandLine, SplitsBasicAndExtendedCommands)
{
    // Each line is paired with the commands expected from it, in order. A bare AT is valid and
    // holds none. A semicolon splits extended commands but not inside quotes, and the quotes stay
    // in the arguments. D takes the whole rest of the line, its closing semicolon included, while
    // E0V1 falls apart into E with 0 and V with 1.
    const struct {
        const char *line;
        QList<AtCommand> commands;
    } cases[] = {
        {"AT", {}},
        {"at+clcc", {{"+CLCC", Form::Action, {}}}},
        {"AT+CPIN?", {{"+CPIN", Form::Query, {}}}},
        {"AT+CREG=?", {{"+CREG", Form::Test, {}}}},
        {"AT+CRSM=192,12258", {{"+CRSM", Form::Set, "192,12258"}}},
        {"AT+CSCS=\"G;SM\"", {{"+CSCS", Form::Set, "\"G;SM\""}}},
        {"AT+VTS=1;+VTS=#", {{"+VTS", Form::Set, "1"}, {"+VTS", Form::Set, "#"}}},
        {"ATD+442079460000;", {{"D", Form::Action, "+442079460000;"}}},
        {"ATE0V1", {{"E", Form::Action, "0"}, {"V", Form::Action, "1"}}},
        {"ATA", {{"A", Form::Action, {}}}},
        {"AT%CPI=3", {{"%CPI", Form::Set, "3"}}},
    };
    for (const auto &c : cases) {
        const auto parsed = rv::modem::parseCommandLine(c.line);
        // An assertion rather than an expectation, because the next line dereferences the
        // optional.
        ASSERT_TRUE(parsed.has_value()) << c.line;
        EXPECT_EQ(*parsed, c.commands) << c.line;
    }
    // Malformed lines give no value at all, which keeps them apart from the empty list a bare AT
    // gives. One missing closing quote is enough to refuse the line.
    for (const char *bad : {"", "A", "XT+CLCC", "AT+", "AT+CSCS=\"GSM", "AT+CLCC!", "AT~"})
        EXPECT_FALSE(rv::modem::parseCommandLine(bad).has_value()) << bad;
}

// GoogleTest builds a new fixture for every test, so each starts with a radio that has no calls,
// no history and default settings.
class RadioTest : public ::testing::Test {
protected:
    // With -1 the far end never picks up by itself, so an outgoing call stays unanswered until a
    // test calls answerOutgoing. The 50 ms is the silence the radio wants before it speaks
    // unasked; waits in the tests are sized against it.
    RadioOptions options()
    {
        RadioOptions o;
        o.imsi = QStringLiteral("001019999999999");
        o.autoAnswerMs = -1;
        o.quietMs = 50;
        return o;
    }
    Radio radio{options()};

    // Goes straight to the radio without a link, so the full answer comes back at once and no
    // events are processed.
    QByteArray run(const char *line) { return radio.execute(line); }
    // The +CLCC lines, one per call.
    QByteArray clcc()
    {
        QByteArray out = run("AT+CLCC");
        EXPECT_TRUE(out.endsWith("\r\nOK\r\n")) << out.toStdString();
        // The six bytes are the closing OK with its line ends. Two calls leave \r\nA\r\n\r\nB\r\n
        // here; the doubled line end between them becomes a bar first, then the outer ones go,
        // giving A|B. Stripping single line ends first would lose the border between calls.
        // Without calls the result is empty.
        out.chop(6);
        out.replace("\r\n\r\n", "|");
        out.replace("\r\n", "");
        return out;
    }
    // The newest call is last in the history. With no calls the index is -1, for which value()
    // returns an empty map instead of reading out of bounds.
    QVariantMap lastCall() { return radio.history().value(radio.history().size() - 1); }
};

TEST_F(RadioTest, AnswersWhatOfonoAsksWhileItBringsTheModemUp)
{
    // The rows run in order on one radio, and some depend on earlier ones: CFUN? reads back the 4
    // set just before, and CFUN=1 then restores full function; CREG=2 is the first 2 in the CREG?
    // answer; COPS=3,2 selects the numeric operator format, so 00101 comes back, the first five
    // digits of the IMSI.
    const struct {
        const char *command;
        const char *answer;
    } cases[] = {
        {"AT", "\r\nOK\r\n"},
        {"AT+CGMI", "\r\nRingvane\r\n\r\nOK\r\n"},
        {"AT+CIMI", "\r\n001019999999999\r\n\r\nOK\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CRSM=192,28421", "\r\n+CRSM: 106,130\r\n\r\nOK\r\n"},
        {"AT+CSCS=\"GSM\"", "\r\nOK\r\n"},
        {"AT+CFUN=4", "\r\nOK\r\n"},
        {"AT+CFUN?", "\r\n+CFUN: 4\r\n\r\nOK\r\n"},
        {"AT+CFUN=1", "\r\nOK\r\n"},
        {"AT+CREG=2", "\r\nOK\r\n"},
        {"AT+CREG?", "\r\n+CREG: 2,1\r\n\r\nOK\r\n"},
        {"AT+COPS=3,2", "\r\nOK\r\n"},
        {"AT+COPS?", "\r\n+COPS: 0,2,\"00101\"\r\n\r\nOK\r\n"},
        {"AT+VTD?", "\r\n+VTD: 1\r\n\r\nOK\r\n"},
        {"AT+CRC=1;+CLIP=1;+COLP=1", "\r\nOK\r\n"},
        {"AT+CLCC", "\r\nOK\r\n"},
        {"AT+CLCC=?", "\r\nOK\r\n"}, // ModemManager polls +CLCC only when this is answered
        // EF-ICCID: 8900101, the subscriber digits 9999999999 and 00, in swapped nibbles padded with F.
        {"AT+CRSM=176,12258,0,0,10", "\r\n+CRSM: 144,0,\"980001919999999909F0\"\r\n\r\nOK\r\n"},
        {"AT+CPBS=?", "\r\nERROR\r\n"},     // no phone book
        {"AT+VTS=1", "\r\nERROR\r\n"},      // no call to key it on
        {"ATA", "\r\nERROR\r\n"},           // nothing rings
        {"ATD12125551212", "\r\nERROR\r\n"}, // a data call
        {"ATD1212555121x;", "\r\nERROR\r\n"},
        {"AT+CFUN=7", "\r\nERROR\r\n"},
        {"garbage", "\r\nERROR\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.command), QByteArray(c.answer)) << c.command;
}

TEST_F(RadioTest, DialledCallRingsIsAnsweredKeysTonesAndIsHungUp)
{
    ASSERT_EQ(run("ATD+12125551212;"), "\r\nOK\r\n");
    // The fields are call id, direction (0 for outgoing), state, mode, conference flag, number and
    // number type. The state goes from 2 (dialling) through 3 (alerting) to 0 (active) in this
    // test. The type is 145 for a number with a plus and 129 for one without.
    EXPECT_EQ(clcc(), "+CLCC: 1,0,2,0,0,\"+12125551212\",145");
    EXPECT_EQ(run("ATD16465550000;"), "\r\nERROR\r\n") << "one call is set up at a time";
    // Dialling turns into alerting only as events are processed. The pattern takes in the mode and
    // conference fields after the 3, so a 3 elsewhere in the line cannot match.
    ASSERT_TRUE(pumpUntil([&] { return clcc().contains(",3,0,0,"); })) << "the far end rings";

    const QString path = lastCall().value(QStringLiteral("path")).toString();
    // A path that belongs to no call is refused, and the real call is left as it was for the next
    // step.
    EXPECT_FALSE(radio.answerOutgoing(QLatin1String(rv::modem::kControlPath) + QStringLiteral("/call99")).ok());
    ASSERT_TRUE(radio.answerOutgoing(path).ok());
    EXPECT_EQ(clcc(), "+CLCC: 1,0,0,0,0,\"+12125551212\",145");
    // Three commands on one line share a single OK. The last tone comes in quotes, yet the log
    // holds only the bare #. Keyed back to back, the tones show no pause between them.
    EXPECT_EQ(run("AT+VTS=1;+VTS=2;+VTS=\"#\""), "\r\nOK\r\n");
    EXPECT_EQ(radio.tones(path).message, QStringLiteral("12#"));

    EXPECT_EQ(run("AT+CHUP"), "\r\nOK\r\n");
    EXPECT_EQ(clcc(), "");
    // A call that has ended leaves the AT+CLCC list but stays in the history, with every state it
    // went through.
    const QVariantMap call = lastCall();
    EXPECT_EQ(call.value(QStringLiteral("number")).toString(), QStringLiteral("+12125551212"));
    EXPECT_EQ(call.value(QStringLiteral("direction")).toString(), QStringLiteral("outgoing"));
    EXPECT_EQ(call.value(QStringLiteral("states")).toStringList(),
              (QStringList{"dialing", "alerting", "active", "disconnected"}));
    EXPECT_FALSE(call.value(QStringLiteral("startTime")).toString().isEmpty());
    EXPECT_EQ(run("ATD16465550000;"), "\r\nOK\r\n");
    EXPECT_EQ(clcc(), "+CLCC: 1,0,2,0,0,\"16465550000\",129") << "the lowest free call id again";
}

TEST_F(RadioTest, HoldsReleasesAndSwapsCallsAsCHLDAsks)
{
    ASSERT_EQ(run("ATD111;"), "\r\nOK\r\n");
    // No events have been processed since the dialling, so this answers a call that is still in
    // the dialling state, without waiting for it to ring.
    ASSERT_TRUE(radio.answerOutgoing(lastCall().value(QStringLiteral("path")).toString()).ok());
    ASSERT_EQ(run("ATD222;"), "\r\nOK\r\n");
    EXPECT_EQ(clcc(), "+CLCC: 1,0,1,0,0,\"111\",129|+CLCC: 2,0,2,0,0,\"222\",129") << "dialling holds the first";
    ASSERT_TRUE(radio.answerOutgoing(lastCall().value(QStringLiteral("path")).toString()).ok());
    EXPECT_EQ(run("ATD333;"), "\r\nERROR\r\n") << "one active and one held call at most";

    // CHLD=2 swaps the two calls: 111 goes from held to active and 222 the other way, each keeping
    // its id.
    EXPECT_EQ(run("AT+CHLD=2"), "\r\nOK\r\n");
    EXPECT_EQ(clcc(), "+CLCC: 1,0,0,0,0,\"111\",129|+CLCC: 2,0,1,0,0,\"222\",129");
    // The first digit is the operation and the second the call id: 12 releases call 2, and 19 is
    // refused because there is no call 9.
    EXPECT_EQ(run("AT+CHLD=12"), "\r\nOK\r\n");
    EXPECT_EQ(clcc(), "+CLCC: 1,0,0,0,0,\"111\",129");
    EXPECT_EQ(run("AT+CHLD=19"), "\r\nERROR\r\n");
    EXPECT_EQ(run("AT+CHLD=3"), "\r\nERROR\r\n") << "no conferences";
    // Only call 1 is left and it is active; releasing it with no held call to take over leaves the
    // list empty.
    EXPECT_EQ(run("AT+CHLD=1"), "\r\nOK\r\n");
    EXPECT_EQ(clcc(), "");
}

// oFono's side of the link: reads what the radio says, in whole lines.
class Ofono {
public:
    explicit Ofono(quint16 port)
    {
        // The system completes the connection to a listening port before the radio has accepted
        // it, so being connected here does not mean being linked. Tests pump until linked() holds
        // before they send.
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Everything received so far.
    QByteArray received()
    {
        // Processing events also lets the radio read and answer. The text adds up across calls, so
        // a comparison covers everything since the last time got was cleared.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        got += socket.readAll();
        return got;
    }
    QTcpSocket socket;
    QByteArray got;
};

TEST_F(RadioTest, SpeaksUnaskedOnlyBetweenAnswersAndAfterAQuietMoment)
{
    QString error;
    // Port 0 lets the system choose a free port, which port() then gives to the clients.
    ASSERT_TRUE(radio.listen(0, &error)) << error.toStdString();
    Ofono ofono(radio.port());
    ASSERT_TRUE(pumpUntil([&] { return radio.linked(); }));
    // CRC=1 makes the ring read +CRING: VOICE and CLIP=1 adds the caller's number, the two lines
    // expected further down.
    ofono.send("AT+CRC=1;+CLIP=1\r");
    ASSERT_TRUE(pumpUntil([&] { return ofono.received().endsWith("OK\r\n"); }));

    // A command half sent when the call comes in: its answer goes first, the ring after it.
    ofono.send("AT+CL");
    ASSERT_TRUE(radio.incomingCall(QStringLiteral("16465550000")).ok());
    EXPECT_EQ(radio.incomingCall(QStringLiteral("12125550000")).error, QStringLiteral("org.ofono.Error.InProgress"));
    QDeadlineTimer settle(300); // several quiet times: nothing may come while the command is open
    // The condition is only the passing of 300 ms, six times the quiet time, so the result is not
    // checked. What follows still sees just the OK of the earlier command.
    pumpUntil([&] { return settle.hasExpired(); }, 1000);
    EXPECT_EQ(ofono.received(), "\r\nOK\r\n");
    ofono.send("CC\r");
    ASSERT_TRUE(pumpUntil([&] { return ofono.received().contains("+CLIP:"); }));
    EXPECT_EQ(ofono.received(), "\r\nOK\r\n"
                                "\r\n+CLCC: 1,1,4,0,0,\"16465550000\",129\r\n\r\nOK\r\n"
                                "\r\n+CRING: VOICE\r\n\r\n+CLIP: \"16465550000\",129\r\n");

    // Answered and then ended by the far end: with no call being set up, oFono only learns it
    // from NO CARRIER.
    ofono.got.clear();
    ofono.send("ATA\r");
    ASSERT_TRUE(pumpUntil([&] { return ofono.received().endsWith("OK\r\n"); }));
    ASSERT_TRUE(radio.remoteHangup(lastCall().value(QStringLiteral("path")).toString()).ok());
    ASSERT_TRUE(pumpUntil([&] { return ofono.received().contains("NO CARRIER"); }));
    EXPECT_EQ(ofono.received(), "\r\nOK\r\n\r\nNO CARRIER\r\n");
    EXPECT_EQ(lastCall().value(QStringLiteral("states")).toStringList(), (QStringList{"incoming", "active", "disconnected"}));

    // Nobody else takes the line over while oFono holds it.
    Ofono intruder(radio.port());
    // The second client may well connect at first; the radio then closes it, which is the state
    // waited for. The first link must survive that.
    ASSERT_TRUE(pumpUntil([&] { return intruder.socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(radio.linked());

    // oFono dropping the link (powered off) ends the calls on it.
    ofono.send("ATD16465550000;\r");
    // The text kept from before ends in NO CARRIER, so this wait can only be met by the new OK.
    ASSERT_TRUE(pumpUntil([&] { return ofono.received().endsWith("OK\r\n"); }));
    ofono.socket.disconnectFromHost();
    ASSERT_TRUE(pumpUntil([&] { return !radio.linked(); }));
    EXPECT_EQ(lastCall().value(QStringLiteral("states")).toStringList().last(), QStringLiteral("disconnected"));
    EXPECT_EQ(radio.incomingCall(QStringLiteral("16465550000")).error, QStringLiteral("org.ofono.Error.Failed"))
        << "nobody to ring without oFono";

    // Powered again: the next connection is oFono's.
    Ofono again(radio.port());
    ASSERT_TRUE(pumpUntil([&] { return radio.linked(); }));
    again.send("AT+CLCC\r");
    ASSERT_TRUE(pumpUntil([&] { return again.received() == "\r\nOK\r\n"; }));
}

// ModemManager's virtual port: a Unix socket whose file is the user's alone; the link carries
// the same AT conversation, one link at a time, and the socket goes with the radio.
TEST_F(RadioTest, ListensOnAUnixSocketOfTheUsersOwn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("radio"));
    QString error;
    {
        QFile planted(path);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    }
    // An ordinary file at the path makes listening fail, and the file must survive the attempt.
    EXPECT_FALSE(radio.listenLocal(path, &error)) << "a file that is not a socket of ours stays";
    EXPECT_TRUE(QFile::exists(path));
    QFile::remove(path);

    {
        // This radio lives only in the inner block, so its destructor runs before the check that
        // the socket file is gone.
        Radio other(options());
        ASSERT_TRUE(other.listenLocal(path, &error)) << error.toStdString();
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                  QFile::Permissions());
    }
    EXPECT_FALSE(QFileInfo::exists(path)) << "the socket goes with its radio";

    ASSERT_TRUE(radio.listenLocal(path, &error)) << error.toStdString();
    QLocalSocket modemManager;
    modemManager.connectToServer(path);
    ASSERT_TRUE(modemManager.waitForConnected(5000));
    ASSERT_TRUE(pumpUntil([&] { return radio.linked(); }));
    QByteArray got;
    // Sends one line and waits for either final result, so a refused command shows up in the
    // comparison instead of as a timeout. Lines end in \r\n here and in \r alone in the TCP test;
    // the radio takes both.
    const auto exchange = [&](const QByteArray &line) {
        got.clear();
        modemManager.write(line + "\r\n");
        modemManager.flush();
        return pumpUntil([&] {
            got += modemManager.readAll();
            return got.endsWith("OK\r\n") || got.endsWith("ERROR\r\n");
        });
    };
    ASSERT_TRUE(exchange("ATE0"));
    EXPECT_EQ(got, "\r\nOK\r\n");
    ASSERT_TRUE(exchange("ATD2125551212;"));
    EXPECT_EQ(got, "\r\nOK\r\n");
    ASSERT_TRUE(exchange("AT+CLCC"));
    EXPECT_EQ(got, "\r\n+CLCC: 1,0,2,0,0,\"2125551212\",129\r\n\r\nOK\r\n");

    QLocalSocket intruder;
    intruder.connectToServer(path);
    ASSERT_TRUE(pumpUntil([&] { return intruder.state() == QLocalSocket::UnconnectedState; }))
        << "one link at a time";
    EXPECT_TRUE(radio.linked());

    modemManager.disconnectFromServer();
    ASSERT_TRUE(pumpUntil([&] { return !radio.linked(); }));
    EXPECT_EQ(lastCall().value(QStringLiteral("states")).toStringList().last(), QStringLiteral("disconnected"))
        << "the link going ends its calls";
}

TEST_F(RadioTest, HearsPausesBetweenTonesKeyedAfterAGap)
{
    // Arguments are the tones, the start in ms and the length of each tone. The gap counts from
    // the end of the previous tones: 4321# starts at 2000 and ends at 2500, so the 2 at 4600 comes
    // 2100 ms later and gets a comma. The eight tones from 6800 end at 7600, only 100 ms before
    // the next group, which joins them.
    rv::modem::ToneLog log;
    log.connected(0);
    log.key(QStringLiteral("4321#"), 2000, 100); // after the first pause
    log.key(QStringLiteral("2"), 4600, 100);     // the PIN's tones took 500 ms, then a pause
    log.key(QStringLiteral("01144207"), 6800, 100);
    log.key(QStringLiteral("9460000#"), 7700, 100); // right after the previous eight
    EXPECT_EQ(log.text(), QStringLiteral(",4321#,2,011442079460000#"));

    // A radio told to hear only longer gaps as pauses (--tone-pause 2500).
    rv::modem::ToneLog longer;
    // With a limit of 2500 ms the first tone at 1500 is no pause. It ends at 1600, so the next at
    // 3500 follows after 1900 ms, still none; that one ends at 3600, and 6200 is 2600 ms later,
    // which gives the comma.
    longer.connected(0, 2500);
    longer.key(QStringLiteral("1"), 1500, 100);  // a slow first tone, no pause
    longer.key(QStringLiteral("2"), 3500, 100);  // 1.9 s after it: still none
    longer.key(QStringLiteral("3"), 6200, 100);  // 2.6 s: a pause
    EXPECT_EQ(longer.text(), QStringLiteral("12,3"));
}

} // namespace

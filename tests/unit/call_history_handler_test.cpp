/*
 * Drives CallHistoryHandler with an in-memory phone and checks which number a call shows while
 * live and afterwards. A test records a pending GV call, lets the phone dial or receive, and
 * drains the main loop so that status and history notifications reach the handler. A match moves
 * the target number into the display cache under the call's identifier; once the call ends with a
 * start time, it moves on to the history file under that time. The last tests cover loading that
 * file when it is too long or broken.
 */
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVNoteView.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "foundation/PropertyList.h"
#include "uikit/UIApplication.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>

#include <gtest/gtest.h>

using testing_support::FakePlatform;

namespace {

const QString kTarget = QStringLiteral("12125551212");
const QString kAccess = QStringLiteral("18005550199");
const QString kGVNumber = QStringLiteral("16465550000");

class RecordingApplication final : public rv::UIApplication {
public:
    void suspend() override { suspends.fetch_add(1); }
    std::atomic<int> suspends{0};
};

// The phone application: an in-memory telephony whose notifications reach the handler on the
// test's main loop, as the host wires them.
class CallHistoryTest : public ::testing::Test {
protected:
    // The observers look up handler when a notification is delivered, so a test may replace the
    // handler and later notifications go to the new one. SetUp must have filled it before the
    // first drain.
    CallHistoryTest()
    {
        rv::connectTelephony(*phone, center);
        center.addObserver(QLatin1String(kCTCallStatusChangeNotification),
                           [this](const QString &, const QVariantMap &info) { handler->answerGVCallback(info); });
        center.addObserver(QLatin1String(kCTCallHistoryRecordAddNotification),
                           [this](const QString &, const QVariantMap &info) { handler->addHistorySubstitutionRecord(info); });
    }

    void SetUp() override { handler = makeHandler(); }

    // Each handler built here shares the phone, note, application and history path, so a second
    // one behaves like a restarted process: empty memory, same file.
    std::unique_ptr<CallHistoryHandler> makeHandler()
    {
        CallHistoryCollaborators with;
        with.telephony = phone;
        with.note = &note;
        with.application = &app;
        with.dismissCurrentAlert = [this] { ++dismissals; };
        return std::make_unique<CallHistoryHandler>(nullptr, p.services, with);
    }

    // Reserves the record first and fills it in second, the order a dial follows.
    // testAndSetPendingGVCall returns whether the record was already taken, so false means this
    // caller now holds it.
    void pend(DialMode mode, const QString &target, const QString &access)
    {
        ASSERT_FALSE(handler->testAndSetPendingGVCall());
        handler->setPendingCallType(mode, target, access);
    }

    QString address(const CTCallRef &call) { return handler->CTCallCopyAddressWithCallInfo(nullptr, call); }
    QVariantMap historyFile() const { return rv::plist::readDictionary(p.services.historyPath).value_or(QVariantMap()); }

    // Members are destroyed in reverse order, so the handler goes first and the platform, which
    // the center and note point into, goes last.
    FakePlatform p;
    double now = 41.9;
    // The clock reads now at the moment it is asked, so a test moves time by assigning to now.
    std::shared_ptr<rv::InMemoryTelephonyBackend> phone =
        std::make_shared<rv::InMemoryTelephonyBackend>([this] { return now; });
    rv::TelephonyCenter center{&p.mainLoop};
    GVNoteView note{&p.alerts, [] { return QStringLiteral("$1.00"); }, [](QObject *, const char *) {}};
    RecordingApplication app;
    int dismissals = 0;
    std::unique_ptr<CallHistoryHandler> handler;
};

} // namespace

TEST_F(CallHistoryTest, OrdinaryCallWithIdleRecordShowsItsOwnNumberAndWritesNothing)
{
    const CTCallRef call = phone->dial(QStringLiteral("+1 (212) 555-0000"));
    p.mainLoop.drain();
    // The number comes back with its original formatting, not in canonical form.
    EXPECT_EQ(address(call), QStringLiteral("+1 (212) 555-0000"));
    phone->connect(call);
    phone->hangUp(call);
    p.mainLoop.drain();
    EXPECT_EQ(address(call), QStringLiteral("+1 (212) 555-0000"));
    EXPECT_FALSE(QFileInfo::exists(p.services.historyPath));
    EXPECT_TRUE(note.gvCallDisplayInfo().isNull());
    EXPECT_EQ(dismissals, 0);
}

TEST_F(CallHistoryTest, DirectDialShowsTheTargetLiveThenFromHistoryByStartTime)
{
    pend(kDialModeGVDirect, kTarget, kAccess);
    // The phone reports the access number in its own formatting.
    const CTCallRef call = phone->dial(QStringLiteral("1 (800) 555-0199"));

    // Nothing has been drained yet, so this look does the matching itself: 1 (800) 555-0199
    // reduces to the pending 18005550199. The match uses up the record, closes the alert, and
    // fills the cache and the note, as the next lines check.
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(handler->displayCache(), (QHash<QString, QString>{{call->callID(), kTarget}}));
    EXPECT_EQ(note.gvCallDisplayInfo(),
              QStringLiteral("Dial Type: GV Direct Dial\nAccess Number: 18005550199\nMost Recent Balance: $1.00"));

    // Later looks find the record idle and answer from the display cache.
    p.mainLoop.drain();
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(dismissals, 1);

    phone->connect(call); // start time 41.9 s
    phone->hangUp(call);
    p.mainLoop.drain();
    // The key is the start time cut to whole seconds, so 41.9 gives 41 and not 42.
    const QVariantMap expected{{QStringLiteral("41"), kTarget}};
    EXPECT_EQ(handler->historyCacheSaved(), expected);
    EXPECT_EQ(historyFile(), expected);
    // The identifier entry is dropped once the history holds the number, so the next look has to
    // find it by start time.
    EXPECT_TRUE(handler->displayCache().isEmpty());
    EXPECT_TRUE(note.gvCallDisplayInfo().isNull());
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(app.suspends.load(), 0);

    // A new process reads the substitution back from the file.
    std::unique_ptr<CallHistoryHandler> restarted = makeHandler();
    // This handler has an empty display cache and no pending record, which leaves the file as the
    // source of the answer.
    EXPECT_EQ(restarted->CTCallCopyAddressWithCallInfo(nullptr, call), kTarget);
}

TEST_F(CallHistoryTest, GVCallNeverLookedAtWhileLiveIsMatchedWhenItsRecordIsAdded)
{
    pend(kDialModeGVOffline, kTarget, kAccess);
    const CTCallRef call = phone->dial(QStringLiteral("+18005550199"));
    phone->connect(call);
    phone->hangUp(call);
    // Only the history record reaches the handler.
    handler->addHistorySubstitutionRecord(QVariantMap{{QLatin1String(kCTCall), QVariant::fromValue(call)}});
    // The main loop was not drained, so no status change was handled. Adding the record therefore
    // has to match the access number and store the target in one step.
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(historyFile(), (QVariantMap{{QStringLiteral("41"), kTarget}}));
}

TEST_F(CallHistoryTest, ReservedRecordIsClearedByTheCarrierCallAndNothingIsStored)
{
    // Reserves the record without a mode or target, the state in which a carrier call is placed.
    ASSERT_FALSE(handler->testAndSetPendingGVCall());
    const CTCallRef call = phone->dial(QStringLiteral("12125550000"));
    p.mainLoop.drain(); // its first status change
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(address(call), QStringLiteral("12125550000"));
    EXPECT_TRUE(handler->displayCache().isEmpty());
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
    EXPECT_EQ(dismissals, 0);
}

TEST_F(CallHistoryTest, CallbackIsAnsweredOnlyFromTheGVNumberAndOnlyWithAutoAnswerOn)
{
    // Matching and answering are separate outcomes: the last row recognises the GV number and
    // shows the target, yet leaves the call ringing because auto-answer is off.
    struct Case {
        const char *name;
        bool autoAnswer;
        const char *caller;
        bool answered;
        bool matched;
    } cases[] = {
        {"auto-answer, GV number", true, "+1 646-555-0000", true, true},
        {"auto-answer, another caller", true, "+1 212-555-0000", false, false},
        {"no auto-answer, GV number", false, "16465550000", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handler is needed for each row, because the unmatched caller leaves its callback
        // record pending and the next pend() would find it taken.
        handler = makeHandler();
        handler->setAutoAnswerCallback(c.autoAnswer);
        pend(kDialModeGVCallback, kTarget, kGVNumber);
        const CTCallRef call = phone->receiveCall(QString::fromLatin1(c.caller));
        p.mainLoop.drain();
        EXPECT_EQ(call->state() == CTCallStateConnected, c.answered);
        EXPECT_EQ(handler->displayCache().contains(call->callID()), c.matched);
        EXPECT_EQ(handler->pendingDialMode(), c.matched ? kDialModeNone : kDialModeGVCallback);
        EXPECT_EQ(address(call), c.matched ? kTarget : QString::fromLatin1(c.caller));
        phone->hangUp(call);
        p.mainLoop.drain();
    }
}

TEST_F(CallHistoryTest, MatchAttemptWithTwoCurrentCallsSendsThePhoneToTheBackground)
{
    const CTCallRef first = phone->dial(QStringLiteral("12125550000"));
    phone->connect(first);
    // A held call still counts as current. It causes no suspend by itself, since no GV record was
    // pending to match against.
    phone->hold(first, true);
    p.mainLoop.drain();
    EXPECT_EQ(app.suspends.load(), 0);

    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef second = phone->dial(kAccess);
    p.mainLoop.drain();
    EXPECT_EQ(handler->displayCache().value(second->callID()), kTarget);
    // The second call was matched while the first was on hold, so two calls were current and the
    // phone is suspended exactly once.
    EXPECT_EQ(app.suspends.load(), 1);
}

TEST_F(CallHistoryTest, CallWithoutAStartTimeKeepsAnsweringByItsIdentifier)
{
    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef call = phone->dial(kAccess);
    p.mainLoop.drain();
    phone->hangUp(call); // never connected: no start time
    p.mainLoop.drain();
    // History is keyed by start time and this call has none, so the entry stays in the display
    // cache under the call's identifier instead of moving to the file.
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
    EXPECT_EQ(handler->displayCache().value(call->callID()), kTarget);
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(CallHistoryHandler::getCallTime(call), 0);
    // The call is over: the in-call note no longer lists it, so a later carrier call shows none.
    EXPECT_FALSE(note.hasDisplayInfo());
}

namespace {
// A file written by hand, so any rewrite (always XML without this comment) shows.
QByteArray handWrittenHistory(int entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- hand-written -->\n"
                     "<plist version=\"1.0\"><dict>\n";
    // Every key has nine digits, so the map's text order is also time order. Entry 0 is 100000000
    // with number 12125551000, and entry 599 is 100000599 with 12125551599.
    for (int i = 0; i < entries; ++i)
        xml += "<key>" + QByteArray::number(100000000 + i) + "</key><string>1212555" +
               QByteArray::number(1000 + i) + "</string>\n";
    return xml + "</dict></plist>\n";
}
} // namespace

TEST_F(CallHistoryTest, LoadingKeepsTheLatest500AndRewritesOnlyWhenItTrims)
{
    struct Case {
        int entries;
        int kept;
        bool rewritten;
    } cases[] = {{600, 500, true}, {500, 500, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries);
        QDir().mkpath(QFileInfo(p.services.historyPath).path());
        const QByteArray original = handWrittenHistory(c.entries);
        {
            // The inner scope closes the file, and so flushes it, before the new handler reads it.
            QFile f(p.services.historyPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(original);
        }
        handler = makeHandler();
        const QVariantMap loaded = handler->historyCacheSaved();
        ASSERT_EQ(loaded.size(), c.kept);
        // With 600 entries and 500 kept, the oldest 100 go and the first key left is 100000100.
        // With exactly 500 nothing goes and it stays 100000000.
        const int firstKept = 100000000 + c.entries - c.kept;
        EXPECT_EQ(loaded.firstKey(), QString::number(firstKept));
        EXPECT_EQ(loaded.lastKey(), QString::number(100000000 + c.entries - 1));

        QFile f(p.services.historyPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray onDisk = f.readAll();
        // Compares bytes, since a rewrite with equal contents would not show in the parsed
        // dictionary.
        EXPECT_EQ(onDisk != original, c.rewritten);
        EXPECT_EQ(historyFile(), loaded);

        // The kept entries answer by start time.
        const CTCallRef call = phone->dial(QStringLiteral("12125550000"));
        // The half second is cut off, so the call lands on the first kept key. After trimming 600
        // entries that key holds 12125551100, not the 12125550000 that was dialled.
        now = firstKept + 0.5;
        phone->connect(call);
        EXPECT_EQ(address(call), QStringLiteral("1212555") + QString::number(1000 + c.entries - c.kept));
        phone->hangUp(call);
        p.mainLoop.drain();
    }
}

TEST_F(CallHistoryTest, BrokenHistoryFileReadsAsEmptyAndIsReplacedOnTheFirstEntry)
{
    QDir().mkpath(QFileInfo(p.services.historyPath).path());
    {
        QFile f(p.services.historyPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Cut off after a key with no value, so the document cannot be parsed.
        f.write("<plist><dict><key>1</key>");
    }
    handler = makeHandler();
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef call = phone->dial(kAccess);
    phone->connect(call);
    phone->hangUp(call);
    p.mainLoop.drain();
    // The stored dictionary holds the new entry alone; nothing of the broken file, such as key 1,
    // is carried over.
    EXPECT_EQ(historyFile(), (QVariantMap{{QStringLiteral("41"), kTarget}}));
}

/*
 * Plays phone calls against a CallHistoryHandler and checks which number each call shows, what
 * reaches the history file and when the pending record is freed. A test announces a call first, by
 * reserving and filling the record or by handing over a message, and then dials or rings on the
 * in-memory phone. Notifications wait on the main loop until it is drained, but asking for an
 * address can make the match earlier. A matched target is kept under the call's identifier while
 * the call lives and is filed by start time once a connected call ends.
 */
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVNoteView.h"
#include "HistorySubstitutions.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "foundation/PropertyList.h"
#include "uikit/UIApplication.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>

#include <gtest/gtest.h>

using testing_support::FakePlatform;

namespace {

// The three numbers play different parts: the target is what the user wants to reach and should
// see, the access number is what is really dialled, and the last one is the caller of a call back.
const QString kTarget = QStringLiteral("12125551212");
const QString kAccess = QStringLiteral("18005550199");
const QString kGVNumber = QStringLiteral("16465550000");

// Counts the requests to suspend instead of acting on them, so a test can tell that exactly one
// was made.
class RecordingApplication final : public rv::UIApplication {
public:
    void suspend() override { suspends.fetch_add(1); }
    std::atomic<int> suspends{0};
};

// The phone application: an in-memory telephony whose notifications reach the handler on the
// test's main loop, as the host wires them.
class CallHistoryTest : public ::testing::Test {
protected:
    // Both observers look up the handler when a notification is delivered, not when they are
    // registered. That lets a test put a new handler in place and have it receive everything
    // drained afterwards, but a handler must exist before the first drain.
    CallHistoryTest()
    {
        rv::connectTelephony(*phone, center);
        center.addObserver(QLatin1String(kCTCallStatusChangeNotification),
                           [this](const QString &, const QVariantMap &info) { handler->answerGVCallback(info); });
        center.addObserver(QLatin1String(kCTCallHistoryRecordAddNotification),
                           [this](const QString &, const QVariantMap &info) { handler->addHistorySubstitutionRecord(info); });
    }

    void SetUp() override { handler = makeHandler(); }

    // Each handler gets the same services and so the same history path. Building another one
    // therefore works as a restart: the file is read again, while the pending record, the display
    // cache and the handed-over calls begin empty.
    std::unique_ptr<CallHistoryHandler> makeHandler()
    {
        CallHistoryCollaborators with;
        with.telephony = phone;
        with.note = &note;
        with.application = &app;
        with.dismissCurrentAlert = [this] { ++dismissals; };
        return std::make_unique<CallHistoryHandler>(p.services, with);
    }

    // Takes the record in the two steps the handler expects: reserve it, then fill in mode, target
    // and access number. A false result means the record was free and is now ours. A failed
    // assertion here leaves only this helper, not the calling test, so the test would go on
    // without its pending call.
    void pend(DialMode mode, const QString &target, const QString &access)
    {
        ASSERT_FALSE(handler->testAndSetPendingGVCall());
        handler->setPendingCallType(mode, target, access);
    }

    // This is more than a read. With a call pending, the first look at a matching call consumes
    // the record, closes the alert and fills the display cache, so where a test places it matters.
    QString address(const CTCallRef &call) { return handler->CTCallCopyAddressWithCallInfo(nullptr, call); }
    // A file that is absent or cannot be parsed gives an empty map, so comparing with a non-empty
    // map also proves that the file was written.
    QVariantMap historyFile() const { return rv::plist::readDictionary(p.services.historyPath).value_or(QVariantMap()); }

    // Declared first because the center and the note below keep pointers to its main loop and
    // alerts. Members are destroyed in reverse order, so the handler goes before everything it was
    // given.
    FakePlatform p;
    // The fraction is close to the next second on purpose: history keys are whole seconds cut
    // down, so 41.9 must be filed as "41", where rounding would give "42".
    double now = 41.9;
    // The clock reads the fixture's time at each call, so a test can move the time between
    // dialling and connecting to choose the start time.
    std::shared_ptr<rv::InMemoryTelephonyBackend> phone =
        std::make_shared<rv::InMemoryTelephonyBackend>([this] { return now; });
    rv::TelephonyCenter center{&p.mainLoop};
    GVNoteView note{&p.alerts, [] { return QStringLiteral("$1.00"); }, [](QObject *, const char *) {}};
    RecordingApplication app;
    int dismissals = 0;
    std::unique_ptr<CallHistoryHandler> handler;
};

} // namespace

// With nothing pending the number has to come back exactly as dialled, punctuation included, and
// no history file may be created, not even an empty one.
TEST_F(CallHistoryTest, OrdinaryCallWithIdleRecordShowsItsOwnNumberAndWritesNothing)
{
    const CTCallRef call = phone->dial(QStringLiteral("+1 (212) 555-0000"));
    p.mainLoop.drain();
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

    // Nothing has been drained yet, so this look itself makes the match. The punctuated 1 (800)
    // 555-0199 equals the pending 18005550199 once formatting is ignored, and the checks below are
    // all effects of this one line.
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(handler->displayCache(), (QHash<QString, QString>{{call->callID(), kTarget}}));
    EXPECT_EQ(note.gvCallDisplayInfo(),
              QStringLiteral("Dial Type: GV Direct Dial\nAccess Number: 18005550199\nMost Recent Balance: $1.00"));

    // Later looks find the record idle and answer from the display cache.
    p.mainLoop.drain();
    EXPECT_EQ(address(call), kTarget);
    // Still one: a call already in the display cache is answered without a second match, which
    // would have closed another alert.
    EXPECT_EQ(dismissals, 1);

    phone->connect(call); // start time 41.9 s
    phone->hangUp(call);
    p.mainLoop.drain();
    // The key is the start time as text, 41.9 cut to "41", and the value is the target rather than
    // the access number.
    const QVariantMap expected{{QStringLiteral("41"), kTarget}};
    EXPECT_EQ(handler->historyCacheSaved(), expected);
    EXPECT_EQ(historyFile(), expected);
    // The entry has moved from the call identifier to the start time. The address asked for below
    // can therefore only come from the saved history.
    EXPECT_TRUE(handler->displayCache().isEmpty());
    EXPECT_TRUE(note.gvCallDisplayInfo().isNull());
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(app.suspends.load(), 0);

    // A new process reads the substitution back from the file.
    std::unique_ptr<CallHistoryHandler> restarted = makeHandler();
    EXPECT_EQ(restarted->CTCallCopyAddressWithCallInfo(nullptr, call), kTarget);
}

TEST_F(CallHistoryTest, GVCallNeverLookedAtWhileLiveIsMatchedWhenItsRecordIsAdded)
{
    pend(kDialModeGVOffline, kTarget, kAccess);
    // The leading plus is absent from the pending access number, so this match too depends on
    // comparing without formatting.
    const CTCallRef call = phone->dial(QStringLiteral("+18005550199"));
    phone->connect(call);
    // The loop is not drained, so the status changes stay queued and the handler has seen nothing
    // of this call when the record is passed to it by hand.
    phone->hangUp(call);
    // Only the history record reaches the handler.
    handler->addHistorySubstitutionRecord(QVariantMap{{QLatin1String(kCTCall), QVariant::fromValue(call)}});
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(historyFile(), (QVariantMap{{QStringLiteral("41"), kTarget}}));
}

TEST_F(CallHistoryTest, GVCallHungUpBeforeAnyoneLookedStillShowsTheTargetInRecents)
{
    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef call = phone->dial(kAccess);
    phone->hangUp(call); // its first status change is delivered when it has ended already
    p.mainLoop.drain();
    // Even a call that is already over must free the record, otherwise the next GV dial would find
    // it busy.
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    // Without a start time the row can only be answered by the call's identifier.
    EXPECT_EQ(address(call), kTarget);
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty()) << "no start time to file it under";
    EXPECT_EQ(dismissals, 1);
}

TEST_F(CallHistoryTest, ReservedRecordIsClearedByTheCarrierCallAndNothingIsStored)
{
    // Reserves without filling in a mode or target, the state of the record while an ordinary
    // carrier call is being placed. The first outgoing call that matches nothing handed over then
    // frees it.
    ASSERT_FALSE(handler->testAndSetPendingGVCall());
    const CTCallRef call = phone->dial(QStringLiteral("12125550000"));
    p.mainLoop.drain(); // its first status change
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(address(call), QStringLiteral("12125550000"));
    EXPECT_TRUE(handler->displayCache().isEmpty());
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
    // A reserved record has no setting-up alert of its own, so closing one here would hit somebody
    // else's.
    EXPECT_EQ(dismissals, 0);
}

// Matching and answering are separate decisions. The caller's number alone decides the match; the
// setting only decides whether a matched call is picked up. So the third row still shows the
// target although the call keeps ringing.
TEST_F(CallHistoryTest, CallbackIsAnsweredOnlyFromTheGVNumberAndOnlyWithAutoAnswerOn)
{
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
        // The second row leaves its call back pending because the caller did not match. Without a
        // new handler the next reservation would find the record taken.
        handler = makeHandler();
        handler->setAutoAnswerCallback(c.autoAnswer);
        pend(kDialModeGVCallback, kTarget, kGVNumber);
        const CTCallRef call = phone->receiveCall(QString::fromLatin1(c.caller));
        p.mainLoop.drain();
        EXPECT_EQ(call->state() == CTCallStateConnected, c.answered);
        EXPECT_EQ(handler->displayCache().contains(call->callID()), c.matched);
        // A stranger's call must not use up the record, since the real call back may still come.
        EXPECT_EQ(handler->pendingDialMode(), c.matched ? kDialModeNone : kDialModeGVCallback);
        EXPECT_EQ(address(call), c.matched ? kTarget : QString::fromLatin1(c.caller));
        phone->hangUp(call);
        // Delivers the end of this call to the handler that saw it, before the next row replaces
        // that handler.
        p.mainLoop.drain();
    }
}

TEST_F(CallHistoryTest, MatchAttemptWithTwoCurrentCallsSendsThePhoneToTheBackground)
{
    const CTCallRef first = phone->dial(QStringLiteral("12125550000"));
    phone->connect(first);
    // A held call still counts as current, so the second call below makes two.
    phone->hold(first, true);
    p.mainLoop.drain();
    // One current call with nothing pending asks for no suspend, so the single request counted at
    // the end belongs to the match.
    EXPECT_EQ(app.suspends.load(), 0);

    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef second = phone->dial(kAccess);
    p.mainLoop.drain();
    EXPECT_EQ(handler->displayCache().value(second->callID()), kTarget);
    EXPECT_EQ(app.suspends.load(), 1);
}

// Start time 0 means the call never connected. Such a call cannot be filed by time, so its entry
// stays in the display cache after the hang-up instead of moving to the file.
TEST_F(CallHistoryTest, CallWithoutAStartTimeKeepsAnsweringByItsIdentifier)
{
    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef call = phone->dial(kAccess);
    p.mainLoop.drain();
    phone->hangUp(call); // never connected: no start time
    p.mainLoop.drain();
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
    EXPECT_EQ(handler->displayCache().value(call->callID()), kTarget);
    EXPECT_EQ(address(call), kTarget);
    EXPECT_EQ(CallHistoryHandler::getCallTime(call), 0);
    // The call is over: the in-call note no longer lists it, so a later carrier call shows none.
    EXPECT_FALSE(note.hasDisplayInfo());
}

TEST_F(CallHistoryTest, GVCallsEndedUnconnectedAreKeptForTheLatestRecentsRowsOnly)
{
    std::vector<CTCallRef> calls;
    // The bound is inclusive, so this makes one call more than the limit and exactly one entry,
    // the first, has to give way.
    for (int i = 0; i <= HistorySubstitutions::kRecentLimit; ++i) {
        pend(kDialModeGVDirect, kTarget, kAccess);
        calls.push_back(phone->dial(kAccess));
        p.mainLoop.drain();
        phone->hangUp(calls.back()); // while dialling: no start time
        p.mainLoop.drain();
    }
    EXPECT_EQ(handler->displayCache().size(), HistorySubstitutions::kRecentLimit);
    // An evicted row falls back to the number the phone really dialled, while the second call, now
    // the oldest one kept, still shows its target.
    EXPECT_EQ(address(calls.front()), kAccess) << "the oldest row shows the number called again";
    EXPECT_EQ(address(calls[1]), kTarget);
    EXPECT_EQ(address(calls.back()), kTarget);
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
}

// The first argument is the call's start time, 0 for none, and the second tells a recents row from
// a live call. A true answer means the handler has no substitution to look for.
TEST(HistorySubstitutions, OnlyLiveGVCallsHoldUpTheQueryOfOtherLiveCalls)
{
    QTemporaryDir dir;
    HistorySubstitutions history(dir.filePath(QStringLiteral("history.plist")));
    EXPECT_TRUE(history.nothingToSubstitute(0, false));
    history.bindLiveLocked(QStringLiteral("call-1"), kTarget);
    EXPECT_FALSE(history.nothingToSubstitute(0, false)) << "a GV call is live";
    // Hung up while dialling: its recents row is still answered, live calls go straight on.
    history.endUnconnectedLocked(QStringLiteral("call-1"), kTarget);
    EXPECT_TRUE(history.nothingToSubstitute(0, false));
    EXPECT_TRUE(history.nothingToSubstitute(41, true)) << "a call with a start time is none of them";
    EXPECT_FALSE(history.nothingToSubstitute(0, true));
    EXPECT_EQ(history.boundTargetLocked(QStringLiteral("call-1")), kTarget);

    // Live calls the telephony never reported ended make room for new ones.
    for (int i = 2; i <= HistorySubstitutions::kLiveLimit + 2; ++i)
        history.bindLiveLocked(QStringLiteral("call-%1").arg(i), kTarget);
    // The loop bound calls 2 up to the limit plus 2, one more than the limit, so call-2 is pushed
    // out and call-3 becomes the oldest live one.
    EXPECT_FALSE(history.isBoundLocked(QStringLiteral("call-2")));
    EXPECT_TRUE(history.isBoundLocked(QStringLiteral("call-3")));
    // The limit's worth of live calls plus call-1, which ended unconnected and is counted apart
    // from them. New live calls must not push it out.
    EXPECT_EQ(history.displayCacheLocked().size(), HistorySubstitutions::kLiveLimit + 1);
}

namespace {
// A file written by hand, so any rewrite (always XML without this comment) shows.
QByteArray handWrittenHistory(int entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- hand-written -->\n"
                     "<plist version=\"1.0\"><dict>\n";
    // All keys have nine digits. The map sorts its keys as text, so equal length is what makes
    // text order the same as time order and lets the first and last key stand for the oldest and
    // newest entry.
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
        // The handler has written nothing yet, so the directory may not exist and opening the file
        // would fail.
        QDir().mkpath(QFileInfo(p.services.historyPath).path());
        const QByteArray original = handWrittenHistory(c.entries);
        {
            // The inner scope closes the file, which flushes it, before the new handler reads it.
            QFile f(p.services.historyPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(original);
        }
        handler = makeHandler();
        const QVariantMap loaded = handler->historyCacheSaved();
        ASSERT_EQ(loaded.size(), c.kept);
        // With 600 entries and 500 kept, the 100 oldest go and the first key left is 100000100.
        // With exactly 500 nothing goes and it stays 100000000.
        const int firstKept = 100000000 + c.entries - c.kept;
        EXPECT_EQ(loaded.firstKey(), QString::number(firstKept));
        EXPECT_EQ(loaded.lastKey(), QString::number(100000000 + c.entries - 1));

        QFile f(p.services.historyPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray onDisk = f.readAll();
        // Compares bytes, not contents: a rewrite with the same entries would still lose the
        // hand-written comment and so be noticed.
        EXPECT_EQ(onDisk != original, c.rewritten);
        EXPECT_EQ(historyFile(), loaded);

        // The kept entries answer by start time.
        const CTCallRef call = phone->dial(QStringLiteral("12125550000"));
        // Set after dialling and before connecting, because the start time is taken at the
        // connect. The half second is cut off again, so the lookup uses the key of the oldest kept
        // entry; for 600 entries its value is 12125551100.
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
        // The document stops after a key with no value and no closing tags, so it cannot be
        // parsed. The handler has to start with an empty history rather than fail.
        f.write("<plist><dict><key>1</key>");
    }
    handler = makeHandler();
    EXPECT_TRUE(handler->historyCacheSaved().isEmpty());
    pend(kDialModeGVDirect, kTarget, kAccess);
    const CTCallRef call = phone->dial(kAccess);
    phone->connect(call);
    phone->hangUp(call);
    p.mainLoop.drain();
    // The whole file is compared, so nothing of the broken text may survive beside the new entry.
    EXPECT_EQ(historyFile(), (QVariantMap{{QStringLiteral("41"), kTarget}}));
}

// ---- Dials the telephony could not place ----

TEST_F(CallHistoryTest, FailedGVCallFreesTheRecordAndItsRecentsRowShowsTheTarget)
{
    // The two modes are recognised differently: a direct dial by its access number in whatever
    // formatting, an offline dial here by the complete string of number and tones.
    struct Case {
        const char *name;
        DialMode mode;
        QString dialled; // what the GV call dials: the access number as the phone writes it, or the tones
        QString access;
    } cases[] = {
        {"direct dial", kDialModeGVDirect, QStringLiteral("1 (800) 555-0199"), kAccess},
        {"offline dial", kDialModeGVOffline, QStringLiteral("16465550000,4321#,2,12125551212#"),
         QStringLiteral("16465550000,4321#,2,12125551212#")},
    };
    // A refused dial still returns a call object, already marked as failed, and still leaves a
    // history record. The refusal stays in force for both rows.
    phone->refuseDials(QStringLiteral("org.ofono.Error.InProgress"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler = makeHandler();
        // The counter belongs to the fixture and outlives the handler, so it starts again for each
        // row.
        dismissals = 0;
        pend(c.mode, kTarget, c.access);
        const CTCallRef call = phone->dial(c.dialled);
        p.mainLoop.drain(); // dialling, failed, its history record

        ASSERT_TRUE(call->failed());
        EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
        EXPECT_EQ(dismissals, 1) << "its setting-up alert closes";
        EXPECT_EQ(address(call), kTarget) << "the row shows what was dialled, never the access number";
        EXPECT_FALSE(note.hasDisplayInfo()) << "the call is over";
        EXPECT_TRUE(handler->historyCacheSaved().isEmpty()) << "no start time to file it under";
    }
}

// A failed carrier dial has to give the reservation back like a successful one, or the phone could
// not place another GV call. It shows its own number, as there is no target to put in its place.
TEST_F(CallHistoryTest, FailedCarrierCallFreesTheReservedRecord)
{
    phone->refuseDials(QStringLiteral("org.ofono.Error.InvalidFormat"));
    ASSERT_FALSE(handler->testAndSetPendingGVCall());
    const CTCallRef call = phone->dial(QStringLiteral("(212) 555-1212"));
    p.mainLoop.drain();
    EXPECT_TRUE(call->failed());
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(address(call), QStringLiteral("(212) 555-1212"));
    EXPECT_TRUE(handler->displayCache().isEmpty());
}

// ---- Calls the home screen hands over ----

namespace {
// Builds the message as the receiver expects it. The mode travels as an integer; a mode sent as a
// string is turned down, as the last check of the voiding test shows.
QVariantMap handOver(DialMode mode, const QString &target, const QString &access)
{
    return {{QLatin1String(OutgoingCallDistributedMessageHandler::kDialModeKey), qint64(mode)},
            {QLatin1String(OutgoingCallDistributedMessageHandler::kTargetNumberKey), target},
            {QLatin1String(OutgoingCallDistributedMessageHandler::kAccessNumberKey), access}};
}
// Kept different from the phone's own target and access number, so the address shown tells which
// of two waiting calls was matched.
const QString kHomeTarget = QStringLiteral("13105550123");
const QString kHomeAccess = QStringLiteral("16465551733");
} // namespace

TEST_F(CallHistoryTest, CallHandedOverWhileTheRecordIsBusyIsRecognisedBesideIt)
{
    // The phone's own carrier dial holds the record when the home screen's GV call arrives.
    ASSERT_FALSE(handler->testAndSetPendingGVCall());
    // Accepted although the record is taken: the call goes into a list beside it and the
    // reservation stays as it was.
    ASSERT_TRUE(handler->handlePendingCallforMessage({}, handOver(kDialModeGVDirect, kHomeTarget, kHomeAccess)));
    EXPECT_EQ(handler->pendingDialMode(), kDialModeReserved);
    EXPECT_EQ(handler->handedOverCalls(), 1);

    // Besides the punctuation this form lacks the leading 1 of the 16465551733 that was handed
    // over, and it must match all the same.
    const CTCallRef home = phone->dial(QStringLiteral("(646) 555-1733"));
    p.mainLoop.drain();
    EXPECT_EQ(address(home), kHomeTarget) << "never the access number";
    EXPECT_EQ(handler->pendingDialMode(), kDialModeReserved) << "not taken for the phone's own carrier call";
    EXPECT_EQ(handler->handedOverCalls(), 0);
    EXPECT_EQ(dismissals, 0) << "the phone's own alert is not the home screen's";
    EXPECT_TRUE(note.hasDisplayInfo());

    // The phone's own dial is refused by the busy line: its failed call frees the record.
    phone->refuseDials(QStringLiteral("org.ofono.Error.InProgress"));
    // Matches nothing handed over, so it is taken for the carrier call the reservation was made
    // for. Having the home screen's call matched first must not have freed that reservation.
    const CTCallRef own = phone->dial(QStringLiteral("2125551212"));
    p.mainLoop.drain();
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(address(own), QStringLiteral("2125551212"));

    // The earlier call was placed before dials were refused and is unaffected. It connects at 41.9
    // and is filed under "41" with the home screen's target.
    phone->connect(home);
    phone->hangUp(home);
    p.mainLoop.drain();
    EXPECT_EQ(historyFile(), (QVariantMap{{QStringLiteral("41"), kHomeTarget}}));
}

TEST_F(CallHistoryTest, OfflineDialOfTheHomeScreenIsRecognisedByTheNumberItCalls)
{
    // The home screen keyed the tones; this process sees the call by the number it rang.
    const QString tones = QStringLiteral("16465550000,4321#,2,13105550123#");
    // The same hand-over has to be recognised from both places it can wait in, and only the place
    // it was in may change.
    struct Case {
        const char *name;
        bool recordBusy;
    } cases[] = {{"in the record", false}, {"beside a busy record", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler = makeHandler();
        if (c.recordBusy) {
            ASSERT_FALSE(handler->testAndSetPendingGVCall());
        }
        handler->handlePendingCallforMessage({}, handOver(kDialModeGVOffline, kHomeTarget, tones));
        // Only the part of the tone string before the first comma, which is the number that rings.
        const CTCallRef call = phone->dial(QStringLiteral("16465550000"));
        p.mainLoop.drain();
        EXPECT_EQ(address(call), kHomeTarget);
        EXPECT_EQ(handler->pendingDialMode(), c.recordBusy ? kDialModeReserved : kDialModeNone);
        EXPECT_EQ(handler->handedOverCalls(), 0);
        phone->hangUp(call);
        p.mainLoop.drain();
    }
    // The record's own number with other tones, or another number, is another call.
    handler = makeHandler();
    handler->handlePendingCallforMessage({}, handOver(kDialModeGVOffline, kHomeTarget, tones));
    // The first has the right number but other tones, the second differs in the last digit. A dial
    // that carries tones must agree in all of them; only a bare number may match on the number
    // alone.
    for (const char *other : {"16465550000,9999#,2,13105550123#", "16465550001"}) {
        const CTCallRef call = phone->dial(QLatin1String(other));
        p.mainLoop.drain();
        EXPECT_EQ(address(call), QLatin1String(other));
        // Neither call may use up the record, so it is still waiting after both.
        EXPECT_EQ(handler->pendingDialMode(), kDialModeGVOffline);
        phone->hangUp(call);
    }
}

TEST_F(CallHistoryTest, CallBackHandedOverWhileBusyIsAnsweredAndAnUnseenOneIsFiledByItsRecord)
{
    pend(kDialModeGVOffline, kTarget, kAccess);
    // The record is busy with the offline dial, so this and the next message both wait beside it,
    // one for an incoming and one for an outgoing call.
    handler->handlePendingCallforMessage({}, handOver(kDialModeGVCallback, kHomeTarget, kGVNumber));
    handler->handlePendingCallforMessage({}, handOver(kDialModeGVDirect, kTarget, kHomeAccess));
    ASSERT_EQ(handler->handedOverCalls(), 2);

    const CTCallRef ring = phone->receiveCall(QStringLiteral("+1 646-555-0000"));
    p.mainLoop.drain();
    // This handler was never told to answer call backs through its setter, yet the handed-over one
    // is picked up.
    EXPECT_EQ(ring->state(), CTCallStateConnected) << "answered on its own";
    EXPECT_EQ(address(ring), kHomeTarget);
    phone->hangUp(ring);
    p.mainLoop.drain();

    // Never looked at while it was live: recognised when its record is added.
    const CTCallRef unseen = phone->dial(kHomeAccess);
    // Moves the clock so that the two calls get different keys; with the same whole second the
    // later one would replace the first in the map.
    now = 50.2;
    phone->connect(unseen);
    phone->hangUp(unseen);
    handler->addHistorySubstitutionRecord({{QLatin1String(kCTCall), QVariant::fromValue(unseen)}});
    EXPECT_EQ(handler->handedOverCalls(), 0);
    EXPECT_EQ(handler->pendingDialMode(), kDialModeGVOffline) << "the phone's own call is still awaited";
    // Each call is filed with the target of its own hand-over: the call back at 41.9 under "41",
    // the unseen dial at 50.2 under "50".
    EXPECT_EQ(historyFile(), (QVariantMap{{QStringLiteral("41"), kHomeTarget}, {QStringLiteral("50"), kTarget}}));
}

TEST_F(CallHistoryTest, OutgoingCallToTheGVNumberEndedUnconnectedIsNotTheCallBackHandedOver)
{
    // The phone's own direct dial holds the record; the home screen's call back waits beside it.
    pend(kDialModeGVDirect, kTarget, kAccess);
    handler->handlePendingCallforMessage({}, handOver(kDialModeGVCallback, kHomeTarget, kGVNumber));
    ASSERT_EQ(handler->handedOverCalls(), 1);

    // A carrier call out to the account's own number, hung up before it connects: no start
    // time, like a call back that rang and ended, but it went out.
    const CTCallRef out = phone->dial(kGVNumber);
    // Hung up before anything is drained, so the handler first sees a call that is over and has no
    // start time. Only its direction tells it from a missed call back.
    phone->hangUp(out);
    p.mainLoop.drain();
    EXPECT_EQ(address(out), kGVNumber);
    EXPECT_EQ(handler->handedOverCalls(), 1) << "the call back is still awaited";

    // Same number as before but incoming, which shows that the outgoing call left the waiting
    // entry intact.
    const CTCallRef ring = phone->receiveCall(kGVNumber);
    p.mainLoop.drain();
    EXPECT_EQ(ring->state(), CTCallStateConnected) << "the real call back is answered";
    EXPECT_EQ(address(ring), kHomeTarget);
    EXPECT_EQ(handler->handedOverCalls(), 0);
}

// A voided call back is forgotten. A voided direct dial frees the record but moves to the list
// beside it, so the phone can dial again and a late call is still recognised. The void has to
// agree with what was handed over, otherwise nothing changes.
TEST_F(CallHistoryTest, VoidedHandOverLeavesNothingHeldAndTouchesNothingElse)
{
    const QVariantMap callBack = handOver(kDialModeGVCallback, kHomeTarget, kGVNumber);
    const QVariantMap direct = handOver(kDialModeGVDirect, kHomeTarget, kHomeAccess);
    struct Case {
        const char *name;
        bool recordBusy; // the phone's own dial holds the record when the hand-over comes
        QVariantMap handed;
        QVariantMap voided; // what the home screen says will not come
        DialMode recordAfter;
        int besideAfter;
    } cases[] = {
        {"call back in the record", false, callBack, callBack, kDialModeNone, 0},
        {"call back beside a busy record", true, callBack, callBack, kDialModeReserved, 0},
        // It may still show up (it ended before the phone looked): recognised, but holds nothing.
        {"direct dial in the record", false, direct, direct, kDialModeNone, 1},
        {"another call", false, callBack, handOver(kDialModeGVCallback, kTarget, kGVNumber), kDialModeGVCallback, 0},
        {"another call, busy", true, callBack, direct, kDialModeReserved, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler = makeHandler();
        if (c.recordBusy) {
            ASSERT_FALSE(handler->testAndSetPendingGVCall());
        }
        handler->handlePendingCallforMessage({}, c.handed);
        EXPECT_TRUE(handler->handlePendingCallVoidMessage({}, c.voided));
        EXPECT_EQ(handler->pendingDialMode(), c.recordAfter);
        // In the third row the count goes from 0 to 1, since the voided dial leaves the record for
        // the list. In the last row it stays at 1 because the void names a different call.
        EXPECT_EQ(handler->handedOverCalls(), c.besideAfter);
    }
    // The voided direct dial that shows up late still shows what was dialled.
    handler = makeHandler();
    handler->handlePendingCallforMessage({}, direct);
    handler->handlePendingCallVoidMessage({}, direct);
    // The void has freed the record, so it can be reserved again while the old dial waits beside
    // it.
    ASSERT_FALSE(handler->testAndSetPendingGVCall()) << "the phone can dial again";
    const CTCallRef late = phone->dial(kHomeAccess);
    p.mainLoop.drain();
    EXPECT_EQ(address(late), kHomeTarget);
    // The late call was matched from the list, so the new reservation is still held for the
    // phone's own dial.
    EXPECT_EQ(handler->pendingDialMode(), kDialModeReserved);

    // The phone's own direct dial to the same access number is its record's call, not the
    // voided one's: the record does not wait for another.
    handler = makeHandler();
    handler->handlePendingCallforMessage({}, direct);
    handler->handlePendingCallVoidMessage({}, direct);
    dismissals = 0;
    // Now the record and the voided entry carry the same numbers. The record has to win: were the
    // entry taken first, the record would wait for a call that had already been placed and its
    // alert would stay open.
    pend(kDialModeGVDirect, kHomeTarget, kHomeAccess);
    const CTCallRef own = phone->dial(QStringLiteral("(646) 555-1733"));
    p.mainLoop.drain();
    EXPECT_EQ(handler->pendingDialMode(), kDialModeNone);
    EXPECT_EQ(dismissals, 1) << "its setting-up alert closes";
    EXPECT_EQ(address(own), kHomeTarget);

    // The phone's own call with the same numbers is not the home screen's to void.
    handler = makeHandler();
    // Filled in by the phone itself rather than by a message. The handler tells the two origins
    // apart even when mode, target and number are all equal.
    pend(kDialModeGVCallback, kHomeTarget, kGVNumber);
    handler->handlePendingCallVoidMessage({}, callBack);
    EXPECT_EQ(handler->pendingDialMode(), kDialModeGVCallback);
    // Entries of the wrong kinds void nothing.
    EXPECT_FALSE(handler->handlePendingCallVoidMessage(
        {}, {{QLatin1String(OutgoingCallDistributedMessageHandler::kDialModeKey), QStringLiteral("2")}}));
}

TEST_F(CallHistoryTest, HandOversKeptBesideABusyRecordAreBounded)
{
    // Keeps the record busy so that every hand-over below has to go into the bounded list.
    ASSERT_FALSE(handler->testAndSetPendingGVCall());
    for (int i = 0; i < CallHistoryHandler::kHandedOverLimit + 3; ++i)
        handler->handlePendingCallforMessage({}, handOver(kDialModeGVDirect, kTarget, QStringLiteral("1646555%1").arg(1000 + i)));
    // One without an access number could never be recognised: it is not kept.
    handler->handlePendingCallforMessage({}, handOver(kDialModeGVCallback, kTarget, QString()));
    // Three more than the limit were sent, so the three oldest are gone. The last one sent has the
    // index limit plus 2, which is the number dialled next.
    EXPECT_EQ(handler->handedOverCalls(), CallHistoryHandler::kHandedOverLimit);
    // The newest are kept.
    const CTCallRef newest = phone->dial(QStringLiteral("1646555%1").arg(1000 + CallHistoryHandler::kHandedOverLimit + 2));
    p.mainLoop.drain();
    EXPECT_EQ(address(newest), kTarget);
}

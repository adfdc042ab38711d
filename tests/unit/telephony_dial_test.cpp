// The telephony's dial as the phone's keypad and contacts use it: any text goes in, the service
// is asked for the digits, and a dial that places nothing is still a call, one that fails at once.
#include "Fakes.h"
#include "coretelephony/DialSequence.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"

#include <gtest/gtest.h>

namespace {

// Drives an in-memory telephony backend through dial() and checks the text handed to the service,
// the call that comes back and the notifications that follow. The fixture connects the backend to
// the center and records every status and history notification in seen and calls, in order of
// delivery. The failure test finds those lists empty until the fake platform's main loop is
// drained, so a call can be examined before its first notification. refuseDials() sets the
// service's answer, and an empty string makes it accept again. The last test needs no backend,
// since it checks keypadDigits() on plain text.
struct CleanCase {
    const char *name;
    QString text;
    QString dialled;
};

class TelephonyDialTest : public ::testing::Test {
protected:
    TelephonyDialTest()
    {
        rv::connectTelephony(*backend, center);
        // One lambda serves both notification names, so status and history entries land in a
        // single list and their order relative to each other can be checked.
        for (const char *name : {kCTCallStatusChangeNotification, kCTCallHistoryRecordAddNotification})
            center.addObserver(QLatin1String(name), [this](const QString &n, const QVariantMap &info) {
                // Both notifications must carry the call under kCTCall. Without it value() gives a
                // default-constructed reference, and the state() call below has nothing to work
                // on.
                const CTCallRef call = info.value(QLatin1String(kCTCall)).value<CTCallRef>();
                // What an observer sees when the notification reaches it.
                seen << (n == QLatin1String(kCTCallStatusChangeNotification) ? QStringLiteral("status:%1")
                                                                             : QStringLiteral("history:%1"))
                            .arg(call->state());
                calls.push_back(call);
            });
    }

    // Declared ahead of center, which takes the address of its main loop: members are initialised
    // in the order they are declared.
    testing_support::FakePlatform p;
    rv::TelephonyCenter center{&p.mainLoop};
    std::shared_ptr<rv::InMemoryTelephonyBackend> backend = std::make_shared<rv::InMemoryTelephonyBackend>();
    QStringList seen;
    std::vector<CTCallRef> calls;
};

} // namespace

TEST_F(TelephonyDialTest, SeparatorsAreDroppedBeforeTheServiceAndTheCallShowsTheTextAsDialled)
{
    const CleanCase cases[] = {
        {"parentheses, space and dash", QStringLiteral("(212) 555-1212"), QStringLiteral("2125551212")},
        {"dots and slash", QStringLiteral("212.555/1212"), QStringLiteral("2125551212")},
        {"international with plus", QStringLiteral("+1-212-555-1212"), QStringLiteral("+12125551212")},
        {"typographic dash, no-break space, tab", QStringLiteral("212\u2013555\u00a0\t1212"), QStringLiteral("2125551212")},
        {"a contact's direction marks", QStringLiteral("\u202a+44 20 7946 0000\u202c"), QStringLiteral("+442079460000")},
        {"star and hash codes", QStringLiteral("*67 (212) 555-1212"), QStringLiteral("*672125551212")},
        {"offline dial string keeps its pauses", QStringLiteral("16465550000,4321#,2,12125551212#"),
         QStringLiteral("16465550000,4321#,2,12125551212#")},
        {"letters are the service's to judge", QStringLiteral("1-800-FLOWERS"), QStringLiteral("1800FLOWERS")},
    };
    for (const CleanCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The conversion is checked on its own first, then through dial(), which tells a wrong
        // conversion from a wrong hand-over.
        EXPECT_EQ(rv::TelephonyBackend::dialString(c.text), c.dialled);
        const CTCallRef own = backend->dial(c.text);
        ASSERT_TRUE(own);
        EXPECT_EQ(backend->dialled().back(), c.dialled);
        // Only the service gets the reduced text: for "212.555/1212" it is asked for "2125551212",
        // while the call keeps the dots and the slash.
        EXPECT_EQ(own->address(), c.text);
        EXPECT_EQ(own->state(), CTCallStateDialing);
        EXPECT_FALSE(own->failed());
        // Ends this call so that the next case does not dial on top of it.
        backend->hangUp(own);
    }
}

TEST_F(TelephonyDialTest, DialThatPlacesNothingShowsUpDiallingThenFailsWithItsHistoryRecord)
{
    struct Case {
        const char *name;
        QString text;
        QString refusal; // the service's answer; empty: it accepts
        QString failure;
        // Whether dialled() must grow: a text without a digit fails before the service is asked, a
        // refused one after.
        bool asked;
    } cases[] = {
        {"empty", QString(), QString(), QStringLiteral("nothing to dial"), false},
        {"separators only", QStringLiteral("( ) - . /"), QString(), QStringLiteral("nothing to dial"), false},
        {"letters only", QStringLiteral("call home"), QString(), QStringLiteral("nothing to dial"), false},
        {"a lone plus and pause", QStringLiteral("+,"), QString(), QStringLiteral("nothing to dial"), false},
        {"refused by the service", QStringLiteral("(212) 555-1212"), QStringLiteral("org.ofono.Error.InProgress"),
         QStringLiteral("org.ofono.Error.InProgress"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's records pile up over the whole test, so each case starts them afresh.
        seen.clear();
        calls.clear();
        const size_t askedBefore = backend->dialled().size();
        // Set in every case, because an empty refusal also clears the answer left by the case
        // before.
        backend->refuseDials(c.refusal);

        const CTCallRef call = backend->dial(c.text);

        ASSERT_TRUE(call);
        // dialled() keeps its entries from earlier cases, so the growth is compared and not the
        // size. A refused dial counts as asked.
        EXPECT_EQ(backend->dialled().size() - askedBefore, c.asked ? 1u : 0u);
        EXPECT_TRUE(call->failed());
        EXPECT_EQ(call->failure(), c.failure);
        EXPECT_EQ(call->address(), c.text);
        // Nothing has been delivered yet: the caller gets it dialling, like any placed call.
        EXPECT_EQ(call->state(), CTCallStateDialing);
        EXPECT_TRUE(seen.isEmpty());

        p.mainLoop.drain();
        // Observers of its first change see it dialling; it ends only after that.
        EXPECT_EQ(seen, (QStringList{QStringLiteral("status:%1").arg(CTCallStateDialing),
                                     QStringLiteral("status:%1").arg(CTCallStateDisconnected),
                                     QStringLiteral("history:%1").arg(CTCallStateDisconnected)}));
        for (const CTCallRef &observed : calls)
            EXPECT_EQ(observed, call);
        EXPECT_TRUE(backend->currentCalls().empty());
        EXPECT_EQ(CTCallGetStartTime(call), 0);
        // The call has already ended, so there is nothing left to hang up.
        EXPECT_FALSE(backend->hangUp(call));
    }
    // After all those failures an accepted dial must still work, and be the only current call.
    backend->refuseDials(QString());
    const CTCallRef placed = backend->dial(QStringLiteral("2125551212"));
    EXPECT_FALSE(placed->failed());
    EXPECT_EQ(backend->currentCalls(), std::vector<CTCallRef>{placed});
}

// Failed and placed calls draw on the same identifiers: five of each must leave ten in the set.
// The set drops duplicates, so one reused identifier would leave nine.
TEST_F(TelephonyDialTest, FailedCallIdentifiersAreNeverReused)
{
    backend->refuseDials(QStringLiteral("org.ofono.Error.Failed"));
    QSet<QString> ids;
    for (int i = 0; i < 5; ++i)
        ids.insert(backend->dial(QStringLiteral("2125551212"))->callID());
    backend->refuseDials(QString());
    for (int i = 0; i < 5; ++i)
        ids.insert(backend->dial(QStringLiteral("2125551212"))->callID());
    EXPECT_EQ(ids.size(), 10);
}

// Letters turn into digits only when the text has a digit and no foreign character: FLOWERS gives
// 3569377, but a single Ö leaves the whole text as it was, L and W included. Separators stay,
// unlike in dialString(), and letters after a comma are kept as tones.
TEST(KeypadLetters, ANumbersLettersAreItsKeysDigitsAndOtherTextIsLeftAlone)
{
    const struct {
        const char *name;
        QString text;
        QString digits;
    } cases[] = {
        {"a vanity number", QStringLiteral("1-800-FLOWERS"), QStringLiteral("1-800-3569377")},
        {"lower case, every group", QStringLiteral("2 abc def ghi jkl mno pqrs tuv wxyz"), QStringLiteral("2 222 333 444 555 666 7777 888 9999")},
        {"tones after a pause keep A-D", QStringLiteral("1800CALLNOW,1A#"), QStringLiteral("18002255669,1A#")},
        {"no digit: words, not a number", QStringLiteral("call home"), QStringLiteral("call home")},
        {"other characters: left as dialled", QStringLiteral("1800-FLÖWERS"), QStringLiteral("1800-FLÖWERS")},
        {"digits only", QStringLiteral("(212) 555-1212"), QStringLiteral("(212) 555-1212")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rv::keypadDigits(c.text), c.digits) << c.name;
}

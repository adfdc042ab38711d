// The emulated phone end to end, as its user meets it: one device (private bus, temporary root,
// real processes) for the whole suite, state reset between scenarios. Each scenario checks what
// the user sees (screens, recents, alerts), what the modem dialled and what the web service got.
#include "EmulatedPhone.h"

#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

namespace {

using e2e::alertMessages;
using e2e::EmulatedPhone;
using e2e::waitUntil;

// Roles as host() appends them to its bus name, so they have to match the names the hosts
// register.
constexpr auto kPhone = "MobilePhone";
constexpr auto kHome = "SpringBoard";
// Device paths start with a slash because path() joins them to the root without adding a
// separator.
constexpr auto kRulesFile = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";
constexpr auto kHistoryFile = "/var/mobile/Library/Preferences/com.fernhollow.Ringvane.history.plist";
constexpr auto kRulesChanged = "com.fernhollow.RingvaneProRulesChangedNotification";

// Button titles of the last action sheet in the list. The result is empty when no sheet is up, so
// tests use isEmpty() as "no menu"; the check before last() is needed because last() requires a
// non-empty array.
QStringList menu(const QJsonObject &screen)
{
    const QJsonArray sheets = screen.value(QStringLiteral("actionSheets")).toArray();
    QStringList out;
    if (!sheets.isEmpty())
        for (const QJsonValue &b : sheets.last()[QStringLiteral("buttons")].toArray())
            out << b.toString();
    return out;
}

// Scenarios share one running device, so whatever a test changes in settings or rules files it
// must put back itself. SetUp asks for neither the modem's history nor the recents to be cleared;
// tests compare them with counts taken beforehand.
class Phone : public e2e::DeviceSuite {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, which would otherwise
        // talk to a device that is not there.
        ASSERT_TRUE(deviceStarted());
        // Back to a phone at rest: no call, nothing on screen, no pending GV call, a clean log.
        d().hangupAll();
        for (const char *role : {kPhone, kHome})
            for (int i = 0; i < 10; ++i) {
                // Cancel is tried only when no Dismiss was tapped, so one round closes one item. A
                // failed call has no reply argument and reads as false, which ends the loop like
                // an empty screen does; ten rounds are the limit per host.
                const bool tapped = d().host(QLatin1String(role), QStringLiteral("Tap"), {QStringLiteral("Dismiss")})
                                        .arguments().value(0).toBool() ||
                                    d().host(QLatin1String(role), QStringLiteral("Tap"), {QStringLiteral("Cancel")})
                                        .arguments().value(0).toBool();
                if (!tapped)
                    break;
            }
        // Clears a pending call left by an earlier scenario, even one that broke off halfway.
        // Without this the next dial could be refused, as StuckFlagIsRefusedUntilTheResetAction
        // shows.
        ASSERT_EQ(d().ringvane({QStringLiteral("device"), QStringLiteral("activator"), QStringLiteral("fire"),
                                QStringLiteral("com.fernhollow.Unsnag")}).status, 0);
        // Hanging up returns before the screen has followed, so the phone is polled until it has
        // left the in-call screen.
        ASSERT_TRUE(waitUntil([&] { return phone().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); }));
        d().control("POST", QStringLiteral("/_control/reset"));
        // Taken last, after the earlier calls have ended, so newCalls() starts out empty.
        callsBefore_ = d().modemHistory().size();
    }

    // Asks the host anew on each call, so two calls in a row may show different moments.
    QJsonObject phone() const { return d().phoneScreen(); }

    void dial(const QString &text)
    {
        // Success means that the tool accepted the request, not that a call is up; tests go on to
        // wait for a menu, an alert or a call. A failed ASSERT in such a helper leaves the helper
        // alone, and the test carries on.
        const e2e::Run run = d().ringvane({QStringLiteral("phone"), QStringLiteral("dial"), text});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
    }
    void tap(const QString &title)
    {
        const e2e::Run run = d().ringvane({QStringLiteral("phone"), QStringLiteral("tap"), title});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
    }
    bool menuShown()
    {
        return waitUntil([&] { return !menu(phone()).isEmpty(); });
    }
    // The call on the in-call screen once it is in `state` (1 connected, 3 dialling, 4 incoming).
    QJsonObject callOnScreen(int state)
    {
        // Holds the last snapshot read. On a time-out that snapshot is returned in whatever state
        // it has, possibly empty, and the caller's check of the number has to catch it.
        QJsonObject call;
        waitUntil([&] {
            call = phone().value(QStringLiteral("inCall")).toObject();
            return call.value(QStringLiteral("state")).toInt() == state;
        });
        return call;
    }
    // Calls the modem saw since the scenario began.
    QList<QVariantMap> newCalls() const { return d().modemHistory().mid(callsBefore_); }
    void hangUpAndWaitForRecents(int rows)
    {
        ASSERT_EQ(d().ringvane({QStringLiteral("phone"), QStringLiteral("hangup")}).status, 0);
        // The row is written some time after the hang-up. Callers count the rows before dialling
        // and pass that count plus one.
        ASSERT_TRUE(waitUntil([&] { return d().recents().size() >= rows; }));
    }
    QString noteInfo()
    {
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. The text stays on screen afterwards: a test that continues taps Dismiss,
        // otherwise the next SetUp does.
        EXPECT_EQ(d().ringvane({QStringLiteral("phone"), QStringLiteral("info")}).status, 0);
        QString info;
        waitUntil([&] {
            info = phone().value(QStringLiteral("note")).toObject().value(QStringLiteral("info")).toString();
            return !info.isEmpty();
        });
        // Empty when the text did not appear in time, which then fails the caller's contains()
        // checks.
        return info;
    }

    qsizetype callsBefore_ = 0;
};

TEST_F(Phone, EmergencyNumberGoesStraightToTheCarrier)
{
    const int rows = d().recents().size();
    dial(QStringLiteral("911"));
    // Nothing is tapped between the dial and this wait, so reaching the connected state already
    // shows that no choice was needed.
    const QJsonObject call = callOnScreen(1);
    EXPECT_EQ(call.value(QStringLiteral("number")).toString(), QStringLiteral("911"));
    EXPECT_TRUE(menu(phone()).isEmpty()) << "no routing menu for an emergency number";
    EXPECT_FALSE(phone().value(QStringLiteral("note")).toObject().value(QStringLiteral("visible")).toBool());
    // Fatal because the next line indexes the list.
    ASSERT_EQ(newCalls().size(), 1);
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("number")).toString(), QStringLiteral("911"));
    EXPECT_TRUE(d().serviceRequests().isEmpty());
    hangUpAndWaitForRecents(rows + 1);
    EXPECT_EQ(d().recents()[0][QStringLiteral("number")].toString(), QStringLiteral("911"));
}

// The first dial obtains an access number from the service and the second has to manage without
// it. The ten digits typed, 2125551212, appear on screen and in the recents with a 1 in front, as
// 12125551212, while the modem is given the access number.
TEST_F(Phone, DirectDialShowsTheDialledNumberAndASecondDialNeedsNoRequest)
{
    const int rows = d().recents().size();
    dial(QStringLiteral("2125551212"));
    ASSERT_TRUE(menuShown());
    EXPECT_EQ(menu(phone()), (QStringList{QStringLiteral("GV Direct Dial"), QStringLiteral("GV Call Back"),
                                          QStringLiteral("GV Offline Dial"), QStringLiteral("Carrier"),
                                          QStringLiteral("Cancel")}));
    tap(QStringLiteral("GV Direct Dial"));

    const QJsonObject call = callOnScreen(1);
    // The modem dialled the access number; the screen shows what the user dialled, with the note.
    EXPECT_EQ(call.value(QStringLiteral("number")).toString(), QStringLiteral("12125551212"));
    ASSERT_EQ(newCalls().size(), 1);
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("number")).toString(), QStringLiteral("16465550100"));
    EXPECT_TRUE(phone().value(QStringLiteral("note")).toObject().value(QStringLiteral("visible")).toBool());
    const QString info = noteInfo();
    EXPECT_TRUE(info.contains(QLatin1String("Dial Type: GV Direct Dial"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QLatin1String("Access Number: 16465550100"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QLatin1String("Most Recent Balance: $4.20"))) << info.toStdString();
    tap(QStringLiteral("Dismiss"));
    // Saved once the call is connected and its note read, as the yardstick for the second dial.
    const QStringList firstRequests = d().serviceRequests();
    EXPECT_TRUE(firstRequests.contains(QLatin1String("/voice/m/x?m=call"))) << firstRequests.join(' ').toStdString();

    hangUpAndWaitForRecents(rows + 1);
    const QJsonObject row = d().recents()[0].toObject();
    EXPECT_EQ(row.value(QStringLiteral("number")).toString(), QStringLiteral("12125551212"));
    EXPECT_EQ(row.value(QStringLiteral("direction")).toString(), QStringLiteral("outgoing"));
    // The tweak stores the substitution once the record's notification reaches it.
    EXPECT_TRUE(waitUntil([&] {
        // Another process writes this file, so it may not exist yet; the result is tested before
        // use and the poll tries again. The key is the eleven-digit form, not the ten digits
        // typed.
        const auto history = rv::plist::readDictionary(d().path(kHistoryFile));
        return history && history->values().contains(QStringLiteral("12125551212"));
    }));

    // Again: the access number comes from the cache, the service hears nothing.
    ASSERT_TRUE(waitUntil([&] { return phone().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); }));
    dial(QStringLiteral("2125551212"));
    ASSERT_TRUE(menuShown());
    tap(QStringLiteral("GV Direct Dial"));
    EXPECT_EQ(callOnScreen(1).value(QStringLiteral("number")).toString(), QStringLiteral("12125551212"));
    // The count runs from SetUp, so it covers both dials, and index 1 is the second.
    ASSERT_EQ(newCalls().size(), 2);
    EXPECT_EQ(newCalls()[1].value(QStringLiteral("number")).toString(), QStringLiteral("16465550100"));
    // Comparing the whole lists catches one extra request to any endpoint, not just another call
    // request.
    EXPECT_EQ(d().serviceRequests(), firstRequests);
}

TEST_F(Phone, DialFromTheHomeScreenIsHandedToThePhone)
{
    const int rows = d().recents().size();
    const e2e::Run run = d().ringvane({QStringLiteral("phone"), QStringLiteral("dial"), QStringLiteral("--home"),
                                       QStringLiteral("(213) 555-0142")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // menuShown() looks at the phone alone, so the home screen is polled directly.
    ASSERT_TRUE(waitUntil([&] { return !menu(d().homeScreen()).isEmpty(); })) << "the home screen asks";
    // The tap command is not told which host to use; here it has to reach the sheet on the home
    // screen.
    tap(QStringLiteral("GV Direct Dial"));

    // Placed by the home screen, recognised by the phone from the handed-over record.
    EXPECT_EQ(callOnScreen(1).value(QStringLiteral("number")).toString(), QStringLiteral("12135550142"));
    EXPECT_TRUE(phone().value(QStringLiteral("note")).toObject().value(QStringLiteral("visible")).toBool());
    ASSERT_EQ(newCalls().size(), 1);
    // Just the prefix is checked, so the service may assign this destination another access number
    // than the one in the direct dial test.
    EXPECT_TRUE(newCalls()[0].value(QStringLiteral("number")).toString().startsWith(QLatin1String("1646555")))
        << "an access number of the account";
    hangUpAndWaitForRecents(rows + 1);
    EXPECT_EQ(d().recents()[0][QStringLiteral("number")].toString(), QStringLiteral("12135550142"));
}

// Here the modem sees an incoming call from the service's number, while the screen and the recents
// must show the number the user dialled. No step of the test answers the call.
TEST_F(Phone, CallbackIsAnsweredAutomaticallyAndCarriesTheNote)
{
    const int rows = d().recents().size();
    dial(QStringLiteral("3105550123"));
    ASSERT_TRUE(menuShown());
    tap(QStringLiteral("GV Call Back"));

    // The service calls back from the account's number; the phone answers on its own.
    const QJsonObject call = callOnScreen(1);
    EXPECT_EQ(call.value(QStringLiteral("number")).toString(), QStringLiteral("13105550123"));
    EXPECT_TRUE(phone().value(QStringLiteral("note")).toObject().value(QStringLiteral("visible")).toBool());
    EXPECT_TRUE(alertMessages(phone()).isEmpty()) << "the wait alert closes when the callback arrives";
    ASSERT_EQ(newCalls().size(), 1);
    const QVariantMap ring = newCalls()[0];
    EXPECT_EQ(ring.value(QStringLiteral("direction")).toString(), QStringLiteral("incoming"));
    EXPECT_EQ(ring.value(QStringLiteral("number")).toString(), QStringLiteral("16465550000"));
    // The states are the far end's record of the call, so "active" proves that it was really
    // answered and not just drawn as connected.
    EXPECT_TRUE(ring.value(QStringLiteral("states")).toStringList().contains(QStringLiteral("active")));
    const QJsonArray callbacks = d().control("GET", QStringLiteral("/_control/callbacks")).value(QStringLiteral("callbacks")).toArray();
    ASSERT_EQ(callbacks.size(), 1);
    // Comparing the endings accepts the numbers with or without a country code.
    EXPECT_TRUE(callbacks[0][QStringLiteral("target")].toString().endsWith(QLatin1String("3105550123")));
    // The phone's own number from settings. StuckFlagIsRefusedUntilTheResetAction changes it and
    // sets it back at its end, which this check relies on.
    EXPECT_TRUE(callbacks[0][QStringLiteral("forwardingNumber")].toString().endsWith(QLatin1String("4155550142")));
    EXPECT_TRUE(noteInfo().contains(QLatin1String("Dial Type: GV Call Back")));
    tap(QStringLiteral("Dismiss"));

    hangUpAndWaitForRecents(rows + 1);
    const QJsonObject row = d().recents()[0].toObject();
    EXPECT_EQ(row.value(QStringLiteral("number")).toString(), QStringLiteral("13105550123"));
    // The row keeps the real direction of the call although its number is replaced by the dialled
    // one.
    EXPECT_EQ(row.value(QStringLiteral("direction")).toString(), QStringLiteral("incoming"));
    EXPECT_FALSE(row.value(QStringLiteral("missed")).toBool());
}

TEST_F(Phone, OfflineDialKeysThePinAsTonesAndMasksItOnScreen)
{
    dial(QStringLiteral("442079460000"));
    ASSERT_TRUE(menuShown());
    tap(QStringLiteral("GV Offline Dial"));

    // A number with a foreign country code gets 011 in front, where the ten-digit numbers of the
    // other tests get a 1.
    EXPECT_EQ(callOnScreen(1).value(QStringLiteral("number")).toString(), QStringLiteral("011442079460000"));
    ASSERT_EQ(newCalls().size(), 1);
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("number")).toString(), QStringLiteral("16465550000"));
    // Keyed once the call connected, each part after a pause of the phone's dialer, as the far end
    // heard them (a ',' for each pause).
    ASSERT_TRUE(waitUntil([&] { return newCalls()[0].value(QStringLiteral("tones")).toString().endsWith(QLatin1String("0000#")); },
                          30000));
    // The wait above ends with the closing digits of the last group, so the string is complete and
    // can be compared whole. The far end must receive the PIN in clear; the info text below shows
    // the same groups with four asterisks in its place.
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("tones")).toString(), QStringLiteral(",4321#,2,011442079460000#"));
    const QString info = noteInfo();
    EXPECT_TRUE(info.contains(QLatin1String("16465550000,****#,2,011442079460000#"))) << info.toStdString();
    EXPECT_FALSE(info.contains(QLatin1String("4321")));
    // Searches the whole screen report, so the PIN showing up in any field fails the test, not
    // just in the note.
    EXPECT_FALSE(QJsonDocument(phone()).toJson().contains("4321")) << "the PIN is never on screen";
    EXPECT_TRUE(d().serviceRequests().isEmpty()) << "offline dialling needs no data";
}

TEST_F(Phone, RuleSendsItsPrefixByCarrierWithoutTheMenu)
{
    // The rule is matched against the number with its leading 1: 2125550000 counts as 12125550000
    // and so begins with 1212. The carrier still receives the ten digits as typed.
    ASSERT_TRUE(rv::plist::writeFile(d().path(kRulesFile), QVariantMap{{QStringLiteral("1212"), 0}}));
    // The file was written behind the running tweak's back; this notification is what tells it
    // that the rules changed.
    ASSERT_EQ(d().ringvane({QStringLiteral("device"), QStringLiteral("notify"), QLatin1String(kRulesChanged)}).status, 0);

    dial(QStringLiteral("2125550000"));
    EXPECT_EQ(callOnScreen(1).value(QStringLiteral("number")).toString(), QStringLiteral("2125550000"));
    EXPECT_TRUE(menu(phone()).isEmpty());
    ASSERT_EQ(newCalls().size(), 1);
    EXPECT_EQ(newCalls()[0].value(QStringLiteral("number")).toString(), QStringLiteral("2125550000"));
    EXPECT_TRUE(d().serviceRequests().isEmpty());

    // Numbers outside the prefix still ask.
    d().hangupAll();
    // The second dial has to start from an idle phone, or callOnScreen() and the menu check could
    // see remains of the first call.
    ASSERT_TRUE(waitUntil([&] { return phone().value(QStringLiteral("screen")).toString() != QLatin1String("incall"); }));
    // With its leading 1 this number begins with 1310, so the rule does not apply.
    dial(QStringLiteral("3105550000"));
    EXPECT_TRUE(menuShown());

    // The device is shared, so the rule is removed and the change announced again; otherwise a
    // later scenario that dials a 212 number would get no menu.
    QFile::remove(d().path(kRulesFile));
    d().ringvane({QStringLiteral("device"), QStringLiteral("notify"), QLatin1String(kRulesChanged)});
}

// Leaves a callback pending on purpose and shows that dismissing its alert does not end it: the
// next dial is refused until the activator event is fired.
TEST_F(Phone, StuckFlagIsRefusedUntilTheResetAction)
{
    // A wrong own number in settings: the callback goes to another phone and never comes here.
    auto setPhoneNumber = [&](const char *number) {
        ASSERT_EQ(d().ringvane({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("phoneNumber"),
                                QLatin1String(number)}).status, 0);
    };
    // Differs from the number that CallbackIsAnsweredAutomaticallyAndCarriesTheNote expects, so no
    // incoming call arrives to complete the pending one.
    setPhoneNumber("(415) 555-0199");
    dial(QStringLiteral("3105550188"));
    ASSERT_TRUE(menuShown());
    tap(QStringLiteral("GV Call Back"));
    // The wait alert shows that the callback request has gone through, so the dial below meets a
    // pending call and not one still being set up.
    ASSERT_TRUE(waitUntil([&] { return alertMessages(phone()).contains(QStringLiteral("Waiting for GV Call Back call ...")); }));
    tap(QStringLiteral("Dismiss"));

    dial(QStringLiteral("2125551212"));
    ASSERT_TRUE(waitUntil([&] {
        return alertMessages(phone()).contains(QStringLiteral("Unrecoverable Error - Please use the activator action to reset"));
    }));
    // Covers both attempts: no callback rang here, and the refused dial did not reach the modem.
    EXPECT_TRUE(newCalls().isEmpty());
    tap(QStringLiteral("Dismiss"));

    ASSERT_EQ(d().ringvane({QStringLiteral("device"), QStringLiteral("activator"), QStringLiteral("fire"),
                            QStringLiteral("com.fernhollow.Unsnag")}).status, 0);
    dial(QStringLiteral("2125551212"));
    EXPECT_TRUE(menuShown()) << "the request is taken again after the reset";
    // Closes the menu without choosing a route, so the modem's record must still be empty.
    tap(QStringLiteral("Cancel"));
    EXPECT_TRUE(newCalls().isEmpty());
    // Later scenarios on the same device need the working number for their callbacks.
    setPhoneNumber("(415) 555-0142");
}

} // namespace

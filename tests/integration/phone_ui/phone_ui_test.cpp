// The phone application's screens as a library sees them: the in-call display update reached
// through its hookable slot with the controller's "_lcd", and every number on screen and in
// recents asked of CTCallCopyAddress, so hooks on either show.
#include "PhoneUI.h"

#include "Fakes.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "substrate/Substrate.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using UpdateFn = void (*)(QObject *, const char *);
using testing_support::ManualMainLoop;

// What the hooks below saw; reset by each test's fixture.
std::atomic<int> displayUpdates{0};
// Holds what the latest display update saw, not whether some earlier update found the display.
std::atomic<bool> sawLcd{false};
// This pointer and the next are filled in when the hooks are installed, and the hooks call through
// them to reach the real code.
UpdateFn origUpdate = nullptr;
CTCallCopyAddressFn origCopyAddress = nullptr;
QString substitute; // the address the copy hook reports for the access number ("": none)

// Stands in for the display update and passes the call on, as otherwise the screen would stop
// changing. It looks for "_lcd" in two ways, as a named child and as a property holding a widget,
// because hooks may use either; both must succeed.
void countingUpdate(QObject *controller, const char *method)
{
    ++displayUpdates;
    sawLcd = controller && controller->findChild<QWidget *>(QStringLiteral("_lcd")) &&
             controller->property("_lcd").value<QWidget *>() != nullptr;
    origUpdate(controller, method);
}

// Asks the real function first and swaps the answer for the access number alone, so other calls in
// the same test keep their true address.
QString substitutingCopyAddress(void *allocator, CTCallRef call)
{
    const QString real = origCopyAddress(allocator, call);
    return real == QLatin1String("16465550100") && !substitute.isEmpty() ? substitute : real;
}

class PhoneScreens : public ::testing::Test {
protected:
    // Runs once for the suite, since the hooks last for the whole process. Installing the message
    // hook again would store countingUpdate as its own original, and it would then call itself
    // without end. The phone's hooks are registered first so that the class and method can be
    // found by name.
    static void SetUpTestSuite()
    {
        host::registerPhoneHooks();
        MSHookMessageEx("InCallController", "_updateCurrentCallDisplay", reinterpret_cast<void *>(&countingUpdate),
                        reinterpret_cast<void **>(&origUpdate));
        MSHookFunction(reinterpret_cast<void *>(&CTCallCopyAddress), reinterpret_cast<void *>(&substitutingCopyAddress),
                       reinterpret_cast<void **>(&origCopyAddress));
    }

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so a missing hook is reported
        // once, with its reason.
        ASSERT_NE(origUpdate, nullptr) << "the display update is hookable";
        rv::bindTelephonyBackend(backend);
        rv::connectTelephony(*backend, center); // events reach this test's center
        displayUpdates = 0;
        sawLcd = false;
        substitute.clear();
    }

    // Delivers telephony events, then the work the screens queue after them.
    void pump()
    {
        // Work drained from the main loop can post Qt events, and these can queue more work in the
        // loop, so one pass of each is not enough. A fixed five rounds also ends when a timer
        // keeps adding events, where waiting for idle might not.
        for (int i = 0; i < 5; ++i) {
            loop.drain();
            QApplication::processEvents();
        }
    }

    QString shownNumber() const { return phone.inCall()->findChild<QLabel *>(QStringLiteral("callNumber"))->text(); }

    // The order matters: the centre holds a pointer to the loop, and the phone is built on the
    // pages and the centre. Being destroyed in reverse, the phone goes before the things it uses.
    ManualMainLoop loop;
    rv::TelephonyCenter center{&loop};
    std::shared_ptr<rv::InMemoryTelephonyBackend> backend = std::make_shared<rv::InMemoryTelephonyBackend>();
    QStackedWidget pages;
    host::PhoneUI phone{&pages, center};
};

TEST_F(PhoneScreens, EveryStateChangeRefreshesTheDisplayThroughTheHook)
{
    EXPECT_EQ(phone.screenName(), QStringLiteral("keypad"));
    const CTCallRef call = backend->dial(QStringLiteral("2125551212"));
    pump();
    EXPECT_EQ(phone.screenName(), QStringLiteral("incall"));
    EXPECT_GE(displayUpdates.load(), 1);
    EXPECT_TRUE(sawLcd.load()) << "the hook finds the call display as _lcd";
    EXPECT_EQ(shownNumber(), QStringLiteral("(212) 555-1212"));
    EXPECT_EQ(phone.inCall()->statusText(), QStringLiteral("calling…"));

    // Compared with the count before the change and not with an exact number, as one change of
    // state may refresh the display more than once.
    const int before = displayUpdates.load();
    backend->connect(call);
    pump();
    EXPECT_GT(displayUpdates.load(), before);
    // Two digits, a colon and two digits: a running call time, whose value depends on how long the
    // test took.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$")).match(phone.inCall()->statusText()).hasMatch())
        << phone.inCall()->statusText().toStdString();
    backend->hangUp(call);
    pump();
    EXPECT_EQ(phone.inCall()->statusText(), QStringLiteral("Call Ended"));
}

TEST_F(PhoneScreens, InCallAndRecentsShowWhatTheAddressQueryAnswersEachTime)
{
    substitute = QStringLiteral("12125551212");
    const CTCallRef call = backend->dial(QStringLiteral("16465550100")); // an access number
    pump();
    // describe gives the substituted number as it is, "12125551212", while the label shows it
    // formatted as "(212) 555-1212".
    EXPECT_EQ(phone.describe()[QStringLiteral("inCall")][QStringLiteral("number")].toString(), QStringLiteral("12125551212"));
    EXPECT_EQ(shownNumber(), QStringLiteral("(212) 555-1212"));

    backend->connect(call);
    backend->hangUp(call);
    phone.recordHistory(call); // as the modem backend's history hook does, before the notification
    pump();
    // The call is recorded directly and then announced by the notification, yet there is one row:
    // the second report of the same call adds nothing.
    EXPECT_EQ(phone.recentsRows(), QStringList{QStringLiteral("12125551212")});
    substitute.clear(); // rows are asked again, never remembered
    EXPECT_EQ(phone.recentsRows(), QStringList{QStringLiteral("16465550100")});
}

TEST_F(PhoneScreens, RingingCallTakesTheScreenAndIsAnsweredOrEnded)
{
    const CTCallRef first = backend->dial(QStringLiteral("3105550123"));
    backend->connect(first);
    const CTCallRef ringing = backend->receiveCall(QStringLiteral("16465550000"));
    // Both calls are current here, one connected and one ringing; the ringing one has to win the
    // screen.
    pump();
    EXPECT_EQ(phone.inCall()->call(), ringing);
    EXPECT_EQ(phone.inCall()->statusText(), QStringLiteral("incoming call"));

    EXPECT_TRUE(phone.answer());
    pump();
    EXPECT_EQ(ringing->state(), CTCallStateConnected);
    EXPECT_FALSE(phone.answer()) << "nothing rings any more";

    // Ends the call on screen, the one just answered. The single entry in recents below shows that
    // the first call was not ended with it.
    EXPECT_TRUE(phone.hangUp());
    pump();
    EXPECT_EQ(ringing->state(), CTCallStateDisconnected);
    // Without a history hook the record comes with the notification.
    ASSERT_EQ(phone.recentsEntries().size(), 1);
    const QJsonObject row = phone.recentsEntries().at(0).toObject();
    EXPECT_EQ(row[QStringLiteral("direction")].toString(), QStringLiteral("incoming"));
    EXPECT_FALSE(row[QStringLiteral("missed")].toBool());
}

TEST_F(PhoneScreens, KeypadTakesOnlyDialCharactersAndKeepsThemUntilACallShows)
{
    EXPECT_FALSE(phone.pressCall()) << "an empty field dials nothing";
    // Brackets, space, hyphen, semicolon and "x" are dropped, leaving "2125551212#*+". Typing on
    // the keyboard differs: there a letter becomes its key's digit.
    phone.pressKeys(QStringLiteral("(212) 555-1212;x#*+"));
    EXPECT_EQ(phone.numberField(), QStringLiteral("2125551212#*+"));
    phone.clearNumber();
    // The first three characters have the digit values 2, 1 and 2 and become "212". The
    // superscript two is not a decimal digit, so it adds nothing.
    phone.pressKeys(QString::fromUtf16(u"\uff12\u0661\u0662\u00b2")); // fullwidth, Arabic-Indic, superscript
    EXPECT_EQ(phone.numberField(), QStringLiteral("212")) << "a digit of another script is its keypad digit";
    phone.clearNumber();
    phone.pressKeys(QStringLiteral("911"));
    ASSERT_TRUE(phone.pressCall());
    EXPECT_EQ(backend->dialled(), std::vector<QString>{QStringLiteral("911")});
    EXPECT_EQ(phone.numberField(), QStringLiteral("911")) << "kept until the call shows";
    pump();
    EXPECT_EQ(phone.screenName(), QStringLiteral("incall"));
    EXPECT_TRUE(phone.numberField().isEmpty());
}

TEST_F(PhoneScreens, DialThatFailsShowsCallFailedThenJoinsRecentsAsFailed)
{
    // The refusal stays in force for later dials until refuseDials is called with an empty text,
    // as further down.
    backend->refuseDials(QStringLiteral("org.ofono.Error.InProgress"));
    phone.pressKeys(QStringLiteral("2125551212"));
    ASSERT_TRUE(phone.pressCall());
    pump();

    EXPECT_EQ(phone.screenName(), QStringLiteral("incall"));
    EXPECT_EQ(phone.inCall()->statusText(), QStringLiteral("Call Failed"));
    EXPECT_EQ(shownNumber(), QStringLiteral("(212) 555-1212"));
    EXPECT_EQ(phone.numberField(), QStringLiteral("2125551212")) << "kept, to try again";
    ASSERT_EQ(phone.recentsEntries().size(), 1);
    const QJsonObject row = phone.recentsEntries().at(0).toObject();
    EXPECT_TRUE(row[QStringLiteral("failed")].toBool());
    EXPECT_EQ(row[QStringLiteral("direction")].toString(), QStringLiteral("outgoing"));

    // A call that is current keeps the screen: a failure meanwhile only joins recents.
    backend->refuseDials(QString());
    const CTCallRef live = backend->dial(QStringLiteral("3105550123"));
    backend->refuseDials(QStringLiteral("org.ofono.Error.InProgress"));
    backend->dial(QStringLiteral("6505552222"));
    pump();
    // The second dial failed after the live call had begun, so the screen still shows the live one
    // while recents grows from one entry to two.
    EXPECT_EQ(phone.inCall()->call(), live);
    EXPECT_EQ(phone.recentsEntries().size(), 2);
}

namespace {
// Sends the press straight to the widget's handler and returns once it is handled, so no focus,
// visible window or pump is needed before the result is checked.
void type(QWidget *window, int key, const QString &text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(window, &press);
}
void typeText(QWidget *window, const QString &text)
{
    // A digit gets its real key code. Other characters, such as "x" or "#", get Key_unknown, so
    // the screen can recognise them by the event's text alone.
    for (QChar c : text)
        type(window, c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_unknown, QString(c));
}
} // namespace

TEST_F(PhoneScreens, KeyboardTypesOnTheKeypadErasesAndDials)
{
    typeText(&pages, QStringLiteral("212555121x*#+"));
    EXPECT_EQ(phone.numberField(), QStringLiteral("2125551219*#+")) << "letters as their keys' digits (x is 9)";
    // Four presses take off "+", "#", "*" and the 9 that came from "x", leaving nine digits. The
    // "2" typed further down completes the number that Return dials.
    for (int i = 0; i < 4; ++i)
        type(&pages, Qt::Key_Backspace);
    EXPECT_EQ(phone.numberField(), QStringLiteral("212555121"));
    type(&pages, Qt::Key_2, QStringLiteral("2"), Qt::AltModifier);
    EXPECT_EQ(phone.numberField(), QStringLiteral("212555121")) << "the desktop's shortcuts are not typed";
    typeText(&pages, QStringLiteral("2"));
    type(&pages, Qt::Key_Return);
    EXPECT_EQ(backend->dialled(), std::vector<QString>{QStringLiteral("2125551212")});
}

TEST_F(PhoneScreens, InCallKeypadAndTypedDigitsSendTonesOnlyOnAConnectedCall)
{
    const CTCallRef call = backend->dial(QStringLiteral("2125551212"));
    pump();
    // Tones need two things, the keypad on screen and a connected call. The taps go through them
    // in turn: neither holds, then the keypad alone, then both.
    EXPECT_FALSE(phone.tapControl(QStringLiteral("5"))) << "no keypad shown yet";
    EXPECT_TRUE(phone.tapControl(QStringLiteral("keypad")));
    EXPECT_FALSE(phone.tapControl(QStringLiteral("5"))) << "still dialling: nothing to key tones on";
    backend->connect(call);
    pump();
    EXPECT_TRUE(phone.tapControl(QStringLiteral("5")));
    typeText(&pages, QStringLiteral("1#"));
    // Tapped and typed digits end up in the same list, in order. The "5" refused while dialling
    // left no trace, neither here nor in the "51#" shown as keyed.
    EXPECT_EQ(backend->tones(), (std::vector<QString>{QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("#")}));
    const QJsonObject keypad = phone.describe()[QStringLiteral("inCall")][QStringLiteral("keypad")].toObject();
    EXPECT_TRUE(keypad[QStringLiteral("shown")].toBool());
    EXPECT_EQ(keypad[QStringLiteral("keyed")].toString(), QStringLiteral("51#"));
    EXPECT_TRUE(phone.numberField().isEmpty()) << "tones are not typed into the keypad behind";
    backend->hangUp(call);
    pump();
    EXPECT_FALSE(phone.sendTone(QStringLiteral("1")));
}

TEST_F(PhoneScreens, RecentsRowCallsItsShownNumberBack)
{
    substitute = QStringLiteral("12125551212");
    const CTCallRef call = backend->dial(QStringLiteral("16465550100")); // an access number
    backend->connect(call);
    backend->hangUp(call);
    pump();
    phone.showRecents();
    EXPECT_FALSE(phone.tapControl(QStringLiteral("(310) 555-0123")));
    // Rows count from 0 and there is one, so 1 lies just past the end and must be refused without
    // dialling.
    EXPECT_FALSE(phone.callBack(1));
    // The row is found by the text it shows, "(212) 555-1212", but what is dialled is the plain
    // number behind it, with its leading 1.
    ASSERT_TRUE(phone.tapControl(QStringLiteral("(212) 555-1212")));
    EXPECT_EQ(backend->dialled().back(), QStringLiteral("12125551212")) << "the number the row shows, not the access number";
}

TEST(PhoneNumbers, PrintedAsThePhoneDoes)
{
    // Ten digits are grouped, and so are eleven with a leading 1, which is dropped. A leading 011
    // becomes "+". The short number, the one with tones after a comma and the empty text match
    // neither form and come back unchanged.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"2125551212", "(212) 555-1212"},   {"12125551212", "(212) 555-1212"}, {"011442079460000", "+442079460000"},
        {"911", "911"},                      {"16465550000,1234#", "16465550000,1234#"}, {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host::PhoneUI::formatted(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
}

} // namespace
